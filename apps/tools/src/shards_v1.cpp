#include <cstring>
#include <fmt/format.h>
#include <unordered_set>

#include "common/quoted.hpp"
#include "fs.hpp"
#include "manifest/digest.hpp"
#include "shard_files.hpp"
#include "shards.hpp"
#include "timing.hpp"

namespace pak::tools {
namespace {

std::string hex_encode(const manifest::Digest32& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text(64, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = DIGITS[digest[i] >> 4];
        text[2 * i + 1] = DIGITS[digest[i] & 0x0F];
    }
    return text;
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

}  // namespace

ToolResult<std::map<std::string, manifest::ShardEntry>> write_shards(const BundleEntries& entries,
                                                                     const std::filesystem::path& output) {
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
    // Digests rather than their texts: a quarter of the memory for a million entries.
    std::unordered_set<manifest::Digest32, Digest32Hash> written;
    std::map<std::string, manifest::ShardEntry> shards;
    for (const auto& [key, bytes] : entries) {
        const auto hash_start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        const manifest::Digest32 digest = hasher.digest(bytes);
        if (timed) hashing += std::chrono::steady_clock::now() - hash_start;
        std::string sha256 = hex_encode(digest);
        std::string url = fmt::format("shards/{}.bin", sha256);
        if (written.insert(digest).second) {
            const std::string_view name = std::string_view(url).substr(sizeof("shards/") - 1);
            auto stored = directory ? write_file_at(directory->get(), name, bytes) : write_file(output / url, bytes);
            if (!stored) return std::unexpected(write_error(output / url, stored.error()));
        }
        shards.emplace_hint(shards.end(), manifest::format_shard_key(key.label, key.file_id),
                            manifest::ShardEntry{std::move(sha256), bytes.size(), std::move(url)});
    }
    log_phase("hashing", hashing);
    log_phase("shard files", std::chrono::steady_clock::now() - start - hashing);
    return shards;
}

}  // namespace pak::tools
