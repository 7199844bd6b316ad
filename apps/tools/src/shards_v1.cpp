#include <cstring>
#include <fmt/format.h>
#include <unordered_set>

#include "common/quoted.hpp"
#include "fs.hpp"
#include "shard_files.hpp"
#include "shards.hpp"
#include "timing.hpp"

namespace pak::tools {
namespace {

constexpr std::string_view SHARDS_PREFIX = "shards/";
constexpr std::string_view SHARD_SUFFIX = ".bin";

std::string shard_url(std::string_view sha256) {
    std::string url;
    url.reserve(SHARDS_PREFIX.size() + sha256.size() + SHARD_SUFFIX.size());
    url.append(SHARDS_PREFIX).append(sha256).append(SHARD_SUFFIX);
    return url;
}

struct Digest32Hash {
    std::size_t operator()(const manifest::Digest32& digest) const noexcept {
        std::size_t value;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

ToolError write_error(const std::filesystem::path& path, const IoError& error) {
    return ToolError::validation(fmt::format("write {}: {}", quote_path(path.native()), error.display()));
}

// Labels come in runs in bundle order, so only the latest needs comparing.
std::uint32_t label_index_of(std::vector<std::string>& labels, const std::string& label) {
    if (labels.empty() || labels.back() != label) labels.push_back(label);
    return static_cast<std::uint32_t>(labels.size() - 1);
}

}  // namespace

ToolResult<ShardRecords> write_shards(const BundleEntries& entries, const std::filesystem::path& output) {
    const auto shards_dir = output / "shards";
    if (auto created = tools::create_directories(shards_dir); !created) {
        return std::unexpected(ToolError::validation(fmt::format(
            "create shards dir {}: {}", quote_path(shards_dir.native()), created.error().display())));
    }
    auto directory = open_directory(shards_dir);

    const auto start = std::chrono::steady_clock::now();
    const bool timed = timing_enabled();
    std::chrono::steady_clock::duration hashing{};
    manifest::Sha256 hasher;
    std::unordered_set<manifest::Digest32, Digest32Hash> written;
    ShardRecords shards;
    shards.records.reserve(entries.size());
    for (const auto& [key, bytes] : entries) {
        const auto hash_start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        const manifest::Digest32 digest = hasher.digest(bytes);
        if (timed) hashing += std::chrono::steady_clock::now() - hash_start;
        if (written.insert(digest).second) {
            const std::string name = manifest::to_hex(digest).append(SHARD_SUFFIX);
            auto stored = directory ? write_file_at(directory->get(), name, bytes) : write_file(shards_dir / name, bytes);
            if (!stored) return std::unexpected(write_error(shards_dir / name, stored.error()));
        }
        shards.records.push_back(ShardRecord{digest, bytes.size(), key.file_id, label_index_of(shards.labels, key.label)});
    }
    log_phase("hashing", hashing);
    log_phase("shard files", std::chrono::steady_clock::now() - start - hashing);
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
