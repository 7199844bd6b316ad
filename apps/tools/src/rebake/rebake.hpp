// The re-bake: the previous run's state used to skip what has not changed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "boot/boot_pack.hpp"
#include "input/bundle.hpp"
#include "input/input_files.hpp"
#include "input/namespace_totals.hpp"
#include "output/catalogs.hpp"
#include "run/error.hpp"
#include "manifest/release_directory.hpp"
#include "rebake/state.hpp"
#include "run/output_directory.hpp"

namespace pak::tools {

// Whether an input's stat data, taken at `taken_ns` (nanoseconds since
// 1970), can tell the next bake that the file is unchanged: not when it was
// modified or its status changed less than 100 ms before then, or later.
// Such a file is read again by the next bake, as git treats a racily clean
// file.
bool stat_settled(const InputStat& stat, std::int64_t taken_ns);

// What a published release adds to the state of its run.
struct PublishedRelease {
    std::uint64_t shard_count = 0;
    std::uint64_t boot_cover_count = 0;
    std::vector<std::string> namespaces;  // schema 2: the labels with a catalog
    std::vector<BootPackFile> boot_files;  // what the boot pack was built from
};

// The previous release's shard files by digest and size, for a re-bake
// that reads some of its inputs: sorted by the digest's first eight bytes,
// each pointing at an entry that holds the rest.
class ShardIndex {
public:
    ShardIndex() = default;
    explicit ShardIndex(std::span<const StateEntry* const> release);
    bool contains(const manifest::Digest32& digest, std::uint64_t size) const;

private:
    struct Key {
        std::uint64_t prefix;
        const StateEntry* entry;
    };
    std::vector<Key> keys_;
};

// What of a run's options a re-bake compares with the state of the previous
// run, besides the input files.
struct RebakeOptions {
    std::uint32_t schema = 0;          // --manifest-version
    std::uint32_t boot_landblock = 0;  // --boot-landblock
    bool full = false;                 // --full: the state is not used
    manifest::StoreLayout layout = manifest::StoreLayout::Fixed;  // --layout
    // --channel: the state describes the default channel's root, which this
    // bake leaves as it is; the state is neither used nor replaced.
    bool channel = false;
};

// A bake's use of the state its previous run left, as build systems keep
// the stat data of what they last saw. The state is trusted only where the
// options that change the output are the same and the output still holds
// the release it describes (see check_output_against_state). Then an input
// whose stat data are unchanged is not read: its entries come from the
// state, with their digests, and their shard files are not read back. When
// every input is unchanged, or those read hold what the state says, the
// output is left as it is. Anything else, or --full, is a full re-bake.
// Never fails for what the state file holds.
class Rebake final : public InputPlan {
public:
    // Reads the state and checks the output against it; takes the inputs'
    // stat data either way, for the state this run writes. After
    // open_for_bake, before anything is changed.
    // `source_date_epoch`: the stamp of this run, none for the clock; a
    // stamp other than the previous run's means a manifest to write again.
    static std::unique_ptr<Rebake> prepare(const OutputDirectory& output, const InputFiles& inputs,
                                           const RebakeOptions& options,
                                           std::optional<std::int64_t> source_date_epoch);

    // Nothing to write: the output holds the release this run would bake.
    // The run reports the counts of the state.
    bool unchanged() const { return unchanged_; }
    std::uint64_t shard_count() const { return previous_ ? previous_->shard_count : 0; }
    std::uint64_t boot_cover_count() const { return previous_ ? previous_->boot_cover_count : 0; }
    // The distinct contents of the release the state describes.
    std::uint64_t distinct_content_count() const { return previous_ ? previous_->distinct_shard_count : 0; }
    // The entries and bytes per namespace of the release the state describes.
    NamespaceTotalsMap release_namespaces() const;
    // The entries per namespace of the release the output serves, for the
    // warning about a bake that drops much of it; none where no release can
    // be read. Before anything of this run is written.
    std::optional<NamespaceTotalsMap> replaced_release(const OutputDirectory& output) const;

    // The output's shard files, opened once for the check of the state and
    // for reading to compare its entries with; none where the output has no
    // shards directory, or the release is unchanged.
    std::unique_ptr<ExistingShards> take_existing_shards() { return std::move(existing_shards_); }

    // For ReadAgainstOutput: whether the previous release's shard files,
    // checked by name and size, include one of this digest and size; empty
    // where the state is not trusted.
    std::function<bool(const manifest::Digest32&, std::uint64_t)> known_in_output() const;

    bool known(InputRole role) const override;
    void fill(InputRole role, BundleEntries& entries, std::uint32_t& iteration) override;
    void read(InputRole role, std::span<BundleEntries* const> parts, std::uint32_t iteration) override;

    // Once the inputs are read. Where the inputs read hold exactly what the
    // state says, the release is unchanged: only the state is written again
    // with their new stat data, and unchanged() holds. Otherwise the state
    // file goes, before anything else in the directory changes.
    ToolResult<void> after_reading(const OutputDirectory& output);

    // The boot pack the output serves, where the state is trusted and
    // `entries` hold what it was built from at every key it read: building
    // it again would give the same bytes. None otherwise.
    std::optional<StagedBootPack> served_boot_pack(const BundleEntries& entries) const;

    // The catalog entries whose convention links may not be in the output
    // as they should be: those the previous release did not have with the
    // same digest. All of them where the state is not trusted.
    const CatalogMap& links_to_write(const CatalogMap& catalogs);

    // For an unchanged release whose manifest.json was written again by
    // signing it (the immutable layout's root names its release file):
    // records the new manifest in the state, so that the next run still
    // finds the output as the state describes it.
    void manifest_rewritten(const OutputDirectory& output);

    // Right after manifest.json is in place: writes the state of this run.
    // A state that cannot be written only costs the next run a full re-bake.
    void record(const OutputDirectory& output, const PublishedRelease& release);

private:
    Rebake() = default;
    void trust_previous(const OutputDirectory& output, RebakeState state);
    std::uint32_t label_index(std::string_view label);
    const StateInput* previous_input(InputRole role) const;

    std::uint32_t schema_ = 0;
    std::uint32_t boot_landblock_ = 0;
    manifest::StoreLayout layout_ = manifest::StoreLayout::Fixed;
    std::optional<std::int64_t> source_date_epoch_;
    std::array<std::optional<InputStat>, INPUT_ROLE_COUNT> stat_before_{};
    std::int64_t stat_time_ns_ = 0;
    std::array<bool, INPUT_ROLE_COUNT> named_{};  // the inputs of this run
    std::array<std::filesystem::path, INPUT_ROLE_COUNT> paths_{};

    // The previous run's state, where the output still matches it.
    std::optional<RebakeState> previous_;
    std::vector<const StateEntry*> previous_release_;  // into previous_
    ShardIndex previous_shards_;                        // only where inputs are read
    std::unique_ptr<ExistingShards> existing_shards_;
    // The bytes of the landblock files of unchanged inputs, which the boot
    // pack reads from memory, read back from their shard files.
    std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>> boot_bytes_;
    bool unchanged_ = false;
    bool keeps_state_ = false;  // a channel's bake: the state file stays as it is

    // What this run saw, for its own state: labels in order of first use
    // (the previous state's first), and each input's entries.
    std::vector<std::string> labels_;
    std::size_t last_label_ = 0;
    std::array<std::optional<StateInput>, INPUT_ROLE_COUNT> inputs_{};
    CatalogMap changed_links_;
};

}  // namespace pak::tools
