#include <array>
#include <atomic>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>

#include "run/tally.hpp"
#include "common/try.hpp"
#include "output/entry_hashing.hpp"
#include "common/file_io.hpp"
#include "manifest/layout.hpp"
#include "run/threads.hpp"
#include "output/shard_files.hpp"
#include "output/shards.hpp"
#include "run/progress.hpp"
#include "run/timing.hpp"

namespace pak::tools {
namespace {

// The prefix directories shards/<P>, each made and opened by the first shard
// file that needs it, so that a failure leaves no directory that only later
// shard files would have needed. Safe to use from the writer threads.
class PrefixDirectories {
public:
    PrefixDirectories(const OutputLayout& layout, int shards_fd) : layout_(layout), shards_fd_(shards_fd) {}

    // The open directory of the digests that begin like `digest`. A prefix
    // that could not be made fails the same way for every later file.
    // `created`: the directory was made by this run, so it held nothing before.
    ToolResult<const MadeDirectory*> open(const manifest::Digest16& digest) {
        Slot& slot = slots_[digest[0]];
        // Opened once, read by every later file without taking the lock.
        if (const MadeDirectory* ready = slot.ready.load(std::memory_order_acquire)) return ready;
        const std::lock_guard lock(slot.mutex);
        if (slot.directory.fd.valid()) return &slot.directory;
        if (slot.failure) return std::unexpected(*slot.failure);
        const std::string prefix = manifest::shard_prefix_name(digest);
        auto opened = make_directory_beneath(shards_fd_, prefix);
        if (!opened) {
            slot.failure = ToolError::io("create shard prefix dir", layout_.shard_prefix(prefix), opened.error());
            return std::unexpected(*slot.failure);
        }
        slot.directory = std::move(*opened);
        slot.ready.store(&slot.directory, std::memory_order_release);
        return &slot.directory;
    }

    // The directory of the digests that begin like `digest` where it exists
    // already, opened as open() would; else null, making nothing: comparing
    // ahead must not make a directory before the file that needs it.
    const MadeDirectory* existing(const manifest::Digest16& digest) {
        Slot& slot = slots_[digest[0]];
        if (const MadeDirectory* ready = slot.ready.load(std::memory_order_acquire)) return ready;
        const std::lock_guard lock(slot.mutex);
        if (slot.directory.fd.valid()) return &slot.directory;
        if (slot.failure) return nullptr;
        auto opened = open_directory_beneath(shards_fd_, manifest::shard_prefix_name(digest));
        if (!opened) return nullptr;  // left to open(), which reports what is wrong
        slot.directory = MadeDirectory{std::move(*opened), false};
        slot.ready.store(&slot.directory, std::memory_order_release);
        return &slot.directory;
    }

private:
    struct Slot {
        std::atomic<const MadeDirectory*> ready{nullptr};
        std::mutex mutex;
        MadeDirectory directory;
        std::optional<ToolError> failure;
    };

    const OutputLayout& layout_;
    int shards_fd_;
    std::array<Slot, 256> slots_;
};

ToolResult<void> write_shard_file(const OutputDirectory& output, const ShardFileV2& file,
                                  const MadeDirectory& prefix, std::optional<Comparison> known) {
    std::array<char, manifest::SHARD_NAME_V2_LENGTH> name;
    manifest::shard_file_name(file.digest, name);
    const std::string_view file_name(name.data(), name.size());
    if (auto stored = store_shard_file(output, prefix.fd.get(), prefix.created, file_name, file.bytes(), known);
        !stored) {
        const auto path = output.layout().shard_prefix(manifest::shard_prefix_name(file.digest)) / file_name;
        return std::unexpected(ToolError::write_failed(path, stored.error()));
    }
    progress::advance(1, file.bytes().size());
    return {};
}

// The files the output holds already (a re-bake found them there, by
// their bytes or by the state) are only counted: handing them to the
// writer threads one by one, for nothing but shared counters, cost a re-bake
// some 25 ms at a million files.
void leave_out_files_in_output(ShardPlanV2& plan) {
    std::vector<ShardFileV2>& files = plan.files;
    std::size_t next = 0;
    for (const ShardFileV2& file : files) {
        if (file.bytes().in_output()) {
            ++plan.kept_files;
            plan.kept_bytes += file.bytes().size();
            continue;
        }
        files[next++] = file;
    }
    files.resize(next);
}

// Every entry's catalog entry, listed under its namespace in bundle order.
CatalogMap catalog_lists(const std::vector<const BundleEntry*>& ordered,
                         const std::vector<manifest::Digest16>& digests) {
    CatalogMap catalogs;
    std::vector<manifest::CatalogEntry>* current_list = nullptr;
    const std::string* current_label = nullptr;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const auto& [key, bytes] = *ordered[i];
        // Entries come grouped by label, so the list lookup happens once per namespace.
        if (current_label == nullptr || *current_label != key.label) {
            current_label = &key.label;
            current_list = &catalogs[key.label];
        }
        current_list->push_back(manifest::CatalogEntry{digests[i], bytes.size(), key.file_id});
    }
    return catalogs;
}

}  // namespace

