#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pak {

// Lower-case hexadecimal digits, two per byte, most significant first:
// the form of digests, shard names and JSON escapes.
inline constexpr char LOWER_HEX_DIGITS[] = "0123456789abcdef";
// Upper-case digits: the form of file ids in link names and of percent escapes.
inline constexpr char UPPER_HEX_DIGITS[] = "0123456789ABCDEF";

// Which letters a reader takes as digits: a name the bake writes has one case only.
enum class HexCase { Lower, Upper, Either };

// The value of the digit `c`, or -1 when it is not a digit of the accepted case.
constexpr int hex_digit_value(char c, HexCase accepted = HexCase::Either) {
    if (c >= '0' && c <= '9') return c - '0';
    if (accepted != HexCase::Upper && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (accepted != HexCase::Lower && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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

// Reads exactly 2 * bytes.size() digits of the accepted case into `bytes`;
// false for any other text, and `bytes` is then unspecified.
bool hex_decode(std::string_view text, std::span<std::uint8_t> bytes, HexCase accepted);

// Why a text is no hexadecimal number.
enum class HexNumberError { Empty, InvalidDigit, TooLarge };

// Reads `digits` (no prefix, no sign) as a number of at most `limit`. The
// digits are read in order, so a number too large is reported before a bad
// digit after it.
std::expected<std::uint64_t, HexNumberError> parse_hex_number(std::string_view digits, std::uint64_t limit,
                                                              HexCase accepted = HexCase::Either);

// `text` with every byte but the unreserved ones of RFC 3986 (letters,
// digits, "-", ".", "_", "~") written as "%XX", and "/" kept when `keep_slash`.
std::string percent_encode(std::string_view text, bool keep_slash);

}  // namespace pak
