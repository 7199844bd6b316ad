#include "common/hex.hpp"

#include <array>

namespace pak {

namespace {

// Each character's value as a digit of the accepted case, or -1. Looked up
// rather than compared: the digits of a digest are random, and a chain of
// comparisons mispredicts at every other one, a cost the shard check pays
// for each of a million names.
using DigitTable = std::array<std::int8_t, 256>;

constexpr DigitTable digit_table(HexCase accepted) {
    DigitTable table{};
    for (std::size_t c = 0; c < table.size(); ++c) {
        table[c] = static_cast<std::int8_t>(hex_digit_value(static_cast<char>(c), accepted));
    }
    return table;
}

constexpr std::array<DigitTable, 3> DIGIT_TABLES{digit_table(HexCase::Lower), digit_table(HexCase::Upper),
                                                 digit_table(HexCase::Either)};

}  // namespace

bool hex_decode(std::string_view text, std::span<std::uint8_t> bytes, HexCase accepted) {
    if (text.size() != 2 * bytes.size()) return false;
    const DigitTable& digits = DIGIT_TABLES[static_cast<std::size_t>(accepted)];
    int invalid = 0;
    for (std::size_t index = 0; index < bytes.size(); ++index) {
        const int high = digits[static_cast<unsigned char>(text[2 * index])];
        const int low = digits[static_cast<unsigned char>(text[2 * index + 1])];
        invalid |= high | low;
        bytes[index] = static_cast<std::uint8_t>((high & 0x0F) << 4 | (low & 0x0F));
    }
    return invalid >= 0;
}

std::expected<std::uint64_t, HexNumberError> parse_hex_number(std::string_view digits, std::uint64_t limit,
                                                              HexCase accepted) {
    if (digits.empty()) return std::unexpected(HexNumberError::Empty);
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int value_of_digit = hex_digit_value(c, accepted);
        if (value_of_digit < 0) return std::unexpected(HexNumberError::InvalidDigit);
        // Testing digit > limit first keeps limit - digit from wrapping. With limit 255, value 15
        // and digit 15 pass, as (255 - 15) / 16 is 15; value 16 fails.
        const auto digit = static_cast<std::uint64_t>(value_of_digit);
        // value * 16 + digit <= limit, asked without overflowing.
        if (digit > limit || value > (limit - digit) / 16) return std::unexpected(HexNumberError::TooLarge);
        value = value * 16 + digit;
    }
    return value;
}

std::string percent_encode(std::string_view text, bool keep_slash) {
    std::string encoded;
    encoded.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside the digit
        // table.
        const auto byte = static_cast<unsigned char>(c);
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || c == '-' || c == '.' || c == '_' || c == '~' ||
                           (keep_slash && c == '/');
        if (plain) {
            encoded.push_back(c);
        } else {
            encoded.push_back('%');
            encoded.push_back(UPPER_HEX_DIGITS[byte >> 4]);
            encoded.push_back(UPPER_HEX_DIGITS[byte & 0x0F]);
        }
    }
    return encoded;
}

}  // namespace pak
