#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/io_error.hpp"

namespace pak {

using IoResult = std::expected<void, IoError>;

// An owned file descriptor, closed when the value goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = other.release();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now, ignoring what close() says.
    void reset();
    // Closes now and reports what close() said; the descriptor is gone either way.
    IoResult close();

private:
    int fd_ = -1;
};

// How a file is created for writing (permission bits 0o666 before the umask).
enum class CreateMode {
    Truncate,   // create, or truncate what stands at the name
    Exclusive,  // create; fail with EEXIST when anything stands at the name
};

// Opens a file read-only.
std::expected<UniqueFd, IoError> open_read(const std::filesystem::path& path);

// Creates a file for writing.
std::expected<UniqueFd, IoError> create_file(const std::filesystem::path& path,
                                             CreateMode mode = CreateMode::Truncate);

// Creates the file `name` inside the open directory `directory_fd`: one
// openat instead of a walk of the whole path, for loops that write many
// files into few directories.
std::expected<UniqueFd, IoError> create_file_at(int directory_fd, std::string_view name,
                                                CreateMode mode = CreateMode::Truncate);

// Writes all of `bytes` at the current position, retrying interrupted and
// partial writes; a write that accepts nothing fails with "failed to write
// whole buffer".
IoResult write_all(int fd, std::span<const std::uint8_t> bytes);
IoResult write_all(int fd, std::string_view text);

// The same at `offset`, without moving the file position.
IoResult write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset);

// Fills the whole buffer from `offset`, retrying interrupted reads; the end
// of the file first is IoError::unexpected_eof(). An empty buffer reads nothing.
IoResult read_exact_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset);

// The length of the open file in bytes.
std::expected<std::uint64_t, IoError> file_length(int fd);

// Everything from the current position of an open file to its end.
std::expected<std::vector<std::uint8_t>, IoError> read_all(int fd);

// A whole file.
std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path);

// Creates `path` and writes `bytes` as its whole content.
IoResult write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                    CreateMode mode = CreateMode::Truncate);
IoResult write_file(const std::filesystem::path& path, std::string_view text,
                    CreateMode mode = CreateMode::Truncate);

// Creates `name` inside `directory_fd` and writes `bytes` as its whole content.
IoResult write_file_at(int directory_fd, std::string_view name, std::span<const std::uint8_t> bytes,
                       CreateMode mode = CreateMode::Truncate);

// Renames `from_name` in `from_directory_fd` over `to_name` in
// `to_directory_fd`. Within one file system the switch is atomic: a reader
// of the final name sees the old file or the new one, never a part. A link
// standing at the final name is replaced, not followed.
IoResult rename_at(int from_directory_fd, std::string_view from_name, int to_directory_fd,
                   std::string_view to_name);

// Swaps the two entries in one step (renameat2 with RENAME_EXCHANGE): a
// reader of either name sees one of the two, never a gap. Both must exist;
// a file system without the call fails with EINVAL.
IoResult exchange_at(int first_directory_fd, std::string_view first_name, int second_directory_fd,
                     std::string_view second_name);

// Writes everything the file system holding `fd` has cached to its device.
IoResult sync_file_system(int fd);

// Writes `bytes` under `temporary_name` in `temporary_directory_fd` (created
// or truncated) and renames it over `name` in `directory_fd` once complete.
// On failure the temporary file is removed and the final name is untouched.
IoResult replace_file_at(int temporary_directory_fd, std::string_view temporary_name, int directory_fd,
                         std::string_view name, std::span<const std::uint8_t> bytes);

// Removes the non-directory entry `name` of `directory_fd`.
IoResult remove_file_at(int directory_fd, std::string_view name);

// Creates a directory and every missing parent (0o777 before the umask); an
// existing directory is fine. Errors are the operating system's, as met.
// Call it qualified (pak::create_directories): for a path argument,
// argument-dependent lookup also finds std::filesystem::create_directories.
IoResult create_directories(const std::filesystem::path& path);

// Creates the directory `name` inside `directory_fd` (0o777 before the
// umask); an existing directory is fine, anything else at the name is EEXIST.
IoResult make_directory_at(int directory_fd, std::string_view name);

// Opens a directory as a handle for creating entries relative to it
// (openat, mkdirat, symlinkat, renameat, unlinkat); it needs no read
// permission. `readable` opens it for listing and walking as well.
std::expected<UniqueFd, IoError> open_directory(const std::filesystem::path& path, bool readable = false);

// The same for the directory `name` inside `directory_fd`.
std::expected<UniqueFd, IoError> open_directory_at(int directory_fd, std::string_view name);

// Opens the directory `name` below `directory_fd` without following any
// link on the way, the last component included (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS): a link planted in a tree this
// program writes fails with ELOOP instead of leading elsewhere. `readable`
// opens it for listing; otherwise it is a handle for the *at calls only.
std::expected<UniqueFd, IoError> open_directory_beneath(int directory_fd, std::string_view name,
                                                        bool readable = false);

// Opens the file at the relative `path` below `directory_fd` for reading,
// never leaving the tree (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS): a link that stays inside is followed, one that
// leads out fails with EXDEV. Non-blocking, so that a named pipe planted in
// the tree does not wait for a writer.
std::expected<UniqueFd, IoError> open_file_beneath(int directory_fd, std::string_view path);

