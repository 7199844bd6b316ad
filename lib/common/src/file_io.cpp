#include "common/file_io.hpp"

#include <dirent.h>
#include <stdio.h>  // renameat2
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/try.hpp"

namespace pak {
namespace {

// A name copied to the stack with its terminator, for the *at calls: entry
// names are short, and a heap string per file would cost more than the call.
class TerminatedName {
public:
    // NAME_MAX is 255 on Linux, so a name of 255 bytes fits with its terminator and one of 256
    // does not. When it does not fit the buffer stays uninitialised, so fits() has to be asked
    // before c_str() is used.
    explicit TerminatedName(std::string_view name) : fits_(name.size() < buffer_.size()) {
        if (!fits_) return;
        name.copy(buffer_.data(), name.size());
        buffer_[name.size()] = '\0';
    }
    bool fits() const { return fits_; }
    const char* c_str() const { return buffer_.data(); }

private:
    std::array<char, NAME_MAX + 1> buffer_;
    bool fits_;
};

// Reads errno as it stands, so it must follow the failed call with nothing in between that could
// change errno. In a return statement it runs before the destructors of locals, so a descriptor
// closed on the way out does not disturb it.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }
std::unexpected<IoError> name_too_long() { return std::unexpected(IoError::from_errno(ENAMETOOLONG)); }

// Exclusive fails with EEXIST when something stands at the name, even a dangling link; the other
// mode empties an existing file and keeps its inode.
int creation_flags(CreateMode mode) {
    const int base = O_WRONLY | O_CREAT | O_CLOEXEC;
    return mode == CreateMode::Exclusive ? base | O_EXCL : base | O_TRUNC;
}

// Follows links, so a link to a directory counts as a directory.
bool is_existing_directory(const std::filesystem::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir that accepts a directory already standing there.
IoResult make_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    // Saved first, because the stat inside is_existing_directory may overwrite errno.
    const int error = errno;
    if (error == EEXIST && is_existing_directory(path)) return {};
    return std::unexpected(IoError::from_errno(error));
}

// Takes the result of an open, so that callers can pass a failed one straight through. The close
// is made explicitly because some file systems report a failed write only then; a destructor would
// lose that error.
IoResult write_then_close(std::expected<UniqueFd, IoError> file, std::span<const std::uint8_t> bytes) {
    if (!file) return std::unexpected(file.error());
    PAK_TRY(write_all(file->get(), bytes));
    return file->close();
}

}  // namespace

// Drops any error from close(); code that has to know whether its writes succeeded calls close()
// instead. A negative number stands for no descriptor.
void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

IoResult UniqueFd::close() {
    // The object gives up the number before the close, so that a later reset cannot close it a
    // second time, when it may already belong to another file.
    const int fd = release();
    // On Linux the descriptor is released even when close() is interrupted,
    // so EINTR is no failure and must not be retried.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
}

std::expected<UniqueFd, IoError> open_read(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> create_file(const std::filesystem::path& path, CreateMode mode) {
    const int fd = ::open(path.c_str(), creation_flags(mode), 0666);
    if (fd < 0) return last_error();
    return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> create_file_at(int directory_fd, std::string_view name, CreateMode mode) {
    const TerminatedName terminated(name);
    if (!terminated.fits()) return name_too_long();
    const int fd = ::openat(directory_fd, terminated.c_str(), creation_flags(mode), 0666);
    if (fd < 0) return last_error();
    return UniqueFd(fd);
}

// write may take fewer bytes than asked, so the span is cut from the front until nothing is left.
// On failure the bytes already written stay in the file. An empty span succeeds without a call.
IoResult write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // Without this a write that makes no progress would loop forever.
        if (written == 0) return std::unexpected(IoError::write_zero());
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

// Like write_all, but at a given offset: pwrite leaves the descriptor's own position alone, so
// `offset` has to move on together with the span.
IoResult write_all_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (written == 0) return std::unexpected(IoError::write_zero());
        bytes = bytes.subspan(static_cast<std::size_t>(written));
        offset += static_cast<std::uint64_t>(written);
    }
    return {};
}

// Fills the whole buffer or fails: a file that ends early is UnexpectedEof, and the buffer may
// then be partly written. An empty buffer succeeds without touching the descriptor.
IoResult read_exact_at(int fd, std::span<std::uint8_t> buffer, std::uint64_t offset) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        // The first test catches a sum that wraps around 64 bits, the second one that does not fit
        // the signed off_t. No file reaches that far, hence the end-of-file error: an offset of
        // 2^63 fails here without a pread.
        if (offset + filled < offset || offset + filled > static_cast<std::uint64_t>(INT64_MAX)) {
            return std::unexpected(IoError::unexpected_eof());
        }
        const ssize_t count =
            ::pread(fd, buffer.data() + filled, buffer.size() - filled, static_cast<off_t>(offset + filled));
        if (count < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (count == 0) return std::unexpected(IoError::unexpected_eof());
        filled += static_cast<std::size_t>(count);
    }
    return {};
}

