#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace pak {

using Bytes = std::vector<std::uint8_t>;

// A byte buffer it owns and appends packed little-endian fields to: the
// writing counterpart of ByteCursor, for record encoders, file formats and
// test fixtures alike.
class ByteWriter {
public:
    ByteWriter() = default;
    explicit ByteWriter(std::size_t reserve) { bytes_.reserve(reserve); }

    // Appends an integer, or an IEEE-754 float by its bits, little-endian.
    template <class T>
    ByteWriter& put_le(T value) {
        store_le(grow(sizeof(T)), value);
        return *this;
    }
    ByteWriter& u8(std::uint8_t value) {
        bytes_.push_back(value);
        return *this;
    }
    ByteWriter& u16(std::uint16_t value) { return put_le(value); }
    ByteWriter& u32(std::uint32_t value) { return put_le(value); }
    ByteWriter& i32(std::int32_t value) { return put_le(value); }
    ByteWriter& u64(std::uint64_t value) { return put_le(value); }
    ByteWriter& f32(float value) { return put_le(value); }

    ByteWriter& append(std::span<const std::uint8_t> values) {
        bytes_.insert(bytes_.end(), values.begin(), values.end());
        return *this;
    }
    ByteWriter& zeros(std::size_t count) {
        bytes_.insert(bytes_.end(), count, 0);
        return *this;
    }
    // `count` zero bytes left for the caller to fill; returns where they start.
    std::span<std::uint8_t> grow(std::size_t count) {
        const std::size_t start = bytes_.size();
        bytes_.resize(start + count);
        return std::span(bytes_).subspan(start);
    }

    std::size_t size() const { return bytes_.size(); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() && { return std::move(bytes_); }
    // Empties the buffer and keeps its capacity.
    void clear() { bytes_.clear(); }

private:
    template <class T>
    static void store_le(std::span<std::uint8_t> destination, T value) {
        static_assert(std::is_trivially_copyable_v<T>);
        static_assert(std::endian::native == std::endian::little, "little-endian hosts only");
        std::memcpy(destination.data(), &value, sizeof(T));
    }
    template <class T>
    friend void put_le_at(Bytes& bytes, std::size_t offset, T value);

    std::vector<std::uint8_t> bytes_;
};

// Writes a little-endian field over `bytes` at `offset`, growing them with
// zeros when they end before the field does.
template <class T>
void put_le_at(Bytes& bytes, std::size_t offset, T value) {
    if (bytes.size() < offset + sizeof(T)) bytes.resize(offset + sizeof(T));
    ByteWriter::store_le(std::span(bytes).subspan(offset), value);
}

}  // namespace pak
