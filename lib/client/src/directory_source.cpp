// Every system call of the client that touches the file system lives here.

#include "client/directory_source.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <limits>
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

// openat2 relative to the store's descriptor; glibc 2.36 has no wrapper.
int open_beneath(int root, std::string_view path, std::uint64_t flags, std::uint64_t resolve) {
    const std::string terminated(path);
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = resolve | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        const long descriptor = ::syscall(SYS_openat2, root, terminated.c_str(), &how, sizeof how);
        if (descriptor >= 0 || errno != EINTR) return static_cast<int>(descriptor);
    }
}

FetchError fetch_error_of(int code) {
    switch (code) {
        case ENOENT:
        case ENOTDIR:
            return {FetchError::Kind::Missing, "missing"};
        case EXDEV:
            return {FetchError::Kind::Refused, "refused: a link on the way leads out of the directory"};
        case ELOOP:
            return {FetchError::Kind::Refused, "refused: a link on the way is not allowed here"};
        default:
            return {FetchError::Kind::Failed, os_error(code)};
    }
}

// Opens a directory of the store, following no link on the way; "" is the store itself.
std::expected<UniqueFd, int> open_directory_beneath(int root, std::string_view path) {
    const std::string_view name = path.empty() ? std::string_view(".") : path;
    const int descriptor = open_beneath(root, name, O_RDONLY | O_DIRECTORY, RESOLVE_NO_SYMLINKS);
    if (descriptor < 0) return std::unexpected(errno);
    return UniqueFd(descriptor);
}

// The parent directory and the last component of a path.
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

FetchResult read_whole(int descriptor, std::uint64_t size_limit) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0) return std::unexpected(FetchError{FetchError::Kind::Failed, os_error(errno)});
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(FetchError{FetchError::Kind::Refused, "refused: not a regular file"});
    }
    const auto length = static_cast<std::uint64_t>(status.st_size);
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

