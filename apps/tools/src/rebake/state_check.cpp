#include "rebake/state_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fmt/format.h>

#include "common/try.hpp"
#include "manifest/v2.hpp"
#include "run/output_layout.hpp"

namespace pak::tools {
namespace {

// Shard files of one directory looked up as one part by one thread:
// enough to make handing out work cheap.
constexpr std::size_t LOOKED_UP_PER_PART = 16384;
// A release file is hashed in parts of this size, through one buffer.
constexpr std::size_t HASHED_PER_READ = 1 << 20;

using Failure = std::unexpected<std::string>;

bool entry_before(const StateEntry& a, const StateEntry& b) {
    return a.label != b.label ? a.label < b.label : a.file_id < b.file_id;
}

bool same_key(const StateEntry& a, const StateEntry& b) { return a.label == b.label && a.file_id == b.file_id; }

// The release's files besides shards and links, by path: those the state
// must list, no more and no fewer.
std::vector<std::string> release_file_paths(const RebakeState& state, std::span<const StateEntry* const> release) {
    std::vector<std::string> namespaces;
    if (state.schema == 2) {
        for (std::size_t i = 0; i < release.size(); ++i) {
            if (i == 0 || release[i]->label != release[i - 1]->label) namespaces.push_back(state.labels[release[i]->label]);
        }
    }
    std::vector<std::string> paths = manifest::release_file_paths(namespaces);
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Whether the file of `length` bytes open at `fd` has the SHA-256 `digest`.
bool has_digest(int fd, std::uint64_t length, const manifest::Digest32& digest, std::vector<std::uint8_t>& buffer) {
    const auto found = file_digest(fd, length, buffer);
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
    std::vector<std::uint8_t> buffer(HASHED_PER_READ);
    for (const StateOutputFile& file : state.outputs) {
        int directory = *root;
        std::string_view name = file.path;
        if (manifest::classify_store_path(name) == manifest::StorePath::Catalog) {
            auto catalogs = output.catalogs();
            if (!catalogs) return Failure(fmt::format("{}: {}", CATALOG_DIRECTORY, catalogs.error().display()));
            directory = *catalogs;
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
    const auto listed = visit_directory_at(fd, [&](std::string_view name, std::optional<EntryStatus::Kind> kind) {
        const std::optional<std::uint32_t> file_id = manifest::parse_link_name(name);
        if (!file_id) return;
        const auto wanted = std::lower_bound(file_ids.begin(), file_ids.end(), *file_id);
        if (wanted == file_ids.end() || *wanted != *file_id) return;
        if (!kind) {
            const auto status = status_at(fd, name);
            if (status) kind = status->kind;
        }
        if (kind == EntryStatus::Kind::Link) found[static_cast<std::size_t>(wanted - file_ids.begin())] = 1;
    });
    if (!listed) return Failure(fmt::format("{}: cannot be listed", manifest::link_directory(label)));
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

// A shard file the release needs, by the digest bytes its name spells:
// the first 16 read as two numbers, so that sorting and searching compare
// integers, and for schema 1 the other 16 to tell the rare equal halves
// apart. Its size and place are kept beside them: the entries lie far apart
// in memory. `Entry` is the state's entry, read-only or not.
template <class Entry>
struct ShardOf {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint64_t size = 0;
    Entry* entry = nullptr;
    std::uint32_t place = NOT_LISTED;
};
using WantedShard = ShardOf<const StateEntry>;

template <class Entry>
ShardOf<Entry> shard_of(Entry& entry) {
    return {manifest::digest_word(entry.digest, 0), manifest::digest_word(entry.digest, 8), entry.size, &entry,
            entry.place};
}

// Orders shard files by name; with `by_size`, files of one name by size.
struct ShardNameOrder {
    std::uint32_t schema = 2;
    bool by_size = false;
    template <class Shard>
    int compare(const Shard& a, const Shard& b) const {
        if (a.high != b.high) return a.high < b.high ? -1 : 1;
        if (a.low != b.low) return a.low < b.low ? -1 : 1;
        if (schema == 1) {
            if (const int tail = std::memcmp(a.entry->digest.data() + 16, b.entry->digest.data() + 16, 16)) return tail;
        }
        if (by_size && a.size != b.size) return a.size < b.size ? -1 : 1;
        return 0;
    }
    template <class Shard>
    bool operator()(const Shard& a, const Shard& b) const {
        return compare(a, b) < 0;
    }
};

// The order the check looks files up in: by recorded place, the files of
// no known place last, each place's files (one file, unless the state is
// damaged) and the rest by name and size.
struct LookUpOrder {
    ShardNameOrder by_name_and_size;
    bool operator()(const WantedShard& a, const WantedShard& b) const {
        if (a.place != b.place) return a.place < b.place;
        return by_name_and_size(a, b);
    }
};

// The release's shard files of one directory: schema 2 has one per first
// digest byte, schema 1 has them all in shards/.
template <class Entry>
struct ShardDirectory {
    int fd = -1;
    std::string path;  // for messages
    std::vector<ShardOf<Entry>> shards;
};

std::size_t directory_of(const StateEntry& entry, std::uint32_t schema) { return schema == 2 ? entry.digest[0] : 0; }

// The shards of the entries that `for_each_entry` hands its callback, each
// in its directory's list, in the order handed.
template <class Entry, class ForEachEntry>
std::vector<ShardDirectory<Entry>> shards_by_directory(std::uint32_t schema, const ForEachEntry& for_each_entry) {
    std::vector<ShardDirectory<Entry>> directories(schema == 2 ? 256 : 1);
    std::vector<std::size_t> counts(directories.size(), 0);
    for_each_entry([&](Entry& entry) { ++counts[directory_of(entry, schema)]; });
    for (std::size_t byte = 0; byte < directories.size(); ++byte) directories[byte].shards.reserve(counts[byte]);
    for_each_entry([&](Entry& entry) { directories[directory_of(entry, schema)].shards.push_back(shard_of(entry)); });
    return directories;
}

// Opens each directory of `directories` that has shards below `shards_fd`;
// the descriptors are kept in `opened`. One that cannot be opened fails
// when `all_needed`, and is left with no descriptor otherwise.
template <class Entry>
std::expected<void, std::string> open_shard_directories(int shards_fd, std::uint32_t schema,
                                                        std::vector<ShardDirectory<Entry>>& directories,
                                                        std::vector<UniqueFd>& opened, bool all_needed) {
    opened.resize(directories.size());
    for (std::size_t byte = 0; byte < directories.size(); ++byte) {
        ShardDirectory<Entry>& directory = directories[byte];
        if (directory.shards.empty()) continue;
        if (schema == 1) {
            directory.fd = shards_fd;
            directory.path = SHARDS_DIRECTORY;
            continue;
        }
        const std::string prefix = manifest::shard_prefix_name(static_cast<std::uint8_t>(byte));
        directory.path = fmt::format("{}/{}", SHARDS_DIRECTORY, prefix);
        auto directory_fd = open_directory_beneath(shards_fd, prefix, true);
        if (!directory_fd && !all_needed) continue;
        if (!directory_fd) return Failure(fmt::format("{}: {}", directory.path, directory_fd.error().display()));
        directory.fd = directory_fd->get();
        opened[byte] = std::move(*directory_fd);
    }
    return {};
}

// The shard file name of `shard`: for schema 2 from its key alone.
ShardName shard_name(const WantedShard& shard, std::uint32_t schema) {
    if (schema == 1) return shard_name(*shard.entry, schema);
    manifest::Digest16 half;
    for (std::size_t i = 0; i < 8; ++i) {
        half[i] = static_cast<std::uint8_t>(shard.high >> (56 - 8 * i));
        half[8 + i] = static_cast<std::uint8_t>(shard.low >> (56 - 8 * i));
    }
    ShardName name;
    manifest::shard_file_name(half, std::span(name.text).first<manifest::SHARD_NAME_V2_LENGTH>());
    return name;
}

std::unexpected<std::string> missing_shard(const StateEntry& entry, std::uint32_t schema) {
    return Failure(fmt::format("{} is missing or has another size", shard_path(entry, schema)));
}

// The key of the listed `name` when it is a shard file's name of the
// schema; `digest` holds the bytes it spells, which the key points into.
std::optional<ShardOf<StateEntry>> key_of_name(std::string_view name, std::uint32_t schema, StateEntry& digest) {
    if (!manifest::parse_shard_file_name(name, std::span(digest.digest).first(schema == 1 ? 32 : 16))) {
        return std::nullopt;
    }
    return ShardOf<StateEntry>{manifest::digest_word(digest.digest, 0), manifest::digest_word(digest.digest, 8), 0,
                               &digest};
}

// Gives each entry of `directory` (sorted by name) the place its file
// comes in the directory's listing; a file the listing lacks keeps none.
IoResult record_places_in(ShardDirectory<StateEntry>& directory, std::uint32_t schema) {
    const ShardNameOrder by_name{schema, false};
    StateEntry spelled{};
    std::uint32_t place = 0;
    return visit_directory_at(directory.fd, [&](std::string_view name, std::optional<EntryStatus::Kind>) {
        const auto key = key_of_name(name, schema, spelled);
        if (!key) return;
        const auto [first, last] = std::equal_range(directory.shards.begin(), directory.shards.end(), *key, by_name);
        for (auto shard = first; shard != last; ++shard) shard->entry->place = place;
        if (place < NOT_LISTED - 1) ++place;
    });
}

// Looks up `shards` of `directory` in order: each must be a regular file
// of its size.
std::expected<void, std::string> look_up_shards(const ShardDirectory<const StateEntry>& directory,
                                                std::span<const WantedShard> shards, std::uint32_t schema) {
    for (const WantedShard& wanted : shards) {
        const ShardName name = shard_name(wanted, schema);
        struct stat status {};
        if (::fstatat(directory.fd, name.text.data(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode) ||
            static_cast<std::uint64_t>(status.st_size) != wanted.size) {
            return missing_shard(*wanted.entry, schema);
        }
    }
    return {};
}

// Every shard file of the release, by name and size: one lstat per file, in
// the order its directory listed the files when the state was written, on
// `threads` threads' worth of cores. That order is the directory's own (for
// ext4, that of its blocks), so each block is searched while it is cached,
// and no directory need be listed now: listing them all again cost 0.12 s
// of 2.7 s here, cold. A place is only a hint: a damaged one costs time,
// never a wrong answer. On a cold cache a look-up waits for the disk
// now and then, for an inode's block; with four threads per core one is
// nearly always ready to run. Twice as many as cores left the cores idle
// some 80 ms of 2.7 s here, and more than four per core gained nothing.
std::expected<void, std::string> check_shards(int shards_fd, const RebakeState& state,
                                              std::span<const StateEntry* const> release, unsigned threads) {
    const std::uint32_t schema = state.schema;
    auto directories = shards_by_directory<const StateEntry>(schema, [&](const auto& visit) {
        for (const StateEntry* entry : release) visit(*entry);
    });
    const ShardNameOrder by_name_and_size{schema, true};
    (void)run_in_order(
        directories.size(),
        [&](std::size_t byte) -> ToolResult<void> {
            // A file of one name and size is looked up once; the same name
            // with another size stays, to be found missing.
            auto& shards = directories[byte].shards;
            std::sort(shards.begin(), shards.end(), LookUpOrder{by_name_and_size});
            shards.erase(std::unique(shards.begin(), shards.end(),
                                     [&](const WantedShard& a, const WantedShard& b) {
                                         return by_name_and_size.compare(a, b) == 0;
                                     }),
                         shards.end());
            return {};
        },
        threads);
    std::vector<UniqueFd> opened;
    PAK_TRY(open_shard_directories(shards_fd, schema, directories, opened, true));
    // Parts of at most LOOKED_UP_PER_PART files of one directory: each of
    // schema 2's is one part, schema 1's one directory is many.
    struct Part {
        const ShardDirectory<const StateEntry>* directory;
        std::span<const WantedShard> shards;
    };
    std::vector<Part> parts;
    for (const auto& directory : directories) {
        for (std::size_t begin = 0; begin < directory.shards.size(); begin += LOOKED_UP_PER_PART) {
            const std::size_t count = std::min(LOOKED_UP_PER_PART, directory.shards.size() - begin);
            parts.push_back(Part{&directory, std::span(directory.shards).subspan(begin, count)});
        }
    }
    const ToolResult<void> checked = run_in_order(
        parts.size(),
        [&](std::size_t index) -> ToolResult<void> {
            if (auto found = look_up_shards(*parts[index].directory, parts[index].shards, schema); !found) {
                return std::unexpected(ToolError::validation(found.error()));
            }
            return {};
        },
        4 * threads);
    if (!checked) return Failure(checked.error().message());
    return {};
}

}  // namespace

std::optional<manifest::Digest32> file_digest(int fd, std::uint64_t length, std::vector<std::uint8_t>& buffer) {
    if (buffer.empty()) buffer.resize(HASHED_PER_READ);
    manifest::Sha256 hasher;
    if (!hasher.begin()) return std::nullopt;
    for (std::uint64_t offset = 0; offset < length;) {
        const auto part = std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(length - offset, buffer.size())));
        if (!read_exact_at(fd, part, offset) || !hasher.update(part)) return std::nullopt;
        offset += part.size();
    }
    return hasher.finish();
}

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

void record_shard_places(const OutputDirectory& output, RebakeState& state, unsigned threads) {
    const std::uint32_t schema = state.schema;
    for (StateInput& input : state.inputs) {
        for (StateEntry& entry : input.entries) entry.place = NOT_LISTED;
    }
    auto directories = shards_by_directory<StateEntry>(schema, [&](const auto& visit) {
        for (StateInput& input : state.inputs) {
            for (StateEntry& entry : input.entries) visit(entry);
        }
    });
    auto shards = output.shards();
    // Places are a hint: a directory that cannot be listed leaves its files without one.
    if (!shards) return;
    std::vector<UniqueFd> opened;
    (void)open_shard_directories(*shards, schema, directories, opened, false);
    (void)run_in_order(
        directories.size(),
        [&](std::size_t byte) -> ToolResult<void> {
            auto& directory = directories[byte];
            if (directory.fd < 0) return {};
            std::sort(directory.shards.begin(), directory.shards.end(), ShardNameOrder{schema, false});
            (void)record_places_in(directory, schema);
            return {};
        },
        threads);
}

std::expected<void, std::string> check_output_against_state(const OutputDirectory& output, const RebakeState& state,
                                                            std::span<const StateEntry* const> release,
                                                            unsigned threads) {
    PAK_TRY(check_release_files(output, state, release));
    auto shards = output.shards();
    if (!shards) return Failure(fmt::format("{}: {}", SHARDS_DIRECTORY, shards.error().display()));
    if (state.schema == 2) PAK_TRY(check_links(*shards, state, release));
    return check_shards(*shards, state, release, threads);
}

}  // namespace pak::tools
