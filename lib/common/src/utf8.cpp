#include "common/utf8.hpp"

#include <cstdint>
#include <fmt/format.h>

namespace pak {
namespace {

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Accepted range of the second byte of a sequence led by `lead`.
std::pair<std::uint8_t, std::uint8_t> second_byte_range(std::uint8_t lead) {
    switch (lead) {
        case 0xE0: return {0xA0, 0xBF};  // no overlong three-byte forms
        case 0xED: return {0x80, 0x9F};  // no surrogates
        case 0xF0: return {0x90, 0xBF};  // no overlong four-byte forms
        case 0xF4: return {0x80, 0x8F};  // nothing above U+10FFFF
        default: return {0x80, 0xBF};
    }
}

std::size_t sequence_width(std::uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

}  // namespace

std::string Utf8Error::display() const {
    if (error_length) {
        return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_length,
                           valid_up_to);
    }
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate_utf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    std::size_t index = 0;
    while (index < size) {
        const std::uint8_t lead = bytes[index];
        const std::size_t width = sequence_width(lead);
        if (width == 1) {
            ++index;
            continue;
        }
        if (width == 0) return Utf8Error{index, 1};
        // Check the continuation bytes one by one; the first bad one decides
        // the length of the invalid sequence.
        for (std::size_t offset = 1; offset < width; ++offset) {
            if (index + offset >= size) return Utf8Error{index, std::nullopt};
            const std::uint8_t byte = bytes[index + offset];
            bool valid = is_continuation(byte);
            if (offset == 1) {
                const auto [low, high] = second_byte_range(lead);
                valid = byte >= low && byte <= high;
            }
            if (!valid) return Utf8Error{index, offset};
        }
        index += width;
    }
    return std::nullopt;
}

}  // namespace pak
