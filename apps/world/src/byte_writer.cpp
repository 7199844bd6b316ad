/*
 * Appends each field by copying its in-memory bytes to the end of one growing vector, which yields
 * packed little-endian output only on a little-endian host.
 */
#include "byte_writer.hpp"

#include <bit>
#include <cstring>

namespace pak::world {

static_assert(std::endian::native == std::endian::little, "the encoders store fields in host order");

ByteWriter& ByteWriter::u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
}

ByteWriter& ByteWriter::u16(std::uint16_t value) {
    std::memcpy(grow(2).data(), &value, 2);
    return *this;
}

ByteWriter& ByteWriter::u32(std::uint32_t value) {
    std::memcpy(grow(4).data(), &value, 4);
    return *this;
}

ByteWriter& ByteWriter::f32(float value) {
    std::memcpy(grow(4).data(), &value, 4);
    return *this;
}

// The values must not lie in this writer's own buffer, since inserting may move it.
ByteWriter& ByteWriter::bytes(std::span<const std::uint8_t> values) {
    bytes_.insert(bytes_.end(), values.begin(), values.end());
    return *this;
}

// The new bytes start as zero. Fill the span before appending again, because growth can reallocate
// and leave it dangling.
std::span<std::uint8_t> ByteWriter::grow(std::size_t count) {
    const std::size_t start = bytes_.size();
    bytes_.resize(start + count);
    return std::span(bytes_).subspan(start);
}

}  // namespace pak::world
