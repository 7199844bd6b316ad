#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "common/io_error.hpp"

namespace pak::tools {

// An open file descriptor, closed when the value goes away.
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
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset();
    // Closes now and reports what close() said; the descriptor is gone either way.
    std::expected<void, IoError> close();

private:
    int fd_ = -1;
};

// Creates a directory and every missing parent (0o777 before the umask); an
// existing directory is fine. Errors are the operating system's, as met.
// Call it qualified (tools::create_directories): for a path argument,
// argument-dependent lookup also finds std::filesystem::create_directories.
std::expected<void, IoError> create_directories(const std::filesystem::path& path);

// Opens a directory as a handle for creating entries relative to it
// (symlinkat, openat, mkdirat, unlinkat); it needs no read permission.
std::expected<UniqueFd, IoError> open_directory(const std::filesystem::path& path);

// Creates or truncates a file for writing (0o666 before the umask).
std::expected<UniqueFd, IoError> create_file(const std::filesystem::path& path);

// Writes all of `bytes`, retrying interrupted and partial writes; a write
// that accepts nothing fails with "failed to write whole buffer".
std::expected<void, IoError> write_all(int fd, std::span<const std::uint8_t> bytes);

// Reads a whole file.
std::expected<std::vector<std::uint8_t>, IoError> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` as its whole content.
std::expected<void, IoError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
std::expected<void, IoError> write_file(const std::filesystem::path& path, std::string_view text);

}  // namespace pak::tools
