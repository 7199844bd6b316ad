#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <vector>

#include "common/record_error.hpp"

namespace pak {

template <class T>
using RecordResult = std::expected<T, RecordError>;

// A borrowed byte sequence and a read position. The position may point past
// the end (a skip never fails); only a later read from there fails.
class ByteCursor {
public:
    explicit ByteCursor(std::span<const std::uint8_t> bytes, std::uint64_t position = 0)
        : bytes_(bytes), position_(position) {}

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::uint64_t position() const { return position_; }
    void set_position(std::uint64_t position) { position_ = position; }

    std::uint64_t remaining() const {
        return bytes_.size() - std::min<std::uint64_t>(position_, bytes_.size());
    }

    // Advances without reading; saturates rather than wrapping.
    void skip(std::uint64_t count) {
        position_ = count > UINT64_MAX - position_ ? UINT64_MAX : position_ + count;
    }

    // Reads a little-endian integer or an IEEE-754 float by its bits.
    template <class T>
    RecordResult<T> read_le() {
        static_assert(std::is_trivially_copyable_v<T>);
        if (remaining() < sizeof(T)) {
            return std::unexpected(RecordError::end_of_input());
        }
        T value;
        std::memcpy(&value, bytes_.data() + position_, sizeof(T));
        static_assert(std::endian::native == std::endian::little, "little-endian hosts only");
        position_ += sizeof(T);
        return value;
    }

    // Reads a counted block of bytes in one piece.
    RecordResult<std::vector<std::uint8_t>> read_block(std::uint64_t count) {
        if (remaining() < count) {
            return std::unexpected(RecordError::end_of_input("not enough bytes in reader"));
        }
        const auto* start = bytes_.data() + position_;
        position_ += count;
        return std::vector<std::uint8_t>(start, start + count);
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t position_;
};

// Primitive field readers, usable wherever a record reader takes a reader function.
inline RecordResult<std::uint8_t> read_u8(ByteCursor& cursor) { return cursor.read_le<std::uint8_t>(); }
inline RecordResult<std::uint16_t> read_u16(ByteCursor& cursor) { return cursor.read_le<std::uint16_t>(); }
inline RecordResult<std::uint32_t> read_u32(ByteCursor& cursor) { return cursor.read_le<std::uint32_t>(); }
inline RecordResult<std::int32_t> read_i32(ByteCursor& cursor) { return cursor.read_le<std::int32_t>(); }
inline RecordResult<std::uint64_t> read_u64(ByteCursor& cursor) { return cursor.read_le<std::uint64_t>(); }
inline RecordResult<float> read_f32(ByteCursor& cursor) { return cursor.read_le<float>(); }

}  // namespace pak