std::expected<std::uint64_t, IoError> file_length(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return last_error();
    return static_cast<std::uint64_t>(status.st_size);
}

// Reads from the descriptor's current position and moves it, unlike read_exact_at.
std::expected<std::vector<std::uint8_t>, IoError> read_all(int fd) {
    auto length = file_length(fd);
    if (!length) return std::unexpected(length.error());
    // The length is a first guess; reading goes on to the end of the file
    // whatever it says.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(*length, SIZE_MAX - 1)) + 1);
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) bytes.resize(2 * bytes.size());
        const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    // Cuts off the unused tail, which is at least one byte here because the last read had room and
    // returned nothing.
    bytes.resize(filled);
    return bytes;
}

std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path) {
    auto file = open_read(path);
    if (!file) return std::unexpected(file.error());
    return read_all(file->get());
}

IoResult write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, CreateMode mode) {
    return write_then_close(create_file(path, mode), bytes);
}

IoResult write_all(int fd, std::string_view text) {
    return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

IoResult write_file(const std::filesystem::path& path, std::string_view text, CreateMode mode) {
    return write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), mode);
}

IoResult write_file_at(int directory_fd, std::string_view name, std::span<const std::uint8_t> bytes,
                       CreateMode mode) {
    return write_then_close(create_file_at(directory_fd, name, mode), bytes);
}

// An existing entry at the new name is replaced in one step. Both directories must be on the same
// file system, or the call fails with EXDEV.
IoResult rename_at(int from_directory_fd, std::string_view from_name, int to_directory_fd,
                   std::string_view to_name) {
    const TerminatedName from(from_name);
    const TerminatedName to(to_name);
    if (!from.fits() || !to.fits()) return name_too_long();
    if (::renameat(from_directory_fd, from.c_str(), to_directory_fd, to.c_str()) != 0) return last_error();
    return {};
}

// Swaps two entries in one step, so that neither name is absent in between. Both must exist, and
// the file system has to support RENAME_EXCHANGE.
IoResult exchange_at(int first_directory_fd, std::string_view first_name, int second_directory_fd,
                     std::string_view second_name) {
    const TerminatedName first(first_name);
    const TerminatedName second(second_name);
    if (!first.fits() || !second.fits()) return name_too_long();
    if (::renameat2(first_directory_fd, first.c_str(), second_directory_fd, second.c_str(), RENAME_EXCHANGE) != 0) {
        return last_error();
    }
    return {};
}

// Flushes the whole file system that holds `fd`, not just that file. A descriptor opened with
// O_PATH, such as open_directory gives when not readable, is refused with EBADF.
IoResult sync_file_system(int fd) {
    if (::syncfs(fd) != 0) return last_error();
    return {};
}

// The bytes are written and closed under the temporary name before the rename, so a reader of
// `name` finds the old content or the complete new one. The two directories must share a file
// system.
IoResult replace_file_at(int temporary_directory_fd, std::string_view temporary_name, int directory_fd,
                         std::string_view name, std::span<const std::uint8_t> bytes) {
    auto finished = write_file_at(temporary_directory_fd, temporary_name, bytes);
    if (finished) finished = rename_at(temporary_directory_fd, temporary_name, directory_fd, name);
    // Runs after a failure at whichever step, even the creation, so the temporary name must be the
    // caller's own. The result of the removal is dropped in favour of the error that led here.
    if (!finished) (void)remove_file_at(temporary_directory_fd, temporary_name);
    return finished;
}

// Removes a link itself, not what it points to; a directory is refused.
IoResult remove_file_at(int directory_fd, std::string_view name) {
    const TerminatedName terminated(name);
    if (!terminated.fits()) return name_too_long();
    if (::unlinkat(directory_fd, terminated.c_str(), 0) != 0) return last_error();
    return {};
}

