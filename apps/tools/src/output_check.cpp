#include "output_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "common/entry_lookup.hpp"
#include "common/try.hpp"
#include "manifest/v2.hpp"
#include "naming.hpp"
#include "output_layout.hpp"

namespace pak::tools {
namespace {

// Shard files looked up as one part by one thread: enough to make handing
// out work and setting up a queue cheap.
constexpr std::size_t LOOKED_UP_PER_PART = 16384;
// Look-ups each thread's queue makes at one time: on a cold cache most of
// them wait for the disk.
constexpr unsigned LOOKUPS_PER_THREAD = 4;
// A release file is hashed in parts of this size, through one buffer.
constexpr std::size_t HASHED_PER_READ = 1 << 20;

using Failure = std::unexpected<std::string>;

using manifest::catalog_path;

bool entry_before(const StateEntry& a, const StateEntry& b) {
    return a.label != b.label ? a.label < b.label : a.file_id < b.file_id;
}

bool same_key(const StateEntry& a, const StateEntry& b) { return a.label == b.label && a.file_id == b.file_id; }

// The release's files besides shards and links, by path: those the state
// must list, no more and no fewer.
std::vector<std::string> release_file_paths(const RebakeState& state, std::span<const StateEntry* const> release) {
    std::vector<std::string> paths = {std::string(MANIFEST_FILE), std::string(BOOT_PACK_FILE)};
    if (state.schema == 2) {
        for (std::size_t i = 0; i < release.size(); ++i) {
            if (i == 0 || release[i]->label != release[i - 1]->label) {
                paths.push_back(catalog_path(state.labels[release[i]->label]));
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Whether the file of `length` bytes open at `fd` has the SHA-256 `digest`.
bool has_digest(int fd, std::uint64_t length, const manifest::Digest32& digest, std::vector<std::uint8_t>& buffer) {
    manifest::Sha256 hasher;
    if (!hasher.begin()) return false;
    for (std::uint64_t offset = 0; offset < length;) {
        const auto part = std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, buffer.size())));
        if (!read_exact_at(fd, part, offset) || !hasher.update(part)) return false;
        offset += part.size();
    }
    const auto found = hasher.finish();
    return found && *found == digest;
}

std::expected<void, std::string> check_release_files(const OutputDirectory& output, const RebakeState& state,
                                                     std::span<const StateEntry* const> release) {
    std::vector<std::string> recorded;
    for (const StateOutputFile& file : state.outputs) recorded.push_back(file.path);
    std::sort(recorded.begin(), recorded.end());
    if (recorded != release_file_paths(state, release)) return Failure("the state lists other release files");

    auto root = output.root(false);
    if (!root) return Failure(root.error().display());
    UniqueFd catalogs;
    std::vector<std::uint8_t> buffer(HASHED_PER_READ);
    for (const StateOutputFile& file : state.outputs) {
        int directory = *root;
        std::string_view name = file.path;
        if (manifest::classify_store_path(name) == manifest::StorePath::Catalog) {
            if (!catalogs.valid()) {
                auto opened = open_directory_beneath(*root, CATALOG_DIRECTORY);
                if (!opened) return Failure(fmt::format("{}: {}", CATALOG_DIRECTORY, opened.error().display()));
                catalogs = std::move(*opened);
            }
            directory = catalogs.get();
            name.remove_prefix(name.rfind('/') + 1);
        }
        const auto opened = open_regular_file_at(directory, name);
        if (!opened) return Failure(fmt::format("{}: {}", file.path, opened.error().display()));
        if (opened->length != file.size || !has_digest(opened->fd.get(), file.size, file.digest, buffer)) {
            return Failure(fmt::format("{} has changed", file.path));
        }
    }
    return {};
}

// Whether the link directory open at `fd` is as the state recorded it.
bool unchanged_since_recorded(int fd, const RebakeState& state, std::string_view slug) {
    const auto recorded = std::lower_bound(state.link_directories.begin(), state.link_directories.end(), slug,
                                           [](const StateDirectory& d, std::string_view name) { return d.name < name; });
    if (recorded == state.link_directories.end() || recorded->name != slug) return false;
    auto now = directory_stat(fd);
    if (!now) return false;
    now->name = recorded->name;
    return *now == *recorded;
}

std::unexpected<std::string> missing_link(std::string_view label, std::uint32_t file_id) {
    return Failure(fmt::format("{} is missing or has another size", manifest::link_path(label, file_id)));
}

// Lists a link directory whose entries may have changed: every id of
// `file_ids` (ascending) must name a link. The listing tells most entries'
// kinds; the rest are looked up.
std::expected<void, std::string> list_links(int fd, std::string_view label, std::span<const std::uint32_t> file_ids) {
    std::vector<std::uint8_t> found(file_ids.size(), 0);
    const int listing_fd = ::dup(fd);
    if (listing_fd < 0) return Failure(fmt::format("{}: cannot be listed", manifest::link_directory(label)));
    DIR* directory = ::fdopendir(listing_fd);
    if (directory == nullptr) {
        ::close(listing_fd);
        return Failure(fmt::format("{}: cannot be listed", manifest::link_directory(label)));
    }
    while (const dirent* entry = ::readdir(directory)) {
        const std::optional<std::uint32_t> file_id = manifest::parse_link_name(entry->d_name);
        if (!file_id) continue;
        const auto wanted = std::lower_bound(file_ids.begin(), file_ids.end(), *file_id);
        if (wanted == file_ids.end() || *wanted != *file_id) continue;
        bool is_link = entry->d_type == DT_LNK;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            is_link = ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
        }
        if (is_link) found[static_cast<std::size_t>(wanted - file_ids.begin())] = 1;
    }
    ::closedir(directory);
    const auto missing = std::find(found.begin(), found.end(), 0);
    if (missing == found.end()) return {};
    return missing_link(label, file_ids[static_cast<std::size_t>(missing - found.begin())]);
}

// Every convention link of the release: a link directory the state
// recorded, and that has not changed since, holds them all; any other is listed.
std::expected<void, std::string> check_links(int shards_fd, const RebakeState& state,
                                             std::span<const StateEntry* const> release) {
    for (std::size_t begin = 0; begin < release.size();) {
        std::size_t end = begin;
        while (end < release.size() && release[end]->label == release[begin]->label) ++end;
        const std::string& label = state.labels[release[begin]->label];
        const std::string slug = manifest::namespace_slug(label);
        auto opened = open_directory_beneath(shards_fd, slug, true);
        if (!opened) return missing_link(label, release[begin]->file_id);
        if (!unchanged_since_recorded(opened->get(), state, slug)) {
            std::vector<std::uint32_t> file_ids;
            file_ids.reserve(end - begin);
            for (std::size_t i = begin; i < end; ++i) file_ids.push_back(release[i]->file_id);
            PAK_TRY(list_links(opened->get(), label, file_ids));
        }
        begin = end;
    }
    return {};
}

// The shard file of `entry` below its directory: schema 2 names it by the
// first half of its digest, schema 1 by the whole.
struct ShardName {
    std::array<char, manifest::SHARD_NAME_V1_LENGTH + 1> text{};  // NUL-terminated
};

ShardName shard_name(const StateEntry& entry, std::uint32_t schema) {
    ShardName name;
    if (schema == 1) {
        manifest::shard_file_name(entry.digest, std::span(name.text).first<manifest::SHARD_NAME_V1_LENGTH>());
    } else {
        manifest::shard_file_name(manifest::shard_digest(entry.digest), std::span(name.text).first<manifest::SHARD_NAME_V2_LENGTH>());
    }
    return name;
}

std::string shard_path(const StateEntry& entry, std::uint32_t schema) {
    return schema == 1 ? manifest::shard_path(entry.digest) : manifest::shard_path(manifest::shard_digest(entry.digest));
}

// Every shard file of the release, by name and size, in bundle order (the
// order the shard files were written in, and so of their inodes): in parts,
// each looked up as one batch of lstats by one of `threads` threads.
std::expected<void, std::string> check_shards(int shards_fd, const RebakeState& state,
                                              std::span<const StateEntry* const> release, unsigned threads) {
    // schema 2: one directory per first digest byte; schema 1: shards/ itself.
    std::array<UniqueFd, 256> prefixes;
    if (state.schema == 2) {
        std::array<bool, 256> used{};
        for (const StateEntry* entry : release) used[entry->digest[0]] = true;
        for (std::size_t byte = 0; byte < used.size(); ++byte) {
            if (!used[byte]) continue;
            const std::string prefix = manifest::shard_prefix_name(static_cast<std::uint8_t>(byte));
            auto opened = open_directory_beneath(shards_fd, prefix, true);
            if (!opened) return Failure(fmt::format("{}/{}: {}", SHARDS_DIRECTORY, prefix, opened.error().display()));
            prefixes[byte] = std::move(*opened);
        }
    }
    const std::size_t parts = (release.size() + LOOKED_UP_PER_PART - 1) / LOOKED_UP_PER_PART;
    auto checked = run_in_order(
        parts,
        [&](std::size_t part) -> ToolResult<void> {
            const std::span<const StateEntry* const> entries =
                release.subspan(part * LOOKED_UP_PER_PART,
                                std::min(LOOKED_UP_PER_PART, release.size() - part * LOOKED_UP_PER_PART));
            std::vector<ShardName> names(entries.size());
            std::vector<EntryToLookUp> lookups(entries.size());
            for (std::size_t k = 0; k < entries.size(); ++k) {
                names[k] = shard_name(*entries[k], state.schema);
                const int directory = state.schema == 2 ? prefixes[entries[k]->digest[0]].get() : shards_fd;
                lookups[k] = EntryToLookUp{directory, names[k].text.data()};
            }
            std::vector<std::optional<EntryStatus>> statuses(entries.size());
            EntryLookup(LOOKUPS_PER_THREAD).look_up(lookups, statuses);
            for (std::size_t k = 0; k < entries.size(); ++k) {
                const auto& status = statuses[k];
                if (status && status->kind == EntryStatus::Kind::Regular && status->size == entries[k]->size) continue;
                return std::unexpected(ToolError::validation(
                    fmt::format("{} is missing or has another size", shard_path(*entries[k], state.schema))));
            }
            return {};
        },
        threads);
    if (!checked) return Failure(checked.error().message());
    return {};
}

}  // namespace

std::optional<StateDirectory> directory_stat(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return StateDirectory{{}, static_cast<std::uint64_t>(status.st_ino),
                          static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
                          static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec};
}

std::vector<const StateEntry*> release_entries(const RebakeState& state) {
    std::vector<std::span<const StateEntry>> inputs;
    std::size_t total = 0;
    for (const StateInput& input : state.inputs) {
        inputs.emplace_back(input.entries);
        total += input.entries.size();
    }
    std::vector<const StateEntry*> release;
    release.reserve(total);
    // Each input is in bundle order: merged, of equal keys the later input's entry is the one kept.
    for (;;) {
        const StateEntry* least = nullptr;
        for (const auto& input : inputs) {
            if (!input.empty() && (least == nullptr || !entry_before(*least, input.front()))) least = &input.front();
        }
        if (least == nullptr) break;
        release.push_back(least);
        const StateEntry key = *least;
        for (auto& input : inputs) {
            if (!input.empty() && same_key(input.front(), key)) input = input.subspan(1);
        }
    }
    return release;
}

std::expected<void, std::string> check_output_against_state(const OutputDirectory& output, const RebakeState& state,
                                                            std::span<const StateEntry* const> release,
                                                            unsigned threads) {
    PAK_TRY(check_release_files(output, state, release));
    auto shards = [&]() -> std::expected<UniqueFd, IoError> {
        PAK_TRY_ASSIGN(const int root, output.root(false));
        return open_directory_beneath(root, SHARDS_DIRECTORY, true);
    }();
    if (!shards) return Failure(fmt::format("{}: {}", SHARDS_DIRECTORY, shards.error().display()));
    if (state.schema == 2) PAK_TRY(check_links(shards->get(), state, release));
    return check_shards(shards->get(), state, release, threads);
}

}  // namespace pak::tools