ToolResult<ShardPlanV2> plan_shards_v2(const BundleEntries& entries, const OutputDirectory& output,
                                       unsigned threads) {
    PAK_TRY_ASSIGN(MadeDirectory shards_directory, create_shards_dir(output));

    const auto ordered = entries_in_order(entries);
    const auto digests = timed("hashing", [&] { return hash_entries<16>(ordered, threads); });

    ShardPlanV2 plan;
    plan.shards_directory = std::move(shards_directory);
    run_side_by_side(
        [&] {
            const auto firsts = first_occurrences(digests);
            plan.files.reserve(firsts.size());
            for (const std::size_t i : firsts) plan.files.push_back(ShardFileV2{ordered[i], digests[i]});
        },
        [&] { plan.shards.catalogs = catalog_lists(ordered, digests); }, threads);
    plan.shards.shard_count = plan.files.size();
    leave_out_files_in_output(plan);
    return plan;
}

StoredShardFiles shard_files_to_store(const ShardPlanV2& plan) {
    return StoredShardFiles(plan.files, SHARDS_COMPARED_TOGETHER);
}

ToolResult<void> store_shards_v2(const ShardPlanV2& plan, const OutputDirectory& output, unsigned threads,
                                 StoredShardFiles* stored) {
    const auto start = std::chrono::steady_clock::now();
    bake_tally::shard_reused(plan.kept_files);
    progress::advance(plan.kept_files, plan.kept_bytes);
    const std::vector<ShardFileV2>& files = plan.files;
    const MadeDirectory& shards_directory = plan.shards_directory;

    PrefixDirectories prefixes(output.layout(), shards_directory.fd.get());
    ComparedAhead ahead(files.size());
    const auto locate = [&](std::size_t i, std::string& name) {
        if (shards_directory.created) return FileToCompare{};  // nothing to compare with
        const MadeDirectory* prefix = prefixes.existing(files[i].digest);
        if (prefix == nullptr || prefix->created) return FileToCompare{};
        name.resize(manifest::SHARD_NAME_V2_LENGTH);
        manifest::shard_file_name(files[i].digest, std::span<char, manifest::SHARD_NAME_V2_LENGTH>(name.data(), name.size()));
        return FileToCompare{prefix->fd.get(), {}, files[i].bytes()};
    };
    auto written = run_in_shard_lanes(
        files.size(),
        [&](std::size_t i) -> ToolResult<void> {
            ahead.compare_lane_at(i, locate);
            PAK_TRY_ASSIGN(const MadeDirectory* prefix, prefixes.open(files[i].digest));
            PAK_TRY(write_shard_file(output, files[i], *prefix, ahead.at(i)));
            // A lane is one batch, stored in order by one thread.
            const bool lane_ends = (i + 1) % SHARDS_COMPARED_TOGETHER == 0 || i + 1 == files.size();
            if (stored != nullptr && lane_ends) stored->batch_stored(i / SHARDS_COMPARED_TOGETHER);
            return {};
        },
        threads);
    log_phase("shard files", std::chrono::steady_clock::now() - start);
    return written;
}

ToolResult<ShardsV2> write_shards_v2(const BundleEntries& entries, const OutputDirectory& output,
                                     unsigned threads) {
    PAK_TRY_ASSIGN(ShardPlanV2 plan, plan_shards_v2(entries, output, threads));
    progress::begin_phase("shard files", plan.shards.shard_count);
    PAK_TRY(store_shards_v2(plan, output, threads));
    return std::move(plan.shards);
}

}  // namespace pak::tools