IoResult create_directories(const std::filesystem::path& path) {
    // Climb until a mkdir succeeds or meets an existing directory, then come
    // back down creating what was missing.
    std::vector<std::filesystem::path> missing;
    // With only `a` present, `a/b/c` first fails with ENOENT and is put on the list, then `a/b` is
    // made and the climb ends; the way down makes `a/b/c`. In the usual case of one missing level
    // a single mkdir is enough.
    std::filesystem::path current = path;
    while (true) {
        if (::mkdir(current.c_str(), 0777) == 0) break;
        const int error = errno;
        if (error == EEXIST && is_existing_directory(current)) break;
        std::filesystem::path parent = current.parent_path();
        // Only ENOENT means that a parent is missing; climbing cannot help with other errors. An
        // empty or unchanged parent is the top of the path, where the climb would otherwise go on
        // without end.
        if (error != ENOENT || parent.empty() || parent == current) {
            return std::unexpected(IoError::from_errno(error));
        }
        missing.push_back(std::move(current));
        current = std::move(parent);
    }
    // The list runs from deepest to shallowest, so it is walked backwards. make_directory accepts
    // a directory that another process made meanwhile, and one named twice because of a trailing
    // slash.
    for (auto directory = missing.rbegin(); directory != missing.rend(); ++directory) {
        PAK_TRY(make_directory(*directory));
    }
    return {};
}

// The status call follows links, so a link to a directory at the name is accepted.
// make_directory_beneath refuses one.
IoResult make_directory_at(int directory_fd, std::string_view name) {
    const TerminatedName terminated(name);
    if (!terminated.fits()) return name_too_long();
    if (::mkdirat(directory_fd, terminated.c_str(), 0777) == 0) return {};
    const int error = errno;
    struct stat status;
    if (error == EEXIST && ::fstatat(directory_fd, terminated.c_str(), &status, 0) == 0 && S_ISDIR(status.st_mode)) {
        return {};
    }
    return std::unexpected(IoError::from_errno(error));
}

