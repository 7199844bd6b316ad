/*
 * Turns the raw bytes of key and signature files into checked pieces, and bytes back into text.
 * The parsers split the input into lines first, then strip the fixed prefix from comment lines and
 * decode the base64 ones. Lines and stripped text are views into the caller's bytes, which must
 * outlive them, while decoded bytes are a copy of their own.
 */
#include "signing/encoding.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "signing/keys.hpp"

namespace pak::signing {

std::expected<std::vector<std::string_view>, std::string> split_lines(std::span<const std::uint8_t> bytes,
                                                                      std::size_t count) {
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.find('\0') != std::string_view::npos) return std::unexpected("not a text file: it holds a NUL byte");
    if (text.ends_with('\n')) text.remove_suffix(1);
    std::vector<std::string_view> lines;
    // One more than wanted is enough to know there are too many.
    while (lines.size() <= count) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // No break left means this was the last line. With a count of 2, "a\nb\n" has already lost
        // its final break and gives "a" and "b"; empty input still gives one empty line.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    if (lines.size() != count) {
        const std::string found = lines.size() > count ? fmt::format("more than {}", count) : std::to_string(lines.size());
        return std::unexpected(fmt::format("{} lines, expected {}", found, count));
    }
    return lines;
}

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text,
                                                                    std::size_t expected_length) {
    ensure_sodium();
    // Room for one byte more than expected, so that a longer text is told apart.
    std::vector<std::uint8_t> bytes(expected_length + 1);
    std::size_t length = 0;
    const char* end = nullptr;
    const int decoded = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                                          sodium_base64_VARIANT_ORIGINAL);
    // Given an end pointer, the decoder stops at the first foreign character and still reports
    // success, so trailing text shows only in where it stopped. The buffer may hold part of a
    // secret key by now, hence the wipe.
    if (decoded != 0 || end != text.data() + text.size()) {
        sodium_memzero(bytes.data(), bytes.size());
        return std::unexpected("not valid base64");
    }
    if (length != expected_length) {
        sodium_memzero(bytes.data(), bytes.size());
        return std::unexpected(fmt::format("{} bytes of base64, expected {}", length, expected_length));
    }
    // Shrinking does not reallocate, so no second copy of a secret is left behind.
    bytes.resize(length);
    return bytes;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    // The length counts a terminating NUL: 42 bytes give 56 characters, so 57 here.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(text.size() - 1);  // the terminating NUL
    return text;
}

std::expected<std::string_view, std::string> after_prefix(std::string_view line, std::string_view prefix,
                                                          std::string_view what) {
    if (!line.starts_with(prefix)) return std::unexpected(fmt::format("{} does not begin with \"{}\"", what, prefix));
    return line.substr(prefix.size());
}

}  // namespace pak::signing
