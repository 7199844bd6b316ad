#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <utility>
#include <vector>

#include "common/file_io.hpp"

namespace pak::dat {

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

// How many bytes decompress_lrs may return for these stored bytes: their
// declared length, held to lrs_output_bound.
std::uint64_t lrs_decompressed_limit(std::span<const std::uint8_t> bytes);

// decompress_lrs into room the caller gives (at least lrs_decompressed_limit
// bytes for the whole content); returns how many bytes were written.
std::size_t decompress_lrs_into(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> output);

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
    explicit FileSource(UniqueFd file) : file_(std::move(file)) {}
    std::expected<std::uint64_t, IoError> len_compat() const override;
    IoResult read_exact_at_compat(std::span<std::uint8_t> buffer, std::uint64_t offset) const override;

private:
    UniqueFd file_;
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
    void advise(std::uint64_t offset, std::uint64_t length, int advice) const;

    const std::uint8_t* data_ = nullptr;
    std::size_t length_ = 0;
};

}  // namespace pak::dat
