// The client's file system access, all of it through common/file_io.

#include "client/directory_source.hpp"

#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <utility>

#include "common/file_io.hpp"
#include "common/io_error.hpp"
#include "common/parallel.hpp"
#include "common/quoted.hpp"
#include "manifest/layout.hpp"

namespace pak::client {
namespace {

// Directories of a baked store are two levels deep; anything far deeper is
// not one of ours and is not worth a deeper recursion.
constexpr int MAX_WALK_DEPTH = 16;
// Longer link targets than this are reported as wrong without being read whole.
constexpr std::size_t LINK_TARGET_LIMIT = 4096;

std::string os_error(int code) { return IoError::from_errno(code).display(); }

// Sorts system errors by what they mean for a fetch: nothing at that path is Missing, a link that
// may not be followed is Refused, and the rest is Failed with the system's own text. Callers can
// thus tell an absent file from one that could not be read.
FetchError fetch_error_of(const IoError& error) {
    if (error.is_os(ENOENT) || error.is_os(ENOTDIR)) return {FetchError::Kind::Missing, "missing"};
    if (error.is_os(EXDEV)) return {FetchError::Kind::Refused, "refused: a link on the way leads out of the directory"};
    if (error.is_os(ELOOP)) return {FetchError::Kind::Refused, "refused: a link on the way is not allowed here"};
    return {FetchError::Kind::Failed, error.display()};
}

// Opens a directory of the store, following no link on the way; "" is the store itself.
std::expected<UniqueFd, IoError> open_store_directory(int root, std::string_view path) {
    // A top-level name has an empty parent, and an empty path opens nothing, so it is replaced by
    // "." to mean the root itself.
    return open_directory_beneath(root, path.empty() ? std::string_view(".") : path, true);
}

// The parent directory and the last component of a path.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    // "shards/x.bin" gives "shards" and "x.bin"; "x.bin" gives an empty parent and "x.bin". Both
    // views point into the caller's path and must not outlive it.
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// Kind and size are taken from the open descriptor, not from the path, so they belong to the very
// file that is read, even if the name is replaced meanwhile.
FetchResult read_whole(int descriptor, std::uint64_t size_limit) {
    const auto status = status_of(descriptor);
    if (!status) return std::unexpected(FetchError{FetchError::Kind::Failed, status.error().display()});
    if (status->kind != EntryStatus::Kind::Regular) {
        return std::unexpected(FetchError{FetchError::Kind::Refused, "refused: not a regular file"});
    }
    const std::uint64_t length = status->size;
    // Compared before the buffer is allocated, so an oversized file costs no memory. A file of
    // exactly size_limit bytes passes.
    if (length > size_limit) {
        return std::unexpected(FetchError{FetchError::Kind::TooLarge,
                                          fmt::format("{} bytes, more than the {} expected", length, size_limit)});
    }
    // The length comes from the file system, and the limit bounds it.
    Bytes bytes(static_cast<std::size_t>(length));
    if (auto read = read_exact_at(descriptor, bytes, 0); !read) {
        return std::unexpected(FetchError{FetchError::Kind::Failed, read.error().display()});
    }
    return bytes;
}

TreeEntry::Kind tree_kind(EntryStatus::Kind kind) {
    switch (kind) {
        case EntryStatus::Kind::Regular:
            return TreeEntry::Kind::File;
        case EntryStatus::Kind::Link:
            return TreeEntry::Kind::Link;
        case EntryStatus::Kind::Directory:
            return TreeEntry::Kind::Directory;
        // Whatever is not a file, a link or a directory, such as a socket or a device, is still
        // listed, as Other.
        default:
            return TreeEntry::Kind::Other;
    }
}

// Removes a file, a link or (with `directory`) an empty directory, reaching
// its parent without following any link.
std::expected<void, ClientError> unlink_beneath(int root, std::string_view path, bool directory) {
    const auto failure = [&](const IoError& error) {
        return std::unexpected(ClientError::at(ClientError::Kind::Io, std::string(path), error.display()));
    };
    // Only the parent is opened and the leaf is named relative to it, so a link is removed as
    // itself and its target stays.
    const auto [parent, leaf] = split_last(path);
    auto opened = open_store_directory(root, parent);
    if (!opened) return failure(opened.error());
    auto removed = directory ? remove_directory_at(opened->get(), leaf) : remove_file_at(opened->get(), leaf);
    if (!removed) return failure(removed.error());
    return {};
}

}  // namespace

// The object owns the descriptor that open released into it; the methods here resolve their paths
// against it, so it must stay open as long as any of them runs.
DirectorySource::~DirectorySource() { ::close(descriptor_); }

std::expected<std::unique_ptr<DirectorySource>, ClientError> DirectorySource::open(const std::string& path) {
    auto opened = open_directory(path, true);
    if (!opened) {
        return std::unexpected(ClientError::of(
            ClientError::Kind::Io, fmt::format("cannot open directory {}: {}", quote_path(path), opened.error().display())));
    }
    return std::unique_ptr<DirectorySource>(new DirectorySource(opened->release(), path));
}

FetchResult DirectorySource::fetch(std::string_view path, std::uint64_t size_limit) {
    // Decided before the file system is touched, so an absolute path or one with ".." gets this
    // message and not a system error.
    if (!is_safe_relative_path(path)) {
        return std::unexpected(FetchError{FetchError::Kind::Refused, "refused: not a plain relative path"});
    }
    auto file = open_file_beneath(descriptor_, path);
    if (!file) return std::unexpected(fetch_error_of(file.error()));
    return read_whole(file->get(), size_limit);
}

void DirectorySource::fetch_many(std::span<const FetchRequest> requests, unsigned parallel,
                                 const FetchConsumer& consume) {
    // The calls may run at the same time without a lock, since each uses its own request and fetch
    // only reads the shared descriptor. Any state behind `consume` must be guarded by the caller.
    for_each_index(requests.size(), parallel, [&](std::size_t index) {
        consume(index, fetch(requests[index].path, requests[index].size_limit));
    });
}

// The results match the names one to one, with targets[i] belonging to names[i]. That holds even
// when the directory cannot be opened: each name then gets the same error, so a caller may index
// the result without checking its length.
std::vector<std::expected<std::string, FetchError>> DirectorySource::read_links(std::string_view directory,
                                                                                std::span<const std::string> names) {
    std::vector<std::expected<std::string, FetchError>> targets;
    targets.reserve(names.size());
    auto opened = open_store_directory(descriptor_, directory);
    if (!opened) {
        const FetchError error = fetch_error_of(opened.error());
        targets.assign(names.size(), std::unexpected(error));
        return targets;
    }
    for (const std::string& name : names) {
        auto target = read_link_at(opened->get(), name, LINK_TARGET_LIMIT);
        if (target) {
            targets.emplace_back(std::move(*target));
        } else if (target.error().is_os(EINVAL)) {
            // Reading a link fails with EINVAL when the name exists but is no link; the general
            // mapping would show only the system's vague text for it.
            targets.emplace_back(std::unexpected(FetchError{FetchError::Kind::Failed, "not a link"}));
        } else {
            targets.emplace_back(std::unexpected(fetch_error_of(target.error())));
        }
    }
    return targets;
}

// Lists the contents of `directory` and the directory itself. One that does not exist gives an
// empty list and not an error, so a caller need not test for it first.
std::expected<std::vector<TreeEntry>, ClientError> DirectorySource::walk(std::string_view directory) {
    std::vector<TreeEntry> entries;
    auto opened = open_store_directory(descriptor_, directory);
    if (!opened) {
        if (opened.error().is_os(ENOENT) || opened.error().is_os(ENOTDIR)) return entries;
        return std::unexpected(
            ClientError::at(ClientError::Kind::Io, std::string(directory), fetch_error_of(opened.error()).message));
    }
    auto walked = walk_directory_at(opened->get(), directory, MAX_WALK_DEPTH);
    if (!walked) {
        // Spelled out: the path of a walk is never empty, but the line keeps its form if it were.
        return std::unexpected(ClientError::of(ClientError::Kind::Io, fmt::format("{}: {}", walked.error().path,
                                                                                 walked.error().error.display())));
    }
    entries.reserve(walked->size() + 1);
    for (DirectoryEntry& entry : *walked) entries.push_back({std::move(entry.name), tree_kind(entry.kind)});
    // The starting directory is not part of what the walk returned, so it is added last; the + 1
    // in the reserve above is its place.
    entries.push_back({std::string(directory), TreeEntry::Kind::Directory});
    return entries;
}

std::expected<std::int64_t, ClientError> DirectorySource::modified_time(std::string_view path) {
    const auto failure = [&](std::string message) {
        return std::unexpected(ClientError::at(ClientError::Kind::Io, std::string(path), std::move(message)));
    };
    if (!is_safe_relative_path(path)) return failure("not a plain relative path");
    const auto [parent, leaf] = split_last(path);
    auto opened = open_store_directory(descriptor_, parent);
    if (!opened) return failure(fetch_error_of(opened.error()).message);
    auto status = status_at(opened->get(), leaf);
    if (!status) return failure(status.error().display());
    // A missing leaf arrives as a status kind and not as an error, so it is turned into the usual
    // ENOENT text here.
    if (status->kind == EntryStatus::Kind::Missing) return failure(os_error(ENOENT));
    return status->modified;
}

std::expected<void, ClientError> DirectorySource::remove_file(std::string_view path) {
    return unlink_beneath(descriptor_, path, false);
}

std::expected<void, ClientError> DirectorySource::make_directories(std::string_view path) {
    if (!is_safe_relative_path(path)) {
        return std::unexpected(ClientError::at(ClientError::Kind::Refused, std::string(path), "refused: not a plain relative path"));
    }
    auto made = make_directories_beneath(descriptor_, path);
    if (!made) return std::unexpected(ClientError::at(ClientError::Kind::Io, std::string(path), made.error().display()));
    return {};
}

std::expected<void, ClientError> DirectorySource::remove_directory(std::string_view path) {
    return unlink_beneath(descriptor_, path, true);
}

std::expected<void, ClientError> DirectorySource::replace_file(std::string_view path,
                                                               std::span<const std::uint8_t> bytes) {
    const auto failure = [&](ClientError::Kind kind, std::string message) {
        return std::unexpected(ClientError::at(kind, std::string(path), std::move(message)));
    };
    if (!is_safe_relative_path(path)) return failure(ClientError::Kind::Refused, "refused: not a plain relative path");
    const auto [parent, leaf] = split_last(path);
    auto directory = open_store_directory(descriptor_, parent);
    if (!directory) return failure(ClientError::Kind::Io, directory.error().display());
    auto temporary = make_directory_beneath(descriptor_, manifest::TEMPORARY_DIRECTORY);
    if (!temporary) return failure(ClientError::Kind::Io, temporary.error().display());
    // The process id keeps two writers' names apart; the lock keeps them from one store.
    // The "replacing." stem keeps a file left by a killed run from passing for
    // one the bake stages (manifest.json.<pid>), which verify reads as a bake
    // stopped inside its switch: this one rename leaves no mixed release.
    const std::string temporary_name = fmt::format("replacing.{}.{}", leaf, ::getpid());
    auto replaced = replace_file_at(temporary->fd.get(), temporary_name, directory->get(), leaf, bytes);
    if (temporary->created) (void)remove_directory_at(descriptor_, manifest::TEMPORARY_DIRECTORY);
    if (!replaced) return failure(ClientError::Kind::Io, replaced.error().display());
    return {};
}

}  // namespace pak::client
