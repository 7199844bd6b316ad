#pragma once

// Fixture bytes for record decoder tests, written field by field.

#include <bit>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/record_error.hpp"

namespace pak::dat::testing {

// Little-endian fixture bytes, written field by field.
class ByteWriter {
public:
    ByteWriter& u8(std::uint8_t value) { return put(value, 1); }
    ByteWriter& u16(std::uint16_t value) { return put(value, 2); }
    ByteWriter& u32(std::uint32_t value) { return put(value, 4); }
    ByteWriter& i32(std::int32_t value) { return put(static_cast<std::uint32_t>(value), 4); }
    ByteWriter& f32(float value) { return put(std::bit_cast<std::uint32_t>(value), 4); }
    ByteWriter& zeros(std::size_t count) {
        bytes_.insert(bytes_.end(), count, 0);
        return *this;
    }
    ByteWriter& append(std::span<const std::uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // A placement frame: origin then orientation (w first).
    ByteWriter& frame(float seed) { return f32(seed).f32(seed + 1).f32(seed + 2).f32(1).f32(0).f32(0).f32(0); }
    ByteWriter& sphere(float radius) { return f32(0).f32(0).f32(0).f32(radius); }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    ByteWriter& put(std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
        return *this;
    }
    std::vector<std::uint8_t> bytes_;
};

// The context messages of a record error, innermost first.
inline std::vector<std::string> context_messages(const RecordError& error) {
    std::vector<std::string> messages;
    for (const auto& context : error.contexts()) messages.push_back(context.message);
    return messages;
}

}  // namespace pak::dat::testing
