#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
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
// (openat, mkdirat, symlinkat, renameat, unlinkat); it needs no read permission.
std::expected<UniqueFd, IoError> open_directory(const std::filesystem::path& path);

// The same for the directory `name` inside `directory_fd`.
std::expected<UniqueFd, IoError> open_directory_at(int directory_fd, std::string_view name);

}  // namespace pak
