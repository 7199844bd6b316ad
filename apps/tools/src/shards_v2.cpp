#include <array>
#include <cstring>
#include <fmt/format.h>
#include <optional>
#include <unordered_set>

#include "common/quoted.hpp"
#include "entry_hashing.hpp"
#include "fs.hpp"
#include "manifest/digest.hpp"
#include "naming.hpp"
#include "parallel.hpp"
#include "shard_files.hpp"
#include "shards.hpp"
#include "timing.hpp"

namespace pak::tools {
namespace {

// A distinct content to write, at its first occurrence in bundle order.
struct ShardFile {
    const std::vector<std::uint8_t>* bytes;
    manifest::Digest16 digest;
};

ToolError prefix_error(const std::filesystem::path& path, const IoError& error) {
    return ToolError::validation(
        fmt::format("create shard prefix dir {}: {}", quote_path(path.native()), error.display()));
}

// Opens shards/<P> for every prefix the files need, in the order the files
// first need them. A prefix that cannot be made cuts `files` back to those
// before it and is returned, to be reported after them.
std::optional<ToolError> open_prefixes(const std::filesystem::path& shards_dir, std::vector<ShardFile>& files,
                                       std::array<UniqueFd, 256>& prefixes) {
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& prefix = prefixes[files[i].digest[0]];
        if (prefix.get() >= 0) continue;
        const auto path = shards_dir / hex_encode_16(files[i].digest).substr(0, 2);
        if (auto created = tools::create_directories(path); !created) {
            files.resize(i);
            return prefix_error(path, created.error());
        }
        auto opened = open_directory(path);
        if (!opened) {
            files.resize(i);
            return prefix_error(path, opened.error());
        }
        prefix = std::move(*opened);
    }
    return std::nullopt;
}

ToolResult<void> write_shard_file(const std::filesystem::path& shards_dir, const ShardFile& file, int prefix_fd) {
    std::array<char, 36> name;  // 32 digits and ".bin"
    hex_encode_16_into(file.digest, std::span<char, 32>(name.data(), 32));
    std::memcpy(name.data() + 32, ".bin", 4);
    const std::string_view file_name(name.data(), name.size());
    if (auto stored = write_file_at(prefix_fd, file_name, *file.bytes); !stored) {
        const auto path = shards_dir / file_name.substr(0, 2) / file_name;
        return std::unexpected(ToolError::write_failed(path, stored.error()));
    }
    return {};
}

}  // namespace

ToolResult<ShardsV2> write_shards_v2(const BundleEntries& entries, const std::filesystem::path& output) {
    const auto created = create_shards_dir(output);
    if (!created) return std::unexpected(created.error());
    const std::filesystem::path& shards_dir = *created;

    const auto ordered = entries_in_order(entries);
    const auto digests = timed("hashing", [&] { return hash_entries<16>(ordered); });

    const auto start = std::chrono::steady_clock::now();
    ShardsV2 result;
    std::vector<ShardFile> files;
    std::unordered_set<manifest::Digest16, DigestHash> written;
    written.reserve(ordered.size());
    std::vector<manifest::CatalogEntry>* current_list = nullptr;
    const std::string* current_label = nullptr;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const auto& [key, bytes] = *ordered[i];
        if (written.insert(digests[i]).second) files.push_back(ShardFile{&bytes, digests[i]});
        // Entries come grouped by label, so the list lookup happens once per namespace.
        if (current_label == nullptr || *current_label != key.label) {
            current_label = &key.label;
            current_list = &result.catalogs[key.label];
        }
        current_list->push_back(manifest::CatalogEntry{digests[i], bytes.size(), key.file_id});
    }
    result.shard_count = files.size();

    std::array<UniqueFd, 256> prefixes;
    const auto prefix_failure = open_prefixes(shards_dir, files, prefixes);
    auto stored = run_in_order(files.size(), [&](std::size_t i) {
        return write_shard_file(shards_dir, files[i], prefixes[files[i].digest[0]].get());
    });
    log_phase("shard files", std::chrono::steady_clock::now() - start);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (prefix_failure) return std::unexpected(*prefix_failure);
    return result;
}

}  // namespace pak::tools
