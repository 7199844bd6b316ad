#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/file_io.hpp"

namespace pak {

// A file to compare with the bytes it should hold, as compare_file_at takes it.
struct FileToCompare {
    int directory_fd = -1;
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};

// Compares many small files at once. A re-bake checks close to a million
// files that are almost all already right, and opening, reading and closing
// each costs three system calls; through an io_uring queue a whole batch of
// them costs one. Answers only what it knows for certain: a file that is
// missing, or that was read whole and matches or differs. Everything else (a
// large or empty entry, a directory, a link, an error, a kernel without
// io_uring) is left unanswered for compare_file_at, so every error and
// every unusual case is reported exactly as compare_file_at reports it. So
// is a file whose name or bytes are not in the page cache: a batch never
// waits for the disk.
// Not safe to share between threads; give each its own.
class FileComparer {
public:
    FileComparer();
    ~FileComparer();
    FileComparer(const FileComparer&) = delete;
    FileComparer& operator=(const FileComparer&) = delete;

    // Fills `answers` (resized to files.size()) with what is known of each file.
    void compare(std::span<const FileToCompare> files, std::vector<std::optional<Comparison>>& answers);

    // Whether batches go through io_uring: false where the kernel refuses it,
    // and then every answer is left to compare_file_at.
    bool batches() const { return ring_ != nullptr; }

private:
    struct Ring;
    void compare_batch(std::span<const FileToCompare> files, std::span<std::optional<Comparison>> answers);

    std::unique_ptr<Ring> ring_;
    std::vector<std::uint8_t> buffer_;
    bool skip_access_time_ = true;
};

}  // namespace pak
