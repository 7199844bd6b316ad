/*
 * Quotes arbitrary bytes for display so that control characters, invisible characters and broken
 * UTF-8 show up as escapes. quote_path splits its input with validate_utf8 into valid runs and
 * invalid sequences. Valid runs go through append_escaped_valid, which decodes each character to
 * decide whether to copy or escape it; invalid bytes are written one by one in hex. Quotes and
 * backslashes are escaped as well, so an escape can't be mistaken for literal text.
 */
#include "common/quoted.hpp"

#include <cstdint>
#include <fmt/format.h>

#include "common/utf8.hpp"

namespace pak {
namespace {

// Characters that have no visible form of their own: controls, format
// characters, line and paragraph separators, private use and non-characters.
bool is_printable(char32_t c) {
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    if (c == 0xAD || c == 0x34F || c == 0x61C || c == 0x180E) return false;
    // These ranges include zero-width characters and the marks that change text direction, which
    // could make a path look like another.
    if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E)) return false;
    if (c >= 0x2060 && c <= 0x206F) return false;
    if (c == 0xFEFF || (c >= 0xFFF0 && c <= 0xFFFB) || c == 0xFFFE || c == 0xFFFF) return false;
    if (c >= 0xE000 && c <= 0xF8FF) return false;
    // Planes 15 and 16 are private use, so everything from here up is refused.
    if (c >= 0xF0000) return false;
    return true;
}

// Decodes the character starting at `bytes[index]`; the input is valid UTF-8.
char32_t decode(std::string_view bytes, std::size_t index, std::size_t& width) {
    // Unsigned, because a negative char would pass the test for ASCII below.
    const auto lead = static_cast<std::uint8_t>(bytes[index]);
    auto continuation = [&](std::size_t offset) {
        return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[index + offset]) & 0x3F);
    };
    if (lead < 0x80) {
        width = 1;
        return lead;
    }
    if (lead < 0xE0) {
        width = 2;
        // The bytes C3 A9 give 3 << 6 | 0x29, which is 0xE9.
        return (char32_t(lead & 0x1F) << 6) | continuation(1);
    }
    if (lead < 0xF0) {
        width = 3;
        return (char32_t(lead & 0x0F) << 12) | (continuation(1) << 6) | continuation(2);
    }
    width = 4;
    return (char32_t(lead & 0x07) << 18) | (continuation(1) << 12) | (continuation(2) << 6) |
           continuation(3);
}

void append_escaped_valid(std::string& out, std::string_view valid) {
    std::size_t index = 0;
    while (index < valid.size()) {
        std::size_t width = 1;
        const char32_t c = decode(valid, index, width);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case '\0': out += "\\0"; break;
            default:
                if (is_printable(c)) {
                    // Copies the original bytes, so nothing has to be encoded again.
                    out.append(valid.substr(index, width));
                } else {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
                }
        }
        index += width;
    }
}

}  // namespace

std::string quote_path(std::string_view bytes) {
    std::string out = "\"";
    while (!bytes.empty()) {
        const auto error = validate_utf8(bytes);
        const std::size_t valid = error ? error->valid_up_to : bytes.size();
        append_escaped_valid(out, bytes.substr(0, valid));
        bytes.remove_prefix(valid);
        if (!error) break;
        // No length means the input ends inside a sequence, so all the remaining bytes are
        // invalid. Otherwise only the bad sequence is taken, and the loop validates again from the
        // byte after it.
        const std::size_t invalid = error->error_length.value_or(bytes.size());
        for (std::size_t i = 0; i < invalid; ++i) {
            fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<std::uint8_t>(bytes[i]));
        }
        bytes.remove_prefix(invalid);
    }
    out += '"';
    return out;
}

std::string quote_text(std::string_view text) {
    // Texts are UTF-8 by construction; should one not be, it is still shown
    // safely rather than passed through raw.
    return quote_path(text);
}

}  // namespace pak
