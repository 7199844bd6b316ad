#include "entry_hashing.hpp"
#include "common/file_io.hpp"
#include "common/try.hpp"
#include "shard_files.hpp"
#include "shards.hpp"
#include "progress.hpp"
#include "timing.hpp"

namespace pak::tools {
namespace {

// "shards/<sha256>.bin": the shard file's path relative to the output directory.
std::string shard_url(std::string_view sha256) {
    std::string url;
    url.reserve(SHARDS_DIRECTORY.size() + 1 + sha256.size() + SHARD_SUFFIX.size());
    url.append(SHARDS_DIRECTORY).append("/").append(sha256).append(SHARD_SUFFIX);
    return url;
}

// Labels come in runs in bundle order, so only the latest needs comparing.
std::uint32_t label_index_of(std::vector<std::string>& labels, const std::string& label) {
    if (labels.empty() || labels.back() != label) labels.push_back(label);
    return static_cast<std::uint32_t>(labels.size() - 1);
}

}  // namespace

ToolResult<ShardRecords> write_shards(const BundleEntries& entries, const OutputDirectory& output) {
    PAK_TRY_ASSIGN(const MadeDirectory directory, create_shards_dir(output));
    const std::filesystem::path shards_dir = output.layout().shards();

    const auto ordered = entries_in_order(entries);
    const auto digests = timed("hashing", [&] { return hash_entries<32>(ordered); });

    const auto start = std::chrono::steady_clock::now();
    ShardRecords shards;
    std::vector<std::size_t> first_uses;  // the entry of each distinct content's first use
    run_side_by_side([&] { first_uses = first_occurrences(digests); },
                     [&] {
                         shards.records.reserve(ordered.size());
                         for (std::size_t i = 0; i < ordered.size(); ++i) {
                             const auto& [key, bytes] = *ordered[i];
                             shards.records.push_back(ShardRecord{digests[i], bytes.size(), key.file_id,
                                                                  label_index_of(shards.labels, key.label)});
                         }
                     });

    ComparedAhead ahead(first_uses.size());
    const auto locate = [&](std::size_t n, std::string& name) {
        if (directory.created) return FileToCompare{};
        const std::size_t i = first_uses[n];
        name = manifest::to_hex(digests[i]).append(SHARD_SUFFIX);
        return FileToCompare{directory.fd.get(), {}, ordered[i]->second};
    };
    progress::begin_phase("shard files", first_uses.size());
    auto stored = run_in_shard_lanes(first_uses.size(), [&](std::size_t n) -> ToolResult<void> {
        ahead.compare_lane_at(n, locate);
        const std::size_t i = first_uses[n];
        const std::string name = manifest::to_hex(digests[i]).append(SHARD_SUFFIX);
        const auto& bytes = ordered[i]->second;
        auto written_file = store_shard_file(output, directory.fd.get(), directory.created, name, bytes, ahead.at(n));
        if (!written_file) return std::unexpected(ToolError::write_failed(shards_dir / name, written_file.error()));
        progress::advance(1, bytes.size());
        return {};
    });
    log_phase("shard files", std::chrono::steady_clock::now() - start);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return shards;
}

std::map<std::string, manifest::ShardEntry> manifest_shards(const ShardRecords& shards) {
    std::map<std::string, manifest::ShardEntry> members;
    for (const ShardRecord& record : shards.records) {
        std::string sha256 = manifest::to_hex(record.digest);
        std::string url = shard_url(sha256);
        members.emplace_hint(members.end(), manifest::format_shard_key(shards.labels[record.label_index], record.file_id),
                             manifest::ShardEntry{std::move(sha256), record.size, std::move(url)});
    }
    return members;
}

}  // namespace pak::tools
