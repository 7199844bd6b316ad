#include <array>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "common/try.hpp"
#include "entry_hashing.hpp"
#include "common/file_io.hpp"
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

// The prefix directories shards/<P>, each made and opened by the first shard
// file that needs it, so that a failure leaves no directory that only later
// shard files would have needed. Safe to use from the writer threads.
class PrefixDirectories {
public:
    explicit PrefixDirectories(const OutputLayout& layout) : layout_(layout) {}

    // The open directory of the digests that begin like `digest`. A prefix
    // that could not be made fails the same way for every later file.
    ToolResult<int> open(const manifest::Digest16& digest) {
        Slot& slot = slots_[digest[0]];
        const std::lock_guard lock(slot.mutex);
        if (slot.fd.get() >= 0) return slot.fd.get();
        if (slot.failure) return std::unexpected(*slot.failure);
        const auto path = layout_.shard_prefix(hex_encode_16(digest).substr(0, 2));
        auto opened = open_prefix(path);
        if (!opened) {
            slot.failure = ToolError::io("create shard prefix dir", path, opened.error());
            return std::unexpected(*slot.failure);
        }
        slot.fd = std::move(*opened);
        return slot.fd.get();
    }

private:
    struct Slot {
        std::mutex mutex;
        UniqueFd fd;
        std::optional<ToolError> failure;
    };

    static std::expected<UniqueFd, IoError> open_prefix(const std::filesystem::path& path) {
        PAK_TRY(pak::create_directories(path));
        return open_directory(path);
    }

    const OutputLayout& layout_;
    std::array<Slot, 256> slots_;
};

ToolResult<void> write_shard_file(const OutputLayout& layout, const ShardFile& file, int prefix_fd) {
    std::array<char, 36> name;  // 32 digits and ".bin"
    hex_encode_16_into(file.digest, std::span<char, 32>(name.data(), 32));
    std::memcpy(name.data() + 32, SHARD_SUFFIX.data(), SHARD_SUFFIX.size());
    const std::string_view file_name(name.data(), name.size());
    if (auto stored = write_file_at(prefix_fd, file_name, *file.bytes); !stored) {
        const auto path = layout.shard_prefix(file_name.substr(0, 2)) / file_name;
        return std::unexpected(ToolError::write_failed(path, stored.error()));
    }
    return {};
}

}  // namespace

ToolResult<ShardsV2> write_shards_v2(const BundleEntries& entries, const OutputLayout& layout,
                                     unsigned threads) {
    PAK_TRY(create_shards_dir(layout));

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

    PrefixDirectories prefixes(layout);
    auto stored = run_in_order(
        files.size(),
        [&](std::size_t i) -> ToolResult<void> {
            PAK_TRY_ASSIGN(const int prefix, prefixes.open(files[i].digest));
            return write_shard_file(layout, files[i], prefix);
        },
        threads);
    log_phase("shard files", std::chrono::steady_clock::now() - start);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return result;
}

}  // namespace pak::tools
