#include "output_check.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <fmt/format.h>

#include "common/try.hpp"
#include "manifest/v2.hpp"
#include "naming.hpp"
#include "output_layout.hpp"

namespace pak::tools {
namespace {

// Files looked up by one thread in a row: enough to make handing out work cheap.
constexpr std::size_t STATS_PER_LANE = 512;

using Failure = std::unexpected<std::string>;

using manifest::catalog_path;

// The release's files besides shards and links, by path: those the state
// must list, no more and no fewer.
std::vector<std::string> release_file_paths(const RebakeState& state, std::span<const StateEntry> release) {
    std::vector<std::string> paths = {std::string(MANIFEST_FILE), std::string(BOOT_PACK_FILE)};
    if (state.schema == 2) {
        for (std::size_t i = 0; i < release.size(); ++i) {
            if (i == 0 || release[i].label != release[i - 1].label) {
                paths.push_back(catalog_path(state.labels[release[i].label]));
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::expected<void, std::string> check_release_files(const OutputDirectory& output, const RebakeState& state,
                                                     std::span<const StateEntry> release) {
    std::vector<std::string> recorded;
    for (const StateOutputFile& file : state.outputs) recorded.push_back(file.path);
    std::sort(recorded.begin(), recorded.end());
    if (recorded != release_file_paths(state, release)) return Failure("the state lists other release files");

    auto root = output.root(false);
    if (!root) return Failure(root.error().display());
    UniqueFd catalogs;
    manifest::Sha256 hasher;
    const std::string catalog_prefix = std::string(CATALOG_DIRECTORY) + "/";
    for (const StateOutputFile& file : state.outputs) {
        int directory = *root;
        std::string_view name = file.path;
        if (name.starts_with(catalog_prefix)) {
            if (!catalogs.valid()) {
                auto opened = open_directory_beneath(*root, CATALOG_DIRECTORY);
                if (!opened) return Failure(fmt::format("{}: {}", CATALOG_DIRECTORY, opened.error().display()));
                catalogs = std::move(*opened);
            }
            directory = catalogs.get();
            name.remove_prefix(catalog_prefix.size());
        }
        const auto bytes = read_file_of_length_at(directory, name, file.size);
        if (!bytes) return Failure(fmt::format("{}: {}", file.path, bytes.error().display()));
        if (hasher.digest(*bytes) != file.digest) return Failure(fmt::format("{} has changed", file.path));
    }
    return {};
}

// A shard file the release needs: its digest (schema 2 names it by the
// first half) and its size.
struct WantedShard {
    manifest::Digest32 digest;
    std::uint64_t size;
};

// One directory below shards/ to list: a schema 2 prefix directory, the
// schema 1 shards directory itself, or a namespace's link directory.
struct Listing {
    enum class Kind { Shards, Links };
    Kind kind = Kind::Shards;
    std::string name;  // below shards/; empty for shards/ itself
    std::vector<WantedShard> shards;    // sorted by digest
    std::vector<std::uint32_t> links;   // file ids, ascending
    std::vector<std::uint8_t> found;    // per wanted file or link
    UniqueFd fd;
    std::size_t wanted() const { return kind == Kind::Shards ? shards.size() : links.size(); }
};

// An entry of a listing that names something the release needs, to be
// looked up by its inode's order.
struct ToLookUp {
    ino_t inode;
    std::uint32_t listing;
    std::uint32_t index;
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The digest a shard file name spells in `digits` lower-case digits; false for any other name.
bool parse_shard_name(std::string_view name, std::size_t digits, manifest::Digest32& digest) {
    if (name.size() != digits + SHARD_SUFFIX.size() || !name.ends_with(SHARD_SUFFIX)) return false;
    digest.fill(0);
    for (std::size_t i = 0; i < digits; i += 2) {
        const int high = hex_digit(name[i]);
        const int low = hex_digit(name[i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i / 2] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

// The file id a link name "0x<8 upper-case digits>.bin" spells; false for any other name.
bool parse_link_name(std::string_view name, std::uint32_t& file_id) {
    const auto parsed = manifest::parse_link_name(name);
    if (parsed) file_id = *parsed;
    return parsed.has_value();
}

std::string entry_name(const Listing& listing, std::uint32_t index, std::uint32_t schema) {
    if (listing.kind == Listing::Kind::Links) return manifest::link_name(listing.links[index]);
    if (schema == 1) {
        std::array<char, manifest::SHARD_NAME_V1_LENGTH> name;
        manifest::shard_file_name(listing.shards[index].digest, name);
        return std::string(name.data(), name.size());
    }
    manifest::Digest16 half;
    std::copy_n(listing.shards[index].digest.begin(), half.size(), half.begin());
    std::array<char, manifest::SHARD_NAME_V2_LENGTH> name;
    manifest::shard_file_name(half, name);
    return std::string(name.data(), name.size());
}

// The directories to list and what each must hold.
std::vector<Listing> plan_listings(const RebakeState& state, std::span<const StateEntry> release) {
    std::vector<Listing> listings;
    const std::size_t digest_bytes = state.schema == 1 ? 32 : 16;
    std::vector<WantedShard> shards;
    shards.reserve(release.size());
    for (const StateEntry& entry : release) {
        WantedShard wanted{{}, entry.size};
        std::copy_n(entry.digest.begin(), digest_bytes, wanted.digest.begin());
        shards.push_back(wanted);
    }
    const auto by_digest = [](const WantedShard& a, const WantedShard& b) { return a.digest < b.digest; };
    std::sort(shards.begin(), shards.end(), by_digest);
    // One content's entries share its size; two sizes under one name cannot both be met.
    shards.erase(std::unique(shards.begin(), shards.end(),
                             [](const WantedShard& a, const WantedShard& b) {
                                 return a.digest == b.digest && a.size == b.size;
                             }),
                 shards.end());
    if (state.schema == 1) {
        listings.push_back(Listing{Listing::Kind::Shards, "", std::move(shards), {}, {}, {}});
    } else {
        for (std::size_t begin = 0; begin < shards.size();) {
            std::size_t end = begin;
            while (end < shards.size() && shards[end].digest[0] == shards[begin].digest[0]) ++end;
            const auto first = shards.begin();
            Listing listing{Listing::Kind::Shards, fmt::format("{:02x}", shards[begin].digest[0]),
                            {first + static_cast<std::ptrdiff_t>(begin), first + static_cast<std::ptrdiff_t>(end)},
                            {}, {}, {}};
            listings.push_back(std::move(listing));
            begin = end;
        }
        for (std::size_t i = 0; i < release.size(); ++i) {
            if (i == 0 || release[i].label != release[i - 1].label) {
                listings.push_back(Listing{Listing::Kind::Links, manifest::namespace_slug(state.labels[release[i].label]),
                                           {}, {}, {}, {}});
            }
            listings.back().links.push_back(release[i].file_id);
        }
    }
    for (Listing& listing : listings) listing.found.assign(listing.wanted(), 0);
    return listings;
}

// Lists one directory: what it holds of the wanted names goes to `found`
// (links whose kind the listing tells) or `to_look_up`. A directory that
// cannot be opened holds nothing.
void list_directory(Listing& listing, std::uint32_t listing_index, int shards_fd, std::uint32_t schema,
                    std::vector<ToLookUp>& to_look_up) {
    auto opened = listing.name.empty() ? open_directory_beneath(shards_fd, ".", true)
                                       : open_directory_beneath(shards_fd, listing.name, true);
    if (!opened) return;
    listing.fd = std::move(*opened);
    const int listing_fd = ::dup(listing.fd.get());
    if (listing_fd < 0) return;
    DIR* directory = ::fdopendir(listing_fd);
    if (directory == nullptr) {
        ::close(listing_fd);
        return;
    }
    const std::size_t digits = schema == 1 ? 64 : 32;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        std::size_t index = 0;
        if (listing.kind == Listing::Kind::Shards) {
            WantedShard wanted{};
            if (!parse_shard_name(name, digits, wanted.digest)) continue;
            const auto found = std::lower_bound(listing.shards.begin(), listing.shards.end(), wanted,
                                                [](const WantedShard& a, const WantedShard& b) { return a.digest < b.digest; });
            if (found == listing.shards.end() || found->digest != wanted.digest) continue;
            index = static_cast<std::size_t>(found - listing.shards.begin());
        } else {
            std::uint32_t file_id = 0;
            if (!parse_link_name(name, file_id)) continue;
            const auto found = std::lower_bound(listing.links.begin(), listing.links.end(), file_id);
            if (found == listing.links.end() || *found != file_id) continue;
            index = static_cast<std::size_t>(found - listing.links.begin());
            // The listing tells a link as such: no look-up of its own. A
            // link's target is trusted as a shard file's bytes are.
            if (entry->d_type == DT_LNK) {
                listing.found[index] = 1;
                continue;
            }
            if (entry->d_type != DT_UNKNOWN) continue;
        }
        to_look_up.push_back(ToLookUp{entry->d_ino, listing_index, static_cast<std::uint32_t>(index)});
    }
    ::closedir(directory);
}

bool looks_right(const Listing& listing, std::uint32_t index, std::uint32_t schema) {
    struct stat status {};
    const std::string name = entry_name(listing, index, schema);
    if (::fstatat(listing.fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (listing.kind == Listing::Kind::Links) return S_ISLNK(status.st_mode);
    return S_ISREG(status.st_mode) && static_cast<std::uint64_t>(status.st_size) == listing.shards[index].size;
}

std::expected<void, std::string> check_shards_and_links(const OutputDirectory& output, const RebakeState& state,
                                                        std::span<const StateEntry> release, unsigned threads) {
    auto shards = [&]() -> std::expected<UniqueFd, IoError> {
        PAK_TRY_ASSIGN(const int root, output.root(false));
        return open_directory_beneath(root, SHARDS_DIRECTORY, true);
    }();
    if (!shards) return Failure(fmt::format("{}: {}", SHARDS_DIRECTORY, shards.error().display()));
    std::vector<Listing> listings = plan_listings(state, release);

    std::vector<std::vector<ToLookUp>> listed(listings.size());
    (void)run_in_order(
        listings.size(),
        [&](std::size_t n) -> ToolResult<void> {
            list_directory(listings[n], static_cast<std::uint32_t>(n), shards->get(), state.schema, listed[n]);
            return {};
        },
        threads);
    std::vector<ToLookUp> to_look_up;
    for (auto& part : listed) to_look_up.insert(to_look_up.end(), part.begin(), part.end());
    listed = {};
    // Inode order is the order of the inode tables on disk: a cold look-up
    // of a million files reads them front to back.
    std::sort(to_look_up.begin(), to_look_up.end(), [](const ToLookUp& a, const ToLookUp& b) { return a.inode < b.inode; });

    const std::size_t lanes = (to_look_up.size() + STATS_PER_LANE - 1) / STATS_PER_LANE;
    (void)run_lanes_in_order(
        lanes,
        [&](std::size_t k) { return Lane{k * STATS_PER_LANE, std::min(to_look_up.size(), (k + 1) * STATS_PER_LANE)}; },
        [&](std::size_t i) -> ToolResult<void> {
            const ToLookUp& item = to_look_up[i];
            Listing& listing = listings[item.listing];
            if (looks_right(listing, item.index, state.schema)) listing.found[item.index] = 1;
            return {};
        },
        threads);

    for (const Listing& listing : listings) {
        const auto missing = std::find(listing.found.begin(), listing.found.end(), 0);
        if (missing == listing.found.end()) continue;
        const auto index = static_cast<std::uint32_t>(missing - listing.found.begin());
        return Failure(fmt::format("{}/{}{}{} is missing or has another size", SHARDS_DIRECTORY, listing.name,
                                   listing.name.empty() ? "" : "/", entry_name(listing, index, state.schema)));
    }
    return {};
}

}  // namespace

std::vector<StateEntry> release_entries(const RebakeState& state) {
    struct Ranked {
        StateEntry entry;
        std::uint32_t input;
    };
    std::vector<Ranked> all;
    std::size_t total = 0;
    for (const StateInput& input : state.inputs) total += input.entries.size();
    all.reserve(total);
    for (std::uint32_t n = 0; n < state.inputs.size(); ++n) {
        for (const StateEntry& entry : state.inputs[n].entries) all.push_back(Ranked{entry, n});
    }
    std::stable_sort(all.begin(), all.end(), [](const Ranked& a, const Ranked& b) {
        return a.entry.label != b.entry.label ? a.entry.label < b.entry.label : a.entry.file_id < b.entry.file_id;
    });
    std::vector<StateEntry> release;
    release.reserve(all.size());
    for (const Ranked& ranked : all) {
        // Of equal keys the later input's comes last and replaces the others.
        if (!release.empty() && release.back().label == ranked.entry.label &&
            release.back().file_id == ranked.entry.file_id) {
            release.back() = ranked.entry;
        } else {
            release.push_back(ranked.entry);
        }
    }
    return release;
}

std::expected<void, std::string> check_output_against_state(const OutputDirectory& output, const RebakeState& state,
                                                            std::span<const StateEntry> release, unsigned threads) {
    PAK_TRY(check_release_files(output, state, release));
    return check_shards_and_links(output, state, release, threads);
}

}  // namespace pak::tools
