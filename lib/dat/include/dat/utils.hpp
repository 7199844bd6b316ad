#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "common/io_error.hpp"

namespace pak::dat {

using IoResult = std::expected<void, IoError>;

// Undoes the game's LRS compression: a 4-byte declared length, then groups of
// one flag byte (most significant bit first) and up to eight tokens, each a
// literal byte or a 2-byte back-reference (12-bit distance, length 2 to 17).
// Never fails: malformed or exhausted input ends decoding with the bytes
// produced so far, and a back-reference met before any output exists ends it
// too, since it has nothing to copy from.
std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> bytes);

// The most bytes decompress_lrs can return for `stored_size` stored bytes,
// whatever length they declare.
std::uint64_t lrs_output_bound(std::uint64_t stored_size);

// An owned file descriptor, closed when the value goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
    FileDescriptor(FileDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    // Opens a file read-only.
    static std::expected<FileDescriptor, IoError> open_read(const std::filesystem::path& path);
    // Creates or truncates a file for writing (0666 before the creation mask).
    static std::expected<FileDescriptor, IoError> create_write(const std::filesystem::path& path);

    int get() const { return descriptor_; }
    bool valid() const { return descriptor_ >= 0; }

private:
    int descriptor_ = -1;
};

// Fills the whole buffer from `offset`, repeating after interruptions; the
// end of the file first is IoError::unexpected_eof(). An empty buffer reads nothing.
IoResult read_exact_at(int descriptor, std::span<std::uint8_t> buffer, std::uint64_t offset);

// Writes the whole buffer at the current position, repeating after
// interruptions; a write that accepts nothing is IoError::write_zero().
IoResult write_all(int descriptor, std::span<const std::uint8_t> buffer);

// Writes the whole buffer at `offset` without moving the file position.
IoResult write_all_at(int descriptor, std::span<const std::uint8_t> buffer, std::uint64_t offset);

// The length of the open file in bytes.
std::expected<std::uint64_t, IoError> file_length(int descriptor);

// A byte source that is read only by position: a file, or bytes in memory.
// The TMA reader works over any such source.
class FileExtPolyfill {
public:
    virtual ~FileExtPolyfill() = default;
    // Total length in bytes.
    virtual std::expected<std::uint64_t, IoError> len_compat() const = 0;
    // Fills the whole buffer from `offset`; the end of the source first is
    // "failed to fill whole buffer". An empty buffer reads nothing.
    virtual IoResult read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const = 0;
};

// An open file as a positional byte source.
class FileSource final : public FileExtPolyfill {
public:
    explicit FileSource(FileDescriptor file) : file_(std::move(file)) {}
    std::expected<std::uint64_t, IoError> len_compat() const override;
    IoResult read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const override;

private:
    FileDescriptor file_;
};

// Bytes in memory as a positional byte source (fuzzing, tests).
class MemorySource final : public FileExtPolyfill {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::expected<std::uint64_t, IoError> len_compat() const override { return bytes_.size(); }
    IoResult read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const override;

private:
    std::vector<std::uint8_t> bytes_;
};

// A whole file mapped read-only. The pages are file-backed and clean, so
// `release` may drop them from this process at any time: a later access maps
// them again from the page cache.
class MappedFile {
public:
    MappedFile() = default;
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    // Maps the first `length` bytes of the open file; a length of 0 maps nothing.
    static std::expected<MappedFile, IoError> map(int descriptor, std::uint64_t length);

    std::span<const std::uint8_t> bytes() const { return {data_, length_}; }

    // Drops the pages of [offset, offset + length) from the resident set.
    void release(std::uint64_t offset, std::uint64_t length) const;

private:
    MappedFile(const std::uint8_t* data, std::size_t length) : data_(data), length_(length) {}

    const std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
};

}  // namespace pak::dat
