#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace pak {

// Lower-case hexadecimal digits, two per byte, most significant first:
// the form of digests, shard names and JSON escapes.
inline constexpr char LOWER_HEX_DIGITS[] = "0123456789abcdef";

// Writes the 2 * bytes.size() digits of `bytes` to `out`, which must hold
// that many characters. Kept inline: it names one file per bundle entry.
inline void hex_encode_into(std::span<const std::uint8_t> bytes, char* out) {
    for (const std::uint8_t byte : bytes) {
        *out++ = LOWER_HEX_DIGITS[byte >> 4];
        *out++ = LOWER_HEX_DIGITS[byte & 0x0F];
    }
}

// The digits of `bytes` as a text.
inline std::string hex_encode(std::span<const std::uint8_t> bytes) {
    std::string text(2 * bytes.size(), '0');
    hex_encode_into(bytes, text.data());
    return text;
}

}  // namespace pak
