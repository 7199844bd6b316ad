/*
 * Wraps POSIX file calls so that failures come back as IoError values. Opened descriptors go
 * straight into a UniqueFd, so an early return closes them. Writing a file chains create_file,
 * write_all and an explicit close, and stops at the first failure; the file was truncated at the
 * start, so its old content is gone by then.
 */
#include "fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace pak::tools {
namespace {

// stat follows symbolic links, so a link to a directory counts as one, while a dangling link does
// not.
bool is_existing_directory(const std::filesystem::path& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// mkdir that accepts a directory already standing there.
std::expected<void, IoError> make_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    // Saved at once, because the stat in is_existing_directory can overwrite errno.
    const int error = errno;
    if (error == EEXIST && is_existing_directory(path)) return {};
    return std::unexpected(IoError::from_errno(error));
}

}  // namespace

void UniqueFd::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::expected<void, IoError> UniqueFd::close() {
    // Giving up ownership first keeps the destructor from closing the same number again, which
    // another thread may have been handed meanwhile.
    const int fd = release();
    // On Linux the descriptor is released even when close() is interrupted,
    // so EINTR is no failure and must not be retried.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return std::unexpected(IoError::from_errno(errno));
    return {};
}

std::expected<void, IoError> create_directories(const std::filesystem::path& path) {
    // Climb until a mkdir succeeds or meets an existing directory, then come
    // back down creating what was missing.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path current = path;
    while (true) {
        if (::mkdir(current.c_str(), 0777) == 0) break;
        const int error = errno;
        if (error == EEXIST && is_existing_directory(current)) break;
        std::filesystem::path parent = current.parent_path();
        // Only ENOENT means that a parent may be missing. The climb also ends where no parent is
        // left: "a" has an empty one, and "/" is its own.
        if (error != ENOENT || parent.empty() || parent == current) {
            return std::unexpected(IoError::from_errno(error));
        }
        missing.push_back(std::move(current));
        current = std::move(parent);
    }
    // Deepest paths were pushed first, so the walk runs backwards. For a/b/c with nothing there,
    // missing holds a/b/c and a/b once a is made, and a/b must come before a/b/c.
    for (auto directory = missing.rbegin(); directory != missing.rend(); ++directory) {
        if (auto made = make_directory(*directory); !made) return made;
    }
    return {};
}

std::expected<UniqueFd, IoError> open_directory(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    return UniqueFd(fd);
}

std::expected<UniqueFd, IoError> create_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return std::unexpected(IoError::from_errno(errno));
    return UniqueFd(fd);
}

std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        // Without this, a write that accepts nothing would repeat forever.
        if (written == 0) return std::unexpected(IoError::write_zero());
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(IoError::from_errno(errno));
    struct stat status;
    if (::fstat(file.get(), &status) != 0) return std::unexpected(IoError::from_errno(errno));
    // The length is a first guess; reading goes on to the end of the file
    // whatever it says.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::max<off_t>(status.st_size, 0)) + 1);
    std::size_t filled = 0;
    while (true) {
        // The extra byte keeps the size above zero, so doubling always grows the buffer. It also
        // leaves room for the final read: a 10-byte file gets 11 bytes, fills 10, and the next
        // read returns 0 for the end of the file rather than for a full buffer.
        if (filled == bytes.size()) bytes.resize(2 * bytes.size());
        const ssize_t count = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (count < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    bytes.resize(filled);
    return bytes;
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto file = create_file(path);
    if (!file) return std::unexpected(file.error());
    if (auto written = write_all(file->get(), bytes); !written) return written;
    // Closed by hand because some file systems report a failed write only here, and the destructor
    // would drop that error.
    return file->close();
}

std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view text) {
    return write_file(path, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace pak::tools
