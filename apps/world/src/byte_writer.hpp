#pragma once

// Little-endian record encoding for the synthesized files.

#include <cstdint>
#include <span>
#include <vector>

namespace pak::world {

using Bytes = std::vector<std::uint8_t>;

// Appends packed little-endian fields to a byte buffer it owns.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::size_t reserve) { bytes_.reserve(reserve); }

    ByteWriter& u8(std::uint8_t value);
    ByteWriter& u16(std::uint16_t value);
    ByteWriter& u32(std::uint32_t value);
    ByteWriter& i32(std::int32_t value) { return u32(static_cast<std::uint32_t>(value)); }
    ByteWriter& f32(float value);
    ByteWriter& bytes(std::span<const std::uint8_t> values);
    // `count` bytes left for the caller to fill; returns where they start.
    std::span<std::uint8_t> grow(std::size_t count);

    std::size_t size() const { return bytes_.size(); }
    Bytes take() && { return std::move(bytes_); }
    Bytes& buffer() { return bytes_; }

private:
    Bytes bytes_;
};

}  // namespace pak::world
