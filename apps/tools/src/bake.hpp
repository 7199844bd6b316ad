// The bake's shared steps: its start (state, reading), its boot pack and what a pipeline returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include "run/tally.hpp"
#include "boot/boot_pack.hpp"
#include "input/bundle.hpp"
#include "input/namespace_totals.hpp"
#include "common/file_io.hpp"
#include "run/error.hpp"
#include "manifest/manifest.hpp"
#include "manifest/v2.hpp"
#include "options.hpp"
#include "run/output_directory.hpp"
#include "release/switch.hpp"
#include "rebake/rebake.hpp"

namespace pak::tools {

// What a schema 1 run returns: its manifest, whose members went straight
// into its text and are not kept, and how many there were.
struct BakeOutputV1 {
    manifest::Manifest manifest;
    std::uint64_t member_count = 0;
    NamespaceTotalsMap namespaces;  // the bundle's entries and bytes per namespace
    std::uint64_t boot_cover_count = 0;
    std::optional<NamespaceTotalsMap> replaced;  // the release this bake replaced, where it could be read
};

// What a schema 2 run returns besides its manifest.
struct BakeOutputV2 {
    manifest::ManifestV2 manifest;
    std::uint64_t shard_count = 0;       // distinct shard files written
    std::uint64_t boot_cover_count = 0;  // entries of the boot pack
    NamespaceTotalsMap namespaces;       // the bundle's entries and bytes per namespace
    std::optional<NamespaceTotalsMap> replaced;  // the release this bake replaced, where it could be read
};

// The result of one successful pipeline run.
using BakeOutput = std::variant<BakeOutputV1, BakeOutputV2>;

// The three numbers of the driver's summary line.
std::uint32_t schema_of(const BakeOutput& output);
std::uint64_t shard_count_of(const BakeOutput& output);
std::uint64_t boot_cover_count_of(const BakeOutput& output);
const NamespaceTotalsMap& namespaces_of(const BakeOutput& output);

// Runs the pipeline that `options.manifest_version` selects.
ToolResult<BakeOutput> shard_bundle_dispatch(const PakSliceOptions& options);

// Schema 1: shards/<sha256>.bin, boot.tma and a manifest listing every entry.
ToolResult<BakeOutputV1> shard_bundle(const PakSliceOptions& options);

// Schema 2: prefixed shards, boot.tma, convention links, namespace catalogs
// and a small manifest with URL templates.
ToolResult<BakeOutputV2> shard_bundle_v2(const PakSliceOptions& options);

// What the first steps of a bake give the rest of it.
struct BakeStart {
    InputBundle bundle;
    // A re-bake's view of the shards already there, which the boot pack
    // reads back the bytes set aside from.
    std::unique_ptr<ExistingShards> existing_shards;
    std::optional<std::int64_t> source_date_epoch;  // the stamp to use instead of the clock
    // What the state of the previous run spares this one. When it says the
    // output is unchanged, nothing was read and nothing is to be written.
    std::unique_ptr<Rebake> rebake;
    // The entries per namespace of the release this bake is to replace,
    // where the bake changes the directory and that release can be read.
    std::optional<NamespaceTotalsMap> replaced;
};

// Frees a bundle on a thread of its own while the run goes on, and waits
// for that when it goes out of scope: a million map nodes take a few tens
// of milliseconds to free, which the release switch and the state file can
// use. Where no thread can be had, frees it at once.
class BundleRelease {
public:
    explicit BundleRelease(InputBundle bundle);
    BundleRelease(const BundleRelease&) = delete;
    BundleRelease& operator=(const BundleRelease&) = delete;
    ~BundleRelease();

private:
    std::thread thread_;
};

// The result of a run that found the output holding its release already.
BakeOutputV1 unchanged_output_v1(const Rebake& rebake);
BakeOutputV2 unchanged_output_v2(const Rebake& rebake);

// The first two steps of both pipelines: SOURCE_DATE_EPOCH checked (before
// anything is created), the output directory made, locked and rid of a
// killed run's leftovers, then the bundle read, as far as the state of the
// previous run leaves anything to read.
ToolResult<BakeStart> begin_bake(OutputDirectory& output, const PakSliceOptions& options);

// The boot pack of the release: the one served already where the previous
// run's state shows that building it again would give the same bytes,
// else built and staged.
ToolResult<StagedBootPack> boot_pack_of(const BakeStart& start, const BundleEntries& entries,
                                        const PakSliceOptions& options, const OutputDirectory& output);

}  // namespace pak::tools