TreeEntry::Kind kind_of(int directory, const dirent& entry) {
    switch (entry.d_type) {
        case DT_REG:
            return TreeEntry::Kind::File;
        case DT_LNK:
            return TreeEntry::Kind::Link;
        case DT_DIR:
            return TreeEntry::Kind::Directory;
        case DT_UNKNOWN:
            break;
        default:
            return TreeEntry::Kind::Other;
    }
    struct stat status {};
    if (::fstatat(directory, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return TreeEntry::Kind::Other;
    if (S_ISREG(status.st_mode)) return TreeEntry::Kind::File;
    if (S_ISLNK(status.st_mode)) return TreeEntry::Kind::Link;
    if (S_ISDIR(status.st_mode)) return TreeEntry::Kind::Directory;
    return TreeEntry::Kind::Other;
}

std::string child_path(std::string_view directory, std::string_view name) {
    if (directory.empty()) return std::string(name);
    return fmt::format("{}/{}", directory, name);
}

// Lists the directory open at `descriptor` (which it takes over) into
// `entries`, descending into subdirectories without following links.
std::expected<void, std::string> walk_into(UniqueFd descriptor, const std::string& path, int depth,
                                           std::vector<TreeEntry>& entries) {
    if (depth > MAX_WALK_DEPTH) {
        return std::unexpected(fmt::format("{}: nested more than {} levels deep", path, MAX_WALK_DEPTH));
    }
    DIR* stream = ::fdopendir(descriptor.get());
    if (stream == nullptr) return std::unexpected(fmt::format("{}: {}", path, os_error(errno)));
    const int directory = descriptor.release();
    std::expected<void, std::string> result;
    std::vector<std::pair<std::string, TreeEntry::Kind>> children;
    errno = 0;
    while (const dirent* entry = ::readdir(stream)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") children.emplace_back(std::string(name), kind_of(directory, *entry));
        errno = 0;
    }
    if (errno != 0) result = std::unexpected(fmt::format("{}: {}", path, os_error(errno)));
    // By name, so that listings (and the reports made from them) do not depend on the file system's order.
    std::sort(children.begin(), children.end());
    for (const auto& [name, kind] : children) {
        if (kind != TreeEntry::Kind::Directory) entries.push_back({child_path(path, name), kind});
    }
    for (const auto& [name, kind] : children) {
        if (!result) break;
        if (kind != TreeEntry::Kind::Directory) continue;
        std::string child = child_path(path, name);
        const int opened = ::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (opened < 0) {
            result = std::unexpected(fmt::format("{}: {}", child, os_error(errno)));
            break;
        }
        result = walk_into(UniqueFd(opened), child, depth + 1, entries);
        if (result) entries.push_back({std::move(child), TreeEntry::Kind::Directory});
    }
    ::closedir(stream);
    return result;
}

// Removes a file, a link or (with `directory`) an empty directory, reaching
// its parent without following any link.
std::expected<void, std::string> unlink_beneath(int root, std::string_view path, bool directory) {
    const auto [parent, leaf] = split_last(path);
    auto opened = open_directory_beneath(root, parent);
    if (!opened) return std::unexpected(os_error(opened.error()));
    if (!directory) {
        auto removed = remove_file_at(opened->get(), leaf);
        if (!removed) return std::unexpected(removed.error().display());
        return {};
    }
    const std::string name(leaf);
    if (::unlinkat(opened->get(), name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace

DirectorySource::~DirectorySource() { ::close(descriptor_); }

std::expected<std::unique_ptr<DirectorySource>, std::string> DirectorySource::open(const std::string& path) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
        return std::unexpected(fmt::format("cannot open directory {}: {}", quote_path(path), os_error(errno)));
    }
    return std::unique_ptr<DirectorySource>(new DirectorySource(descriptor, path));
}

FetchResult DirectorySource::fetch(std::string_view path, std::uint64_t size_limit) {
    if (!is_safe_relative_path(path)) {
        return std::unexpected(FetchError{FetchError::Kind::Refused, "refused: not a plain relative path"});
    }
    // O_NONBLOCK: opening a named pipe planted in the store must not wait for a writer.
    const int descriptor = open_beneath(descriptor_, path, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0);
    if (descriptor < 0) return std::unexpected(fetch_error_of(errno));
    const UniqueFd file(descriptor);
    return read_whole(file.get(), size_limit);
}

void DirectorySource::fetch_many(std::span<const FetchRequest> requests, unsigned parallel,
                                 const FetchConsumer& consume) {
    for_each_index(requests.size(), parallel, [&](std::size_t index) {
        consume(index, fetch(requests[index].path, requests[index].size_limit));
    });
}

std::vector<std::expected<std::string, FetchError>> DirectorySource::read_links(std::string_view directory,
                                                                                std::span<const std::string> names) {
    std::vector<std::expected<std::string, FetchError>> targets;
    targets.reserve(names.size());
    auto opened = open_directory_beneath(descriptor_, directory);
    if (!opened) {
        const FetchError error = fetch_error_of(opened.error());
        targets.assign(names.size(), std::unexpected(error));
        return targets;
    }
    char buffer[LINK_TARGET_LIMIT];
    for (const std::string& name : names) {
        const ssize_t length = ::readlinkat(opened->get(), name.c_str(), buffer, sizeof buffer);
        if (length >= 0) {
            targets.emplace_back(std::string(buffer, static_cast<std::size_t>(length)));
        } else if (errno == EINVAL) {
            targets.emplace_back(std::unexpected(FetchError{FetchError::Kind::Failed, "not a link"}));
        } else {
            targets.emplace_back(std::unexpected(fetch_error_of(errno)));
        }
    }
    return targets;
}

std::expected<std::vector<TreeEntry>, std::string> DirectorySource::walk(std::string_view directory) {
    std::vector<TreeEntry> entries;
    auto opened = open_directory_beneath(descriptor_, directory);
    if (!opened) {
        if (opened.error() == ENOENT || opened.error() == ENOTDIR) return entries;
        return std::unexpected(fmt::format("{}: {}", directory, fetch_error_of(opened.error()).message));
    }
    if (auto listed = walk_into(std::move(*opened), std::string(directory), 0, entries); !listed) {
        return std::unexpected(listed.error());
    }
    entries.push_back({std::string(directory), TreeEntry::Kind::Directory});
    return entries;
}

std::expected<std::int64_t, std::string> DirectorySource::modified_time(std::string_view path) {
    if (!is_safe_relative_path(path)) return std::unexpected(std::string("not a plain relative path"));
    const auto [parent, leaf] = split_last(path);
    auto opened = open_directory_beneath(descriptor_, parent);
    if (!opened) return std::unexpected(fetch_error_of(opened.error()).message);
    const std::string name(leaf);
    struct stat status {};
    if (::fstatat(opened->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(os_error(errno));
    return static_cast<std::int64_t>(status.st_mtim.tv_sec);
}

std::expected<void, std::string> DirectorySource::remove_file(std::string_view path) {
    return unlink_beneath(descriptor_, path, false);
}

std::expected<void, std::string> DirectorySource::remove_directory(std::string_view path) {
    return unlink_beneath(descriptor_, path, true);
}

std::expected<void, std::string> DirectorySource::replace_file(std::string_view path,
                                                               std::span<const std::uint8_t> bytes) {
    if (!is_safe_relative_path(path)) return std::unexpected(std::string("refused: not a plain relative path"));
    const auto [parent, leaf] = split_last(path);
    auto directory = open_directory_beneath(descriptor_, parent);
    if (!directory) return std::unexpected(os_error(directory.error()));
    auto temporary = make_directory_beneath(descriptor_, manifest::TEMPORARY_DIRECTORY);
    if (!temporary) return std::unexpected(temporary.error().display());
    // The process id keeps two writers' names apart; the lock keeps them from one store.
    const std::string temporary_name = fmt::format("{}.{}", leaf, ::getpid());
    auto replaced = replace_file_at(temporary->fd.get(), temporary_name, directory->get(), leaf, bytes);
    if (temporary->created) {
        const std::string name(manifest::TEMPORARY_DIRECTORY);
        ::unlinkat(descriptor_, name.c_str(), AT_REMOVEDIR);
    }
    if (!replaced) return std::unexpected(replaced.error().display());
    return {};
}

}  // namespace pak::client
