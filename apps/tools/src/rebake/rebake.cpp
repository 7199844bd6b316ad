#include "rebake/rebake.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <numeric>
#include <spdlog/spdlog.h>
#include <unordered_map>

#include "boot/keep_set.hpp"
#include "common/try.hpp"
#include "input/existing_shards.hpp"
#include "manifest/v2.hpp"
#include "rebake/state_check.hpp"
#include "run/output_layout.hpp"
#include "run/threads.hpp"
#include "rebake/replaced_release.hpp"
#include "rebake/served_layout.hpp"

namespace pak::tools {
namespace {

// Entries hashed per task while the inputs are shown to the plan.
constexpr std::size_t HASHED_TOGETHER = 256;

// Whether two entries say the same of what was read, wherever their shard
// files came in a listing.
bool same_reading(const StateEntry& a, const StateEntry& b) {
    return a.label == b.label && a.file_id == b.file_id && a.size == b.size && a.digest == b.digest;
}

const std::optional<std::filesystem::path>& path_of(const InputFiles& inputs, InputRole role) {
    switch (role) {
        case InputRole::Archive: return inputs.input;
        case InputRole::Portal: return inputs.eor_portal;
        case InputRole::Cell: return inputs.eor_cell;
        case InputRole::Local: return inputs.eor_local;
    }
    return inputs.input;
}

std::size_t index_of(InputRole role) { return static_cast<std::size_t>(role); }

std::uint32_t label_of(std::uint32_t label) { return label; }
std::uint32_t label_of(const StateEntry* entry) { return entry->label; }

void log_full(std::string_view reason) { spdlog::info("re-bake: full, {}", reason); }

// The whole of a release file, to be hashed for the state.
std::expected<std::vector<std::uint8_t>, IoError> read_release_file(const OutputDirectory& output,
                                                                    std::string_view path) {
    PAK_TRY_ASSIGN(int directory, output.root(false));
    const std::string catalog_prefix = std::string(CATALOG_DIRECTORY) + "/";
    if (path.starts_with(catalog_prefix)) {
        PAK_TRY_ASSIGN(directory, output.catalogs());
        path.remove_prefix(catalog_prefix.size());
    }
    PAK_TRY_ASSIGN(const EntryStatus status, status_at(directory, path));
    return read_file_of_length_at(directory, path, status.size);
}

// The distinct contents of a release: its shard files.
std::uint64_t count_distinct_shards(std::span<const StateEntry* const> release) {
    std::vector<std::pair<manifest::Digest32, std::uint64_t>> shards;
    shards.reserve(release.size());
    for (const StateEntry* entry : release) shards.emplace_back(entry->digest, entry->size);
    std::sort(shards.begin(), shards.end());
    return static_cast<std::uint64_t>(std::unique(shards.begin(), shards.end()) - shards.begin());
}

// A change this close before a directory's stat data are recorded could be
// followed by another that leaves the same times: file systems stamp them
// from a clock that moves in ticks of a few milliseconds.
constexpr std::int64_t RACY_DIRECTORY_NS = 50'000'000;

std::int64_t now_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The stat data of the link directories of `namespaces`, by name. A
// directory changed within RACY_DIRECTORY_NS is recorded once that much
// time has passed (a bake that just published its links waits that long,
// once); one that changes meanwhile, or cannot be looked at, is left out and
// listed by the next bake.
std::vector<StateDirectory> record_link_directories(const OutputDirectory& output,
                                                    std::span<const std::string> namespaces) {
    std::vector<StateDirectory> directories;
    auto shards = output.shards();
    if (!shards) return directories;
    std::vector<std::string> slugs;
    for (const std::string& label : namespaces) slugs.push_back(manifest::namespace_slug(label));
    std::sort(slugs.begin(), slugs.end());
    slugs.erase(std::unique(slugs.begin(), slugs.end()), slugs.end());
    std::vector<UniqueFd> opened;
    std::int64_t newest = INT64_MIN;
    for (const std::string& slug : slugs) {
        auto directory = open_directory_beneath(*shards, slug, true);
        if (!directory) continue;
        auto status = directory_stat(directory->get());
        if (!status) continue;
        status->name = slug;
        newest = std::max({newest, status->modified_ns, status->changed_ns});
        directories.push_back(std::move(*status));
        opened.push_back(std::move(*directory));
    }
    if (directories.empty()) return directories;
    const std::int64_t waited = now_ns() - newest;
    if (waited >= RACY_DIRECTORY_NS) return directories;
    ::usleep(static_cast<useconds_t>((RACY_DIRECTORY_NS - waited) / 1000 + 1));
    std::vector<StateDirectory> settled;
    const std::int64_t now = now_ns();
    for (std::size_t n = 0; n < directories.size(); ++n) {
        auto status = directory_stat(opened[n].get());
        if (!status) continue;
        status->name = directories[n].name;
        if (*status == directories[n] && now - std::max(status->modified_ns, status->changed_ns) >= RACY_DIRECTORY_NS) {
            settled.push_back(std::move(*status));
        }
    }
    return settled;
}

}  // namespace

bool stat_settled(const InputStat& stat, std::int64_t taken_ns) {
    // A file changed this close before its stat data were taken may change
    // again without changing them: file systems stamp times from a clock
    // that advances in steps of a few milliseconds.
    constexpr std::int64_t RACY_NS = 100'000'000;
    return std::max(stat.modified_ns, stat.changed_ns) < taken_ns - RACY_NS;
}

ShardIndex::ShardIndex(std::span<const StateEntry* const> release) {
    keys_.reserve(release.size());
    for (const StateEntry* entry : release) keys_.push_back(Key{manifest::digest_word(entry->digest), entry});
    std::sort(keys_.begin(), keys_.end(), [](const Key& a, const Key& b) { return a.prefix < b.prefix; });
}

bool ShardIndex::contains(const manifest::Digest32& digest, std::uint64_t size) const {
    const std::uint64_t prefix = manifest::digest_word(digest);
    auto found = std::lower_bound(keys_.begin(), keys_.end(), prefix,
                                  [](const Key& key, std::uint64_t wanted) { return key.prefix < wanted; });
    for (; found != keys_.end() && found->prefix == prefix; ++found) {
        if (found->entry->digest == digest && found->entry->size == size) return true;
    }
    return false;
}

std::unique_ptr<Rebake> Rebake::prepare(const OutputDirectory& output, const InputFiles& inputs,
                                       const RebakeOptions& options, std::optional<std::int64_t> source_date_epoch) {
    std::unique_ptr<Rebake> rebake(new Rebake());
    rebake->schema_ = options.schema;
    rebake->boot_landblock_ = options.boot_landblock;
    rebake->layout_ = options.layout;
    rebake->source_date_epoch_ = source_date_epoch;
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    rebake->stat_time_ns_ = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    for (std::size_t role = 0; role < INPUT_ROLE_COUNT; ++role) {
        const auto& path = path_of(inputs, static_cast<InputRole>(role));
        if (!path) continue;
        rebake->named_[role] = true;
        rebake->paths_[role] = *path;
        rebake->stat_before_[role] = stat_input(*path);
    }
    rebake->keeps_state_ = options.channel;
    if (options.channel) {
        log_full("a channel's root, which the state does not describe");
    } else if (options.full) {
        log_full("as asked");
    } else if (auto state = read_rebake_state(output); !state) {
        log_full(fmt::format("no state to use: {}", state.error()));
    } else {
        rebake->trust_previous(output, std::move(*state));
    }
    // Reading compares its entries with the shard files the check opened, or opens them here.
    if (!rebake->unchanged_ && rebake->existing_shards_ == nullptr) {
        rebake->existing_shards_ = ExistingShards::open(output, rebake->schema_);
    }
    return rebake;
}

void Rebake::trust_previous(const OutputDirectory& output, RebakeState state) {
    if (state.schema != schema_ || state.boot_landblock != boot_landblock_) {
        return log_full("the schema or the boot landblock differs");
    }
    std::array<bool, INPUT_ROLE_COUNT> recorded{};
    for (const StateInput& input : state.inputs) recorded[index_of(input.role)] = true;
    if (recorded != named_) return log_full("the inputs differ");

    previous_ = std::move(state);
    previous_release_ = release_entries(*previous_);
    if (auto matches = check_output_against_state(output, *previous_, previous_release_); !matches) {
        previous_.reset();
        previous_release_ = {};
        return log_full(fmt::format("the output does not match the state: {}", matches.error()));
    }
    // The state lists the fixed names alone; a bake of the other layout
    // writes the manifest again, and the immutable one its release directory.
    if (schema_ == 2) {
        if (auto layout = check_served_layout(output, *previous_, layout_); !layout) {
            previous_.reset();
            previous_release_ = {};
            return log_full(layout.error());
        }
    }
    labels_ = previous_->labels;
    // The boot pack reads the landblock files around the boot landblock
    // from memory: an unchanged input's are read back from their shard
    // files, checked against their digests.
    const auto distrust = [&](std::string_view reason) {
        previous_.reset();
        previous_release_ = {};
        boot_bytes_.clear();
        log_full(reason);
    };
    existing_shards_ = ExistingShards::open(output, schema_);
    if (existing_shards_ == nullptr) return distrust("no shards directory");
    for (const StateInput& input : previous_->inputs) {
        if (!known(input.role)) continue;
        for (const StateEntry& entry : input.entries) {
            const std::string& label = previous_->labels[entry.label];
            if (!boot_pack_reads_from_memory(label, entry.file_id, boot_landblock_)) continue;
            auto bytes = existing_shards_->read_back(EntryBytes::known_in_output(entry.size, entry.digest));
            if (!bytes) return distrust(bytes.error().message());
            boot_bytes_[{label, entry.file_id}] = std::move(*bytes);
        }
    }

    // Another stamp is another manifest, whatever the inputs hold.
    unchanged_ = previous_->source_date_epoch == source_date_epoch_;
    for (std::size_t role = 0; role < INPUT_ROLE_COUNT; ++role) {
        if (named_[role] && !known(static_cast<InputRole>(role))) unchanged_ = false;
    }
    if (!unchanged_) previous_shards_ = ShardIndex(previous_release_);
    if (unchanged_) {
        // A killed run's temporary directory, emptied by open_for_bake.
        if (auto root = output.root(false)) (void)remove_directory_at(*root, TEMPORARY_DIRECTORY);
        spdlog::info("re-bake: every input unchanged, nothing to write");
    }
}

const StateInput* Rebake::previous_input(InputRole role) const {
    if (!previous_) return nullptr;
    for (const StateInput& input : previous_->inputs) {
        if (input.role == role) return &input;
    }
    return nullptr;
}

bool Rebake::known(InputRole role) const {
    const StateInput* input = previous_input(role);
    const auto& stat = stat_before_[index_of(role)];
    return input != nullptr && input->stat_trusted && stat && *stat == input->stat;
}

NamespaceTotalsMap Rebake::release_namespaces() const {
    NamespaceTotalsMap totals;
    if (!previous_) return totals;
    // By label index first: a million entries cost no string comparison.
    std::vector<NamespaceTotals> by_index(previous_->labels.size());
    for (const StateEntry* entry : previous_release_) {
        ++by_index[entry->label].entries;
        by_index[entry->label].bytes += entry->size;
    }
    for (std::size_t index = 0; index < by_index.size(); ++index) {
        if (by_index[index].entries != 0) totals[previous_->labels[index]] = by_index[index];
    }
    return totals;
}

std::optional<NamespaceTotalsMap> Rebake::replaced_release(const OutputDirectory& output) const {
    // A trusted state holds the release's entries, already read: a schema 1
    // manifest lists every entry (a few hundred megabytes of text at a
    // million), and a schema 2 one's catalogs count them.
    if (previous_) return release_namespaces();
    return read_release_summary(output);
}

std::function<bool(const manifest::Digest32&, std::uint64_t)> Rebake::known_in_output() const {
    if (!previous_) return {};
    return [this](const manifest::Digest32& digest, std::uint64_t size) { return previous_shards_.contains(digest, size); };
}

void Rebake::fill(InputRole role, BundleEntries& entries, std::uint32_t& iteration) {
    const StateInput& input = *previous_input(role);
    iteration = input.iteration;
    for (const StateEntry& entry : input.entries) {
        BundleKey key{previous_->labels[entry.label], entry.file_id};
        EntryBytes bytes = EntryBytes::known_in_output(entry.size, entry.digest);
        if (const auto found = boot_bytes_.find({key.label, key.file_id}); found != boot_bytes_.end()) {
            bytes = EntryBytes(found->second);
            bytes.set_digest(entry.digest);
            bytes.mark_in_output();
        }
        entries.emplace_hint(entries.end(), std::move(key), std::move(bytes));
    }
    inputs_[index_of(role)] = input;
}

std::uint32_t Rebake::label_index(std::string_view label) {
    // Entries come grouped by label: the last one found is almost always the one.
    if (last_label_ < labels_.size() && labels_[last_label_] == label) return static_cast<std::uint32_t>(last_label_);
    const auto found = std::find(labels_.begin(), labels_.end(), label);
    last_label_ = static_cast<std::size_t>(found - labels_.begin());
    if (found == labels_.end()) labels_.emplace_back(label);
    return static_cast<std::uint32_t>(last_label_);
}

void Rebake::read(InputRole role, std::span<BundleEntries* const> parts, std::uint32_t iteration) {
    std::vector<EntryBytes*> unhashed;
    StateInput input;
    input.role = role;
    input.iteration = iteration;
    for (BundleEntries* part : parts) {
        for (auto& [key, bytes] : *part) {
            input.entries.push_back(StateEntry{label_index(key.label), key.file_id, bytes.size(), {}});
            if (bytes.digest() == nullptr) unhashed.push_back(&bytes);
        }
    }
    // What the reading did not hash (the archive's entries, a first bake's),
    // hashed here on both cores; the shard step uses these digests.
    const std::size_t batches = (unhashed.size() + HASHED_TOGETHER - 1) / HASHED_TOGETHER;
    (void)run_in_order(batches, [&](std::size_t batch) -> ToolResult<void> {
        thread_local manifest::Sha256 hasher;
        const std::size_t end = std::min(unhashed.size(), (batch + 1) * HASHED_TOGETHER);
        for (std::size_t i = batch * HASHED_TOGETHER; i < end; ++i) unhashed[i]->set_digest(hasher.digest(unhashed[i]->span()));
        return {};
    });
    const auto in_output = known_in_output();
    std::size_t n = 0;
    for (BundleEntries* part : parts) {
        for (auto& [key, bytes] : *part) {
            input.entries[n++].digest = *bytes.digest();
            if (in_output && !bytes.in_output() && in_output(*bytes.digest(), bytes.size())) bytes.mark_in_output();
        }
    }
    if (parts.size() > 1) {
        // Slices of one DAT file, each in bundle order: one label, ids to merge.
        std::vector<std::uint32_t> rank(labels_.size());
        std::vector<std::uint32_t> by_text(labels_.size());
        std::iota(by_text.begin(), by_text.end(), 0u);
        std::sort(by_text.begin(), by_text.end(), [&](auto a, auto b) { return labels_[a] < labels_[b]; });
        for (std::uint32_t k = 0; k < by_text.size(); ++k) rank[by_text[k]] = k;
        std::sort(input.entries.begin(), input.entries.end(), [&](const StateEntry& a, const StateEntry& b) {
            return a.label != b.label ? rank[a.label] < rank[b.label] : a.file_id < b.file_id;
        });
    }

    const std::size_t index = index_of(role);
    const auto& before = stat_before_[index];
    const auto after = stat_input(paths_[index]);
    if (before && after && *before == *after) {
        input.stat = *before;
        input.stat_trusted = stat_settled(*before, stat_time_ns_);
    }
    inputs_[index] = std::move(input);
}

ToolResult<void> Rebake::after_reading(const OutputDirectory& output) {
    if (previous_ && !unchanged_) {
        bool same = previous_->source_date_epoch == source_date_epoch_;
        for (const StateInput& old : previous_->inputs) {
            const auto& now = inputs_[index_of(old.role)];
            same = same && now && now->iteration == old.iteration &&
                   std::equal(now->entries.begin(), now->entries.end(), old.entries.begin(), old.entries.end(),
                              same_reading);
        }
        if (same) {
            // Read again, and the same: only the stat data are new.
            unchanged_ = true;
            RebakeState state = *previous_;
            for (StateInput& input : state.inputs) {
                input.stat = inputs_[index_of(input.role)]->stat;
                input.stat_trusted = inputs_[index_of(input.role)]->stat_trusted;
            }
            if (auto written = write_rebake_state(output, state); !written) {
                spdlog::warn("re-bake: state not written: {}", written.error().display());
            }
            spdlog::info("re-bake: the inputs read hold what they held, nothing to write");
            return {};
        }
    }
    if (keeps_state_) return {};
    if (auto removed = remove_rebake_state(output); !removed) {
        return std::unexpected(ToolError::io("remove re-bake state", output.layout().rebake_state(), removed.error()));
    }
    return {};
}

std::optional<StagedBootPack> Rebake::served_boot_pack(const BundleEntries& entries) const {
    if (!previous_ || previous_->boot_files.empty()) return std::nullopt;
    const auto served = std::find_if(previous_->outputs.begin(), previous_->outputs.end(),
                                     [](const StateOutputFile& file) { return file.path == BOOT_PACK_FILE; });
    if (served == previous_->outputs.end()) return std::nullopt;
    StagedBootPack kept;
    kept.boot_pack.url = BOOT_PACK_FILE;
    kept.boot_pack.size = served->size;
    kept.boot_pack.sha256 = manifest::to_hex(served->digest);
    for (const BootPackFile& file : previous_->boot_files) {
        const auto found = entries.find(BundleKey{file.label, file.file_id});
        const manifest::Digest32* now = found != entries.end() ? found->second.digest() : nullptr;
        if (found != entries.end() && now == nullptr) return std::nullopt;
        if (now != nullptr ? file.digest != *now : file.digest.has_value()) return std::nullopt;
        if (file.kept && file.digest) kept.boot_pack.covers.push_back(manifest::format_shard_key(file.label, file.file_id));
    }
    kept.built_from = previous_->boot_files;
    return kept;
}

const CatalogMap& Rebake::links_to_write(const CatalogMap& catalogs) {
    if (!previous_) return catalogs;
    changed_links_.clear();
    const auto& labels = previous_->labels;
    for (const auto& [label, entries] : catalogs) {
        const auto found = std::lower_bound(labels.begin(), labels.end(), label);
        std::span<const StateEntry* const> before;
        if (found != labels.end() && *found == label) {
            const auto index = static_cast<std::uint32_t>(found - labels.begin());
            const auto [first, last] = std::equal_range(
                previous_release_.begin(), previous_release_.end(), index,
                [](const auto& a, const auto& b) { return label_of(a) < label_of(b); });
            before = std::span(first, last);
        }
        // Both in ascending file id.
        std::size_t k = 0;
        for (const manifest::CatalogEntry& entry : entries) {
            while (k < before.size() && before[k]->file_id < entry.file_id) ++k;
            const bool kept = k < before.size() && before[k]->file_id == entry.file_id &&
                              std::equal(entry.digest.begin(), entry.digest.end(), before[k]->digest.begin());
            if (!kept) changed_links_[label].push_back(entry);
        }
    }
    return changed_links_;
}

void Rebake::manifest_rewritten(const OutputDirectory& output) {
    if (!unchanged_) return;
    // The state as this run left it, with the inputs' new stat data.
    auto state = read_rebake_state(output);
    if (!state) return;
    const auto recorded = std::find_if(state->outputs.begin(), state->outputs.end(),
                                       [](const StateOutputFile& file) { return file.path == MANIFEST_FILE; });
    const auto bytes = read_release_file(output, MANIFEST_FILE);
    if (recorded == state->outputs.end() || !bytes) return;
    recorded->size = bytes->size();
    recorded->digest = manifest::Sha256().digest(*bytes);
    if (auto written = write_rebake_state(output, *state); !written) {
        spdlog::warn("re-bake: state not written: {}", written.error().display());
    }
}

void Rebake::record(const OutputDirectory& output, const PublishedRelease& release) {
    if (keeps_state_) return;
    RebakeState state;
    state.schema = schema_;
    state.boot_landblock = boot_landblock_;
    state.source_date_epoch = source_date_epoch_;
    state.shard_count = release.shard_count;
    state.boot_cover_count = release.boot_cover_count;

    // The labels the entries use, sorted; the entries' indices follow them,
    // which keeps each input's entries in order.
    std::vector<std::uint8_t> used(labels_.size(), 0);
    for (const auto& input : inputs_) {
        if (!input) continue;
        for (const StateEntry& entry : input->entries) used[entry.label] = 1;
    }
    std::vector<std::uint32_t> by_text;
    for (std::uint32_t k = 0; k < labels_.size(); ++k) {
        if (used[k] != 0) by_text.push_back(k);
    }
    std::sort(by_text.begin(), by_text.end(), [&](auto a, auto b) { return labels_[a] < labels_[b]; });
    std::vector<std::uint32_t> new_index(labels_.size(), 0);
    for (std::uint32_t k = 0; k < by_text.size(); ++k) {
        new_index[by_text[k]] = k;
        state.labels.push_back(labels_[by_text[k]]);
    }
    for (auto& input : inputs_) {
        if (!input) continue;
        for (StateEntry& entry : input->entries) entry.label = new_index[entry.label];
        state.inputs.push_back(std::move(*input));
        input.reset();
    }

    const std::vector<std::string> paths = manifest::release_file_paths(release.namespaces);
    state.boot_files = release.boot_files;
    state.distinct_shard_count = schema_ == 2 ? release.shard_count : count_distinct_shards(release_entries(state));
    manifest::Sha256 hasher;
    for (const std::string& path : paths) {
        const auto bytes = read_release_file(output, path);
        if (!bytes) {
            spdlog::warn("re-bake: state not written: {}: {}", path, bytes.error().display());
            return;
        }
        state.outputs.push_back(StateOutputFile{path, bytes->size(), hasher.digest(*bytes)});
    }
    record_shard_places(output, state);
    // Last: the wait for the link directories to settle overlaps what came before.
    state.link_directories = record_link_directories(output, release.namespaces);
    if (auto written = write_rebake_state(output, state); !written) {
        spdlog::warn("re-bake: state not written: {}", written.error().display());
    }
}

}  // namespace pak::tools