// Without `readable` the descriptor is an O_PATH one: good as the base of *at calls and needing no
// read permission on the directory, but not for reading, locking or syncing through it.
std::expected<UniqueFd, IoError> open_directory(const std::filesystem::path& path, bool readable) {
    const int fd = ::open(path.c_str(), (readable ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return UniqueFd(fd);
}

// Follows a link at the name; open_directory_beneath is the variant that does not.
std::expected<UniqueFd, IoError> open_directory_at(int directory_fd, std::string_view name) {
    const TerminatedName terminated(name);
    if (!terminated.fits()) return name_too_long();
    const int fd = ::openat(directory_fd, terminated.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    return UniqueFd(fd);
}

namespace {

std::expected<UniqueFd, IoError> openat2_retrying(int directory_fd, const char* name, const open_how& how) {
    while (true) {
        const long fd = ::syscall(SYS_openat2, directory_fd, name, &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        // openat2 asks for a retry when a rename elsewhere raced the lookup.
        if (errno != EAGAIN && errno != EINTR) return last_error();
    }
}

// Fails with ELOOP when any part of the name is a link, and with EXDEV when `..` or an absolute
// path would leave the directory. The zeroed open_how matters: openat2 rejects a mode that is set
// without a creating flag.
std::expected<UniqueFd, IoError> open_beneath(int directory_fd, const char* name, bool readable) {
    open_how how{};
    how.flags = O_DIRECTORY | O_CLOEXEC | (readable ? O_RDONLY : O_PATH);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return openat2_retrying(directory_fd, name, how);
}

// How deep remove_directory_contents goes: a bound on the recursion, for a
// tree this program never makes deeper than one level.
constexpr int REMOVAL_DEPTH = 16;

// A listing of the open directory on a descriptor of its own, which
// fdopendir takes over; closedir when done.
std::expected<DIR*, IoError> open_listing(int directory_fd) {
    // Opening `.` instead of duplicating the descriptor gives a read position of its own, starting
    // at the first entry, and also works when `directory_fd` is an O_PATH descriptor.
    const int listing_fd = ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return last_error();
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        const int error = errno;
        ::close(listing_fd);
        return std::unexpected(IoError::from_errno(error));
    }
    return listing;
}

// Empties the directory but leaves it standing. The first failure ends the work, with the entries
// removed so far gone. The top is depth 0, so directories 16 levels below it are still emptied and
// one at 17 fails with ELOOP.
IoResult remove_contents(int directory_fd, int depth) {
    if (depth > REMOVAL_DEPTH) return std::unexpected(IoError::from_errno(ELOOP));
    PAK_TRY_ASSIGN(DIR* listing, open_listing(directory_fd));
    IoResult result;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        // Unlinking comes first because it needs no status call: it removes files and links
        // directly, and a directory answers EISDIR on Linux or EPERM as POSIX has it.
        if (::unlinkat(directory_fd, entry->d_name, 0) == 0) continue;
        if (errno != EISDIR && errno != EPERM) {
            result = last_error();
            break;
        }
        // A link put in the directory's place after the unlink attempt is refused here, so the
        // recursion cannot be led out of the tree. Must be readable, for the listing one level
        // down.
        auto below = open_beneath(directory_fd, entry->d_name, true);
        if (below) result = remove_contents(below->get(), depth + 1);
        else result = std::unexpected(below.error());
        // Leaves the loop instead of returning, so that the listing is closed on this path too.
        if (!result) break;
        if (::unlinkat(directory_fd, entry->d_name, AT_REMOVEDIR) != 0) {
            result = last_error();
            break;
        }
    }
    ::closedir(listing);
    return result;
}

}  // namespace

std::expected<UniqueFd, IoError> open_directory_beneath(int directory_fd, std::string_view name, bool readable) {
    const TerminatedName terminated(name);
    if (!terminated.fits()) return name_too_long();
    return open_beneath(directory_fd, terminated.c_str(), readable);
}

// Links inside the path are followed as long as they stay beneath the directory, unlike in
// open_beneath. O_NONBLOCK keeps the open of a FIFO without a writer from waiting; the kind of the
// file is not checked here.
std::expected<UniqueFd, IoError> open_file_beneath(int directory_fd, std::string_view path) {
    // A path of several components may be longer than one name.
    const std::string terminated(path);
    open_how how{};
    how.flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    return openat2_retrying(directory_fd, terminated.c_str(), how);
}

// `name` should be a single component: mkdirat itself does not hold the look-up inside the
// directory, only the open after it does. `created` tells whether this call made the directory or
// found it.
std::expected<MadeDirectory, IoError> make_directory_beneath(int directory_fd, std::string_view name) {
    const TerminatedName terminated(name);
    if (!terminated.fits()) return name_too_long();
    MadeDirectory made;
    if (::mkdirat(directory_fd, terminated.c_str(), 0777) == 0) {
        made.created = true;
    } else if (errno != EEXIST) {
        // EEXIST is not yet an answer, since a file or a link may stand there; open_beneath
        // decides, and a link fails with ELOOP.
        return last_error();
    }
    auto opened = open_beneath(directory_fd, terminated.c_str(), false);
    if (!opened) {
        // A file standing at the name reads as mkdir's "File exists".
        if (opened.error().is_os(ENOTDIR)) return std::unexpected(IoError::from_errno(EEXIST));
        return std::unexpected(opened.error());
    }
    made.fd = std::move(*opened);
    return made;
}

// Goes down one component at a time, so that each mkdirat starts from a directory already opened
// beneath the last. For `a/b/c` it makes and opens `a`, then `b` inside it, and leaves `c` to
// make_directory_beneath. A component `..` is refused by the open, and an empty one, from a
// leading, doubled or trailing slash, fails with ENOENT.
std::expected<MadeDirectory, IoError> make_directories_beneath(int directory_fd, std::string_view relative) {
    MadeDirectory current;
    int parent = directory_fd;
    while (true) {
        const std::size_t slash = relative.find('/');
        const std::string_view component = relative.substr(0, slash);
        if (slash == std::string_view::npos) {
            auto made = make_directory_beneath(parent, component);
            // The last directory also counts as created when the one right above it was made here,
            // even if another process got to the last one first.
            if (made && !made->created) made->created = current.created;
            return made;
        }
        const TerminatedName terminated(component);
        if (!terminated.fits()) return name_too_long();
        const bool created = ::mkdirat(parent, terminated.c_str(), 0777) == 0;
        if (!created && errno != EEXIST) return last_error();
        auto opened = open_beneath(parent, terminated.c_str(), false);
        if (!opened) return std::unexpected(opened.error());
        // The next level is open before this assignment lets go of the one above. `parent` merely
        // borrows the number, so `current` must stay alive until the next step.
        current = MadeDirectory{std::move(*opened), created};
        parent = current.fd.get();
        relative.remove_prefix(slash + 1);
    }
}

// Does not wait: a lock held elsewhere is an immediate EWOULDBLOCK error. The lock lasts as long
// as the returned descriptor stays open, so the caller keeps it for the whole time it needs the
// directory to itself.
std::expected<UniqueFd, IoError> lock_directory(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return last_error();
    UniqueFd directory(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR) return last_error();
    }
    return directory;
}

namespace {

EntryStatus::Kind kind_from(mode_t mode) {
    if (S_ISREG(mode)) return EntryStatus::Kind::Regular;
    if (S_ISDIR(mode)) return EntryStatus::Kind::Directory;
    if (S_ISLNK(mode)) return EntryStatus::Kind::Link;
    return EntryStatus::Kind::Other;
}

// The modification time is kept in whole seconds; two changes within one second look the same.
EntryStatus status_from(const struct stat& status) {
    return EntryStatus{.kind = kind_from(status.st_mode),
                       .size = static_cast<std::uint64_t>(status.st_size),
                       .modified = static_cast<std::int64_t>(status.st_mtim.tv_sec)};
}

}  // namespace

std::expected<EntryStatus, IoError> status_at(int directory_fd, std::string_view name) {
    const TerminatedName terminated(name);
    if (!terminated.fits()) return name_too_long();
    struct stat status;
    if (::fstatat(directory_fd, terminated.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // A missing entry is a default EntryStatus, not an error, so callers have to look at the
        // kind before trusting the size.
        if (errno == ENOENT) return EntryStatus{};
        return last_error();
    }
    return status_from(status);
}

std::expected<EntryStatus, IoError> status_of(int fd) {
    struct stat status;
    if (::fstat(fd, &status) != 0) return last_error();
    return status_from(status);
}

namespace {

// Compares an open entry with fewer bytes than `buffer` holds by asking for
// one byte more than they are: the count read says whether the lengths match,
// which spares a status call per file. A directory or a special file fails
// the positional read or reads short; only an empty entry could match one,
// and it is never compared here.
std::expected<Comparison, IoError> compare_small_file(int fd, std::span<const std::uint8_t> bytes,
                                                      std::span<std::uint8_t> buffer) {
    // For 10 expected bytes it asks for 11. A file of 10 gives 10 and then 0, and goes on to
    // memcmp; one of 12 fills all 11 and is Different without its true length being known.
    // `buffer` must have room for the extra byte.
    const std::size_t wanted = bytes.size() + 1;
    std::size_t got = 0;
    while (got < wanted) {
        const ssize_t read = ::pread(fd, buffer.data() + got, wanted - got, static_cast<off_t>(got));
        if (read > 0) {
            got += static_cast<std::size_t>(read);
            continue;
        }
        if (read == 0) break;
        if (errno == EINTR) continue;
        if (errno == EISDIR) return Comparison::Directory;
        if (errno == ESPIPE || errno == EINVAL) return Comparison::Different;  // a FIFO or a device
        return last_error();
    }
    if (got != bytes.size()) return Comparison::Different;
    return std::memcmp(buffer.data(), bytes.data(), got) == 0 ? Comparison::Same : Comparison::Different;
}

// Opens an entry to compare it, without following a link. O_NONBLOCK: a
// FIFO planted at the name must not stall the run. O_NOATIME: reading a
// file written since its last access would otherwise stamp its access time,
// which on a re-bake dirties the inode of every shard file it checks; the
// flag is only allowed on files the process owns, so once refused it is
// left off for the rest of the run.
int open_for_comparison(int directory_fd, const char* name) {
    // Shared by all threads. Relaxed order is enough, since the flag guards no other data: a
    // thread that still sees the old value makes one more refused open and then falls through to
    // the plain one.
    static std::atomic<bool> may_skip_access_time{true};
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    if (may_skip_access_time.load(std::memory_order_relaxed)) {
        const int fd = ::openat(directory_fd, name, flags | O_NOATIME);
        if (fd >= 0 || errno != EPERM) return fd;
        may_skip_access_time.store(false, std::memory_order_relaxed);
    }
    return ::openat(directory_fd, name, flags);
}

}  // namespace

// Missing, Directory and Different are answers, and the error is left for calls that failed
// otherwise. A link is Different whatever it points to, because O_NOFOLLOW makes its open fail
// with ELOOP.
std::expected<Comparison, IoError> compare_file_at(int directory_fd, std::string_view name,
                                                   std::span<const std::uint8_t> bytes) {
    const TerminatedName terminated(name);
    if (!terminated.fits()) return name_too_long();
    const int fd = open_for_comparison(directory_fd, terminated.c_str());
    if (fd < 0) {
        if (errno == ENOENT) return Comparison::Missing;
        if (errno == ELOOP) return Comparison::Different;
        return last_error();
    }
    const UniqueFd file(fd);
    std::array<std::uint8_t, 65536> buffer;
    // Takes 1 to 65535 bytes, leaving room for the extra one. Empty content goes the other way,
    // because reading nothing would not tell an empty file from a FIFO.
    if (!bytes.empty() && bytes.size() < buffer.size()) return compare_small_file(fd, bytes, buffer);
    struct stat status;
    if (::fstat(fd, &status) != 0) return last_error();
    if (S_ISDIR(status.st_mode)) return Comparison::Directory;
    // Settles a wrong length before any content is read.
    if (!S_ISREG(status.st_mode) || static_cast<std::uint64_t>(status.st_size) != bytes.size()) {
        return Comparison::Different;
    }
    std::uint64_t offset = 0;
    while (offset < bytes.size()) {
        // Chunks of the buffer's size: 150000 bytes are compared as 65536, 65536 and 18928, and
        // the first chunk that differs ends the work.
        const std::size_t length = std::min<std::uint64_t>(buffer.size(), bytes.size() - offset);
        if (auto read = read_exact_at(fd, std::span(buffer.data(), length), offset); !read) {
            // A file that shrank meanwhile is simply not the right file.
            if (read.error().kind() == IoError::Kind::UnexpectedEof) return Comparison::Different;
            return std::unexpected(read.error());
        }
        if (std::memcmp(buffer.data(), bytes.data() + offset, length) != 0) return Comparison::Different;
        offset += length;
    }
    return Comparison::Same;
}

// A link fails with ELOOP. A FIFO opens without waiting, thanks to O_NONBLOCK, and is then turned
// away by the kind check. The length is the one at the time of opening; the file may still change
// afterwards.
std::expected<OpenedFile, IoError> open_regular_file_at(int directory_fd, std::string_view name) {
    const TerminatedName terminated(name);
    if (!terminated.fits()) return name_too_long();
    const int fd = open_for_comparison(directory_fd, terminated.c_str());
    if (fd < 0) return last_error();
    OpenedFile file{UniqueFd(fd), 0};
    struct stat status;
    if (::fstat(fd, &status) != 0) return last_error();
    if (S_ISDIR(status.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    if (!S_ISREG(status.st_mode)) return std::unexpected(IoError::other("not a regular file"));
    file.length = static_cast<std::uint64_t>(status.st_size);
    return file;
}

std::expected<std::vector<std::uint8_t>, IoError> read_file_of_length_at(int directory_fd, std::string_view name,
                                                                         std::uint64_t length) {
    PAK_TRY_ASSIGN(const OpenedFile file, open_regular_file_at(directory_fd, name));
    // Checked before the buffer is allocated, so that a wrong `length` from the caller does not
    // cost that much memory. A file that shrinks after the check fails in read_exact_at as
    // UnexpectedEof.
    if (file.length != length) {
        return std::unexpected(IoError::other("holds " + std::to_string(file.length) + " bytes where " +
                                                    std::to_string(length) + " were expected"));
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
    PAK_TRY(read_exact_at(file.fd.get(), bytes, 0));
    return bytes;
}

// False covers both a link with another target and an entry that is no link; a missing entry is an
// error. The target is compared as text, without resolving it.
std::expected<bool, IoError> link_reads_at(int directory_fd, std::string_view name, std::string_view target) {
    const TerminatedName terminated(name);
    if (!terminated.fits()) return name_too_long();
    std::array<char, PATH_MAX> buffer;
    const ssize_t length = ::readlinkat(directory_fd, terminated.c_str(), buffer.data(), buffer.size());
    if (length < 0) {
        if (errno == EINVAL) return false;  // not a link
        return last_error();
    }
    // readlinkat writes no terminator, so the length it returns is the only mark of where the
    // target ends.
    return std::string_view(buffer.data(), static_cast<std::size_t>(length)) == target;
}

// A target longer than `limit` is cut without an error, so a result of exactly `limit` bytes may
// be incomplete. A limit of 0 fails with EINVAL.
std::expected<std::string, IoError> read_link_at(int directory_fd, std::string_view name, std::size_t limit) {
    const TerminatedName terminated(name);
    if (!terminated.fits()) return name_too_long();
    std::string target(limit, '\0');
    const ssize_t length = ::readlinkat(directory_fd, terminated.c_str(), target.data(), target.size());
    if (length < 0) return last_error();
    target.resize(static_cast<std::size_t>(length));
    return target;
}

// The target goes through TerminatedName as well, so it too is held to 255 bytes even when it is a
// path of several components. It need not exist.
IoResult make_link_at(std::string_view target, int directory_fd, std::string_view name) {
    const TerminatedName terminated_target(target);
    const TerminatedName terminated(name);
    if (!terminated.fits() || !terminated_target.fits()) return name_too_long();
    if (::symlinkat(terminated_target.c_str(), directory_fd, terminated.c_str()) != 0) return last_error();
    return {};
}

IoResult remove_directory_contents(int directory_fd) { return remove_contents(directory_fd, 0); }

// Looks for the kind of lock lock_directory takes, without trying to take it, which could make
// another process's attempt fail. A lock held by this process counts too, and the answer may be
// out of date as soon as it is given.
std::expected<bool, IoError> directory_locked(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return last_error();
    // Each line: "<n>: FLOCK ADVISORY WRITE <pid> <major>:<minor>:<inode> 0 EOF",
    // the device numbers in hexadecimal. Reading the table takes no lock itself.
    const int fd = ::open("/proc/locks", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return last_error();
    const UniqueFd locks(fd);
    PAK_TRY_ASSIGN(const std::vector<std::uint8_t> table, read_all(locks.get()));
    const std::string wanted = [&] {
        char text[64];
        // The spaces on both sides keep one number from matching inside another: device 8:1 with
        // inode 42 gives ` 08:01:42 `, which is not found in a line for inode 421.
        std::snprintf(text, sizeof text, " %02x:%02x:%llu ", major(status.st_dev), minor(status.st_dev),
                      static_cast<unsigned long long>(status.st_ino));
        return std::string(text);
    }();
    const std::string_view text(reinterpret_cast<const char*>(table.data()), table.size());
    for (std::size_t begin = 0; begin < text.size();) {
        // A last line without a newline ends at the end of the text; `begin` then lands past it
        // and the loop stops.
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        const std::string_view line = text.substr(begin, end - begin);
        if (line.find("FLOCK") != std::string_view::npos && line.find(wanted) != std::string_view::npos) return true;
        begin = end + 1;
    }
    return false;
}

// Lists one level, in the order the file system gives, with `limit` as the largest number of
// entries accepted; one more makes the whole call fail with EFBIG instead of returning a shortened
// list.
std::expected<std::vector<DirectoryEntry>, IoError> list_directory_at(int directory_fd, std::size_t limit) {
    PAK_TRY_ASSIGN(DIR* listing, open_listing(directory_fd));
    std::vector<DirectoryEntry> entries;
    std::expected<std::vector<DirectoryEntry>, IoError> result;
    // readdir says an error only through errno, so it is cleared before each call.
    for (errno = 0; const dirent* entry = ::readdir(listing); errno = 0) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entries.size() == limit) {
            // The break skips the loop's `errno = 0`, so this value survives to the check below
            // and is reported like an error of readdir.
            errno = EFBIG;
            break;
        }
        auto status = status_at(directory_fd, name);
        if (!status) {
            result = std::unexpected(status.error());
            break;
        }
        entries.push_back(DirectoryEntry{std::string(name), status->kind});
    }
    // An error already in `result` stands, since errno is then left over from the same failure.
    // The check comes before closedir, which may change errno.
    if (result && errno != 0) result = last_error();
    ::closedir(listing);
    if (!result) return result;
    return entries;
}

namespace {

// A directory entry's kind as readdir tells it; none where it does not say.
std::optional<EntryStatus::Kind> kind_in_listing(const dirent& entry) {
    switch (entry.d_type) {
        case DT_REG:
            return EntryStatus::Kind::Regular;
        case DT_LNK:
            return EntryStatus::Kind::Link;
        case DT_DIR:
            return EntryStatus::Kind::Directory;
        case DT_UNKNOWN:
            return std::nullopt;
        default:
            return EntryStatus::Kind::Other;
    }
}

// A directory entry's kind from readdir, asked of the file system only where
// the listing does not say.
EntryStatus::Kind listed_kind(int directory_fd, const dirent& entry) {
    if (const auto kind = kind_in_listing(entry)) return *kind;
    struct stat status;
    if (::fstatat(directory_fd, entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) return EntryStatus::Kind::Other;
    return kind_from(status.st_mode);
}

}  // namespace

IoResult visit_directory_at(int directory_fd, const ListedEntryVisitor& visit) {
    PAK_TRY_ASSIGN(DIR* listing, open_listing(directory_fd));
    // readdir says an error only through errno, so it is cleared before each call.
    for (errno = 0; const dirent* entry = ::readdir(listing); errno = 0) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") visit(name, kind_in_listing(*entry));
    }
    IoResult result;
    if (errno != 0) result = last_error();
    ::closedir(listing);
    return result;
}

namespace {

// An empty directory name gives the bare entry name, so that paths in a walk without a prefix do
// not begin with a slash.
std::string child_path(std::string_view directory, std::string_view name) {
    if (directory.empty()) return std::string(name);
    std::string path;
    path.reserve(directory.size() + 1 + name.size());
    path.append(directory).append("/").append(name);
    return path;
}

// Walks the directory open at `directory_fd`, named `path`, `depth` levels down.
std::expected<void, WalkError> walk_into(int directory_fd, const std::string& path, int depth, int max_depth,
                                         std::vector<DirectoryEntry>& entries) {
    // The starting directory is depth 0, so a `max_depth` of 0 accepts files there but fails on
    // the first subdirectory. The error carries the path of the directory that lies too deep.
    if (depth > max_depth) {
        return std::unexpected(WalkError{
            path, IoError::other("nested more than " + std::to_string(max_depth) + " levels deep")});
    }
    auto listing = open_listing(directory_fd);
    if (!listing) return std::unexpected(WalkError{path, listing.error()});
    std::expected<void, WalkError> result;
    std::vector<std::pair<std::string, EntryStatus::Kind>> children;
    // readdir says an error only through errno, so it is cleared before each call.
    for (errno = 0; const dirent* entry = ::readdir(*listing); errno = 0) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") children.emplace_back(std::string(name), listed_kind(directory_fd, *entry));
    }
    if (errno != 0) result = std::unexpected(WalkError{path, IoError::from_errno(errno)});
    // By name, so that listings (and what is made from them) do not depend on the file system's order.
    std::sort(children.begin(), children.end());
    // Entries that are not directories come first, then each subdirectory's content followed by
    // the subdirectory itself. A file `z` beside a directory `a` holding `c` gives `z`, `a/c`,
    // `a`; a caller can thus remove things in list order, emptying a directory before it is
    // reached.
    for (const auto& [name, kind] : children) {
        if (kind != EntryStatus::Kind::Directory) entries.push_back({child_path(path, name), kind});
    }
    for (const auto& [name, kind] : children) {
        // Stops before the first subdirectory when reading the listing failed, and after a
        // subdirectory whose walk failed.
        if (!result) break;
        if (kind != EntryStatus::Kind::Directory) continue;
        std::string child = child_path(path, name);
        // O_NOFOLLOW makes the walk fail, rather than leave the tree, if a link has taken the
        // directory's place since it was listed.
        const int opened = ::openat(directory_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (opened < 0) {
            result = std::unexpected(WalkError{child, IoError::from_errno(errno)});
            break;
        }
        const UniqueFd below(opened);
        result = walk_into(below.get(), child, depth + 1, max_depth, entries);
        if (result) entries.push_back({std::move(child), EntryStatus::Kind::Directory});
    }
    ::closedir(*listing);
    return result;
}

}  // namespace

// `prefix` is put in front of the paths and is not looked up; the starting directory itself is not
// in the list. On an error the entries gathered so far are dropped.
std::expected<std::vector<DirectoryEntry>, WalkError> walk_directory_at(int directory_fd, std::string_view prefix,
                                                                      int max_depth) {
    std::vector<DirectoryEntry> entries;
    PAK_TRY(walk_into(directory_fd, std::string(prefix), 0, max_depth, entries));
    return entries;
}

// Makes a hard link, so both names must be on one file system and the new one must be free. With
// flags 0 a symbolic link is linked itself, not its target.
IoResult link_at(int from_directory_fd, std::string_view from_name, int to_directory_fd, std::string_view to_name) {
    const TerminatedName from(from_name);
    const TerminatedName to(to_name);
    if (!from.fits() || !to.fits()) return name_too_long();
    if (::linkat(from_directory_fd, from.c_str(), to_directory_fd, to.c_str(), 0) != 0) return last_error();
    return {};
}

// Succeeds for an empty directory alone; remove_directory_contents can empty it first.
IoResult remove_directory_at(int directory_fd, std::string_view name) {
    const TerminatedName terminated(name);
    if (!terminated.fits()) return name_too_long();
    if (::unlinkat(directory_fd, terminated.c_str(), AT_REMOVEDIR) != 0) return last_error();
    return {};
}

// Asked of the system once and then kept, with an initialisation that is thread-safe. The fallback
// also guarantees a value above 0, which compare_batch needs because it divides by it.
std::size_t page_size() {
    static const std::size_t size = [] {
        const long queried = ::sysconf(_SC_PAGESIZE);
        return queried > 0 ? static_cast<std::size_t>(queried) : std::size_t{4096};
    }();
    return size;
}

}  // namespace pak
