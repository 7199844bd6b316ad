#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "common/io_error.hpp"

namespace pak::dat {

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
