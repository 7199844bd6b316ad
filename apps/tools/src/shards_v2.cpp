#include <array>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <unordered_set>

#include "common/quoted.hpp"
#include "fs.hpp"
#include "manifest/digest.hpp"
#include "naming.hpp"
#include "shard_files.hpp"
#include "shards.hpp"
#include "timing.hpp"

namespace pak::tools {
namespace {

// Digests are uniformly distributed already: their first eight bytes make a good hash.
struct Digest16Hash {
    std::size_t operator()(const manifest::Digest16& digest) const noexcept {
        std::size_t value;
        std::memcpy(&value, digest.data(), sizeof value);
        return value;
    }
};

// The 256 prefix directories shards/00 .. shards/ff, each created and opened
// on first use.
class PrefixDirectories {
public:
    explicit PrefixDirectories(std::filesystem::path shards_dir) : shards_dir_(std::move(shards_dir)) {}

    ToolResult<int> get(std::uint8_t first_byte, std::string_view prefix) {
        auto& slot = handles_[first_byte];
        if (!slot) {
            const auto path = shards_dir_ / prefix;
            if (auto created = tools::create_directories(path); !created) {
                return std::unexpected(ToolError::validation(fmt::format(
                    "create shard prefix dir {}: {}", quote_path(path.native()), created.error().display())));
            }
            auto opened = open_directory(path);
            if (!opened) {
                return std::unexpected(ToolError::validation(fmt::format(
                    "create shard prefix dir {}: {}", quote_path(path.native()), opened.error().display())));
            }
            slot = std::move(*opened);
        }
        return slot->get();
    }

private:
    std::filesystem::path shards_dir_;
    std::array<std::optional<UniqueFd>, 256> handles_;
};

}  // namespace

ToolResult<ShardsV2> write_shards_v2(const BundleEntries& entries, const std::filesystem::path& output) {
    const auto shards_dir = output / "shards";
    if (auto created = tools::create_directories(shards_dir); !created) {
        return std::unexpected(ToolError::validation(fmt::format(
            "create shards dir {}: {}", quote_path(shards_dir.native()), created.error().display())));
    }

    const auto start = std::chrono::steady_clock::now();
    const bool timed = timing_enabled();
    std::chrono::steady_clock::duration hashing{};
    manifest::Sha256 hasher;
    PrefixDirectories prefixes(shards_dir);
    std::unordered_set<manifest::Digest16, Digest16Hash> written;
    ShardsV2 result;
    std::vector<manifest::CatalogEntry>* current_list = nullptr;
    const std::string* current_label = nullptr;
    for (const auto& [key, bytes] : entries) {
        const auto hash_start = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        const auto full = hasher.digest(bytes);
        if (timed) hashing += std::chrono::steady_clock::now() - hash_start;
        manifest::Digest16 digest;
        std::copy_n(full.begin(), digest.size(), digest.begin());

        if (written.insert(digest).second) {
            const std::string name = hex_encode_16(digest);
            auto directory = prefixes.get(digest[0], std::string_view(name).substr(0, 2));
            if (!directory) return std::unexpected(directory.error());
            const std::string file_name = name + ".bin";
            if (auto stored = write_file_at(*directory, file_name, bytes); !stored) {
                const auto path = shards_dir / name.substr(0, 2) / file_name;
                return std::unexpected(ToolError::validation(
                    fmt::format("write {}: {}", quote_path(path.native()), stored.error().display())));
            }
        }
        // Entries come grouped by label, so the list lookup happens once per namespace.
        if (current_label == nullptr || *current_label != key.label) {
            current_label = &key.label;
            current_list = &result.catalogs[key.label];
        }
        current_list->push_back(manifest::CatalogEntry{digest, bytes.size(), key.file_id});
    }
    result.shard_count = written.size();
    log_phase("hashing", hashing);
    log_phase("shard files", std::chrono::steady_clock::now() - start - hashing);
    return result;
}

}  // namespace pak::tools