// A directory below `directory_fd`, made when missing, opened as above.
struct MadeDirectory {
    UniqueFd fd;
    bool created = false;  // empty: made by this call
};
// Anything but a directory at the name (a file, a link) fails with EEXIST,
// as mkdir would.
std::expected<MadeDirectory, IoError> make_directory_beneath(int directory_fd, std::string_view name);

// The same for a relative path of several components ("shards/eor-portal"),
// each made when missing, as mkdir -p would: a file in the way of a middle
// component fails with ENOTDIR, of the last one with EEXIST.
std::expected<MadeDirectory, IoError> make_directories_beneath(int directory_fd, std::string_view relative);

// Opens the directory at `path` (following links, as a command-line path
// may be one) and takes an exclusive advisory lock on it, without waiting:
// EWOULDBLOCK when another open of it holds the lock. The lock lasts as
// long as the descriptor, which also serves for the *at calls.
std::expected<UniqueFd, IoError> lock_directory(const std::filesystem::path& path);

// Whether some process holds a lock_directory lock on the directory at
// `path`, read from the kernel's lock table without taking one.
std::expected<bool, IoError> directory_locked(const std::filesystem::path& path);

// What stands at `name` in `directory_fd`, a link taken as itself.
struct EntryStatus {
    enum class Kind { Missing, Regular, Directory, Link, Other };
    Kind kind = Kind::Missing;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // seconds since the epoch
};
std::expected<EntryStatus, IoError> status_at(int directory_fd, std::string_view name);

// The same for an open file.
std::expected<EntryStatus, IoError> status_of(int fd);

// How the entry `name` compares with `bytes`: one open, then the length,
// then the bytes only when the length matches. A link is never followed
// (it is Different); a directory is reported as such.
enum class Comparison { Missing, Same, Different, Directory };
std::expected<Comparison, IoError> compare_file_at(int directory_fd, std::string_view name,
                                                   std::span<const std::uint8_t> bytes);

// A regular file of a directory, opened for reading, and its length.
struct OpenedFile {
    UniqueFd fd;
    std::uint64_t length = 0;
};
// Opens the regular file `name` of `directory_fd` for reading: a link is
// not followed (ELOOP), a directory is EISDIR, anything else not a regular
// file is an error; the access time is left alone where the process may.
std::expected<OpenedFile, IoError> open_regular_file_at(int directory_fd, std::string_view name);

// The whole of the regular file `name` in `directory_fd`, which must hold
// exactly `length` bytes: a link is not followed (ELOOP), a directory is
// EISDIR, and anything else that is not a regular file of that length is an
// IoError::other naming what it found. For files another program may change.
std::expected<std::vector<std::uint8_t>, IoError> read_file_of_length_at(int directory_fd, std::string_view name,
                                                                         std::uint64_t length);

// True when `name` is a symbolic link whose stored target is exactly
// `target`; false for any other link or for a non-link. A missing name is ENOENT.
std::expected<bool, IoError> link_reads_at(int directory_fd, std::string_view name, std::string_view target);

// The target stored in the symbolic link `name` of `directory_fd`, cut
// after `limit` bytes; EINVAL when `name` is no link.
std::expected<std::string, IoError> read_link_at(int directory_fd, std::string_view name, std::size_t limit);

// Creates the symbolic link `name` in `directory_fd` holding `target`.
IoResult make_link_at(std::string_view target, int directory_fd, std::string_view name);

// Removes everything inside the directory `directory_fd` (opened readable),
// links as themselves, sub-directories down to a bounded depth.
IoResult remove_directory_contents(int directory_fd);

// The entries of the directory `directory_fd` (opened readable), links as
// themselves, in directory order; more than `limit` of them fails with EFBIG.
struct DirectoryEntry {
    std::string name;
    EntryStatus::Kind kind;
};
std::expected<std::vector<DirectoryEntry>, IoError> list_directory_at(int directory_fd, std::size_t limit);

// Calls `visit` with every entry of the directory `directory_fd` (opened
// readable) but "." and "..", in directory order, on a listing of its own:
// its name, and its kind where the listing tells it (none where the file
// system does not say; status_at does). Nothing is looked up, so a
// directory of a million files costs its listing alone.
using ListedEntryVisitor = std::function<void(std::string_view name, std::optional<EntryStatus::Kind> kind)>;
IoResult visit_directory_at(int directory_fd, const ListedEntryVisitor& visit);

// Every entry below the directory `directory_fd` (opened readable), links
// as themselves and never followed, each named by its path below the
// directory put after `prefix` and a "/" (nothing before it when `prefix`
// is empty). A directory's entries come by name, those that are not
// directories first; each sub-directory's own entries come before the
// sub-directory itself, so that removing them in order empties it. A
// directory more than `max_depth` levels down fails, as does any listing
// or opening; the error names the path where it was met.
struct WalkError {
    std::string path;
    IoError error;
};
std::expected<std::vector<DirectoryEntry>, WalkError> walk_directory_at(int directory_fd, std::string_view prefix,
                                                                      int max_depth);

// Gives the entry `from_name` a second name (linkat; a link is linked as itself).
IoResult link_at(int from_directory_fd, std::string_view from_name, int to_directory_fd, std::string_view to_name);

// Removes the empty directory `name` of `directory_fd`.
IoResult remove_directory_at(int directory_fd, std::string_view name);

// The size of a memory page (4096 where the system does not say).
std::size_t page_size();

}  // namespace pak
