#include "release/directory.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <vector>

#include "common/hex.hpp"
#include "common/try.hpp"
#include "manifest/release_directory.hpp"
#include "rebake/state_check.hpp"

namespace pak::tools {
namespace {

// The name a release file takes in a temporary link before it is renamed
// into its place.
constexpr std::string_view LINK_STEM = "release-file";

// One file of the release: where the switch takes the fixed name's file
// from, and where it goes in the release directory.
struct Member {
    manifest::ReleaseFile listing;  // path inside the release directory
    int staged_directory = -1;      // holds the file the fixed name gets
    std::string staged_name;
    bool boot_pack = false;
};

struct Directories {
    int root = -1;
    int temporary = -1;
    UniqueFd staged_catalogs;
    UniqueFd release;
    UniqueFd release_catalogs;
};

std::unexpected<ToolError> failure(const OutputDirectory& output, std::string_view path, const IoError& error) {
    return std::unexpected(ToolError::io("write release dir", output.layout().root() / path, error));
}

bool same_inode(int first, int second) {
    struct stat a {}, b {};
    return ::fstat(first, &a) == 0 && ::fstat(second, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The staged file's size and digest, read back: the catalogs were written
// by other threads and are hashed here, once.
std::expected<manifest::ReleaseFile, IoError> listing_of(int directory, std::string_view name, std::string path,
                                                         std::vector<std::uint8_t>& buffer) {
    PAK_TRY_ASSIGN(const OpenedFile file, open_regular_file_at(directory, name));
    const auto digest = file_digest(file.fd.get(), file.length, buffer);
    if (!digest) return std::unexpected(IoError::other("cannot be read back whole"));
    return manifest::ReleaseFile{std::move(path), file.length, *digest};
}

ToolResult<std::vector<Member>> members_of(const OutputDirectory& output, Directories& directories,
                                           const StagedBootPack& boot_pack, std::span<const std::string> namespaces) {
    std::vector<Member> members;
    Member boot;
    boot.listing = {std::string(BOOT_PACK_FILE), boot_pack.boot_pack.size, {}};
    boot.staged_directory = directories.temporary;
    boot.staged_name = boot_pack.temporary_name;
    boot.boot_pack = true;
    if (boot_pack.keeps_served()) {
        boot.staged_directory = directories.root;
        boot.staged_name = BOOT_PACK_FILE;
    }
    if (!hex_decode(boot_pack.boot_pack.sha256, boot.listing.sha256, HexCase::Lower)) {
        return failure(output, BOOT_PACK_FILE, IoError::other("the boot pack's digest is not 64 hexadecimal digits"));
    }
    members.push_back(std::move(boot));
    std::vector<std::uint8_t> buffer;
    for (const std::string& label : namespaces) {
        const std::string name = manifest::catalog_name(label);
        auto listing = listing_of(directories.staged_catalogs.get(), name, manifest::catalog_path(label), buffer);
        if (!listing) return failure(output, manifest::catalog_path(label), listing.error());
        members.push_back(Member{std::move(*listing), directories.staged_catalogs.get(), name, false});
    }
    return members;
}

// Whether the file at `name` of `directory` holds the member's bytes.
bool holds(int directory, std::string_view name, const manifest::ReleaseFile& listing, int staged,
           std::vector<std::uint8_t>& buffer) {
    const auto file = open_regular_file_at(directory, name);
    if (!file || file->length != listing.size) return false;
    if (same_inode(file->fd.get(), staged)) return true;
    return file_digest(file->fd.get(), file->length, buffer) == listing.sha256;
}

// Makes the release file `target_name` of `target` and the staged file one
// inode: the one already there when it holds the bytes, else the staged one.
IoResult place(const OutputDirectory& output, const Directories& directories, Member& member, int target,
               std::string_view target_name, std::vector<std::uint8_t>& buffer) {
    PAK_TRY_ASSIGN(const OpenedFile staged, open_regular_file_at(member.staged_directory, member.staged_name));
    const std::string link = output.temporary_name(member.boot_pack ? BOOT_PACK_FILE : LINK_STEM);
    if (!holds(target, target_name, member.listing, staged.fd.get(), buffer)) {
        PAK_TRY(link_at(member.staged_directory, member.staged_name, directories.temporary, link));
        return rename_at(directories.temporary, link, target, target_name);
    }
    const auto kept = open_regular_file_at(target, target_name);
    if (kept && same_inode(kept->fd.get(), staged.fd.get())) return {};
    PAK_TRY(link_at(target, target_name, directories.temporary, link));
    if (member.boot_pack && member.staged_directory == directories.root) {
        // The served boot pack stays in bytes; the switch gives the fixed
        // name the release directory's inode.
        member.staged_directory = directories.temporary;
        member.staged_name = link;
        return {};
    }
    return rename_at(directories.temporary, link, member.staged_directory, member.staged_name);
}

// releases/<id>/ and its manifest/, made where missing.
IoResult open_release_directories(Directories& directories, std::string_view id) {
    const std::string release = manifest::release_directory_path(id);
    PAK_TRY_ASSIGN(MadeDirectory catalogs,
                   make_directories_beneath(directories.root, fmt::format("{}/{}", release, CATALOG_DIRECTORY)));
    directories.release_catalogs = std::move(catalogs.fd);
    PAK_TRY_ASSIGN(directories.release, open_directory_beneath(directories.root, release));
    return {};
}

}  // namespace

ToolResult<std::string> write_release_directory(const OutputDirectory& output, StagedBootPack& boot_pack,
                                                std::span<const std::string> namespaces) {
    Directories directories;
    const auto opened = [&]() -> IoResult {
        PAK_TRY_ASSIGN(directories.root, output.root(false));
        PAK_TRY_ASSIGN(directories.temporary, output.temporary());
        PAK_TRY_ASSIGN(directories.staged_catalogs,
                       open_directory_beneath(directories.temporary, STAGED_CATALOG_DIRECTORY));
        return {};
    }();
    if (!opened) return failure(output, manifest::RELEASES_DIRECTORY, opened.error());
    PAK_TRY_ASSIGN(std::vector<Member> members, members_of(output, directories, boot_pack, namespaces));

    std::vector<manifest::ReleaseFile> listings;
    for (const Member& member : members) listings.push_back(member.listing);
    const std::string id = manifest::release_id(listings);
    const std::string release = manifest::release_directory_path(id);
    if (auto made = open_release_directories(directories, id); !made) return failure(output, release, made.error());

    std::vector<std::uint8_t> buffer;
    for (Member& member : members) {
        const bool catalog = !member.boot_pack;
        const int target = catalog ? directories.release_catalogs.get() : directories.release.get();
        const std::string_view name = catalog ? std::string_view(member.staged_name) : BOOT_PACK_FILE;
        const std::string path = fmt::format("{}/{}", release, member.listing.path);
        if (auto placed = place(output, directories, member, target, name, buffer); !placed) {
            return failure(output, path, placed.error());
        }
        if (member.boot_pack) boot_pack.temporary_name = member.staged_directory == directories.root ? "" : member.staged_name;
    }
    return id;
}

}  // namespace pak::tools
