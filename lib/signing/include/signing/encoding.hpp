#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pak::signing {

// The lines of a minisign text file: split at "\n", a "\r" before it
// dropped, and the final line break optional. Fails when there are not
// exactly `count` lines, or a line is not valid text.
std::expected<std::vector<std::string_view>, std::string> split_lines(std::span<const std::uint8_t> bytes,
                                                                      std::size_t count);

// Standard base64 with padding, decoded only when it gives exactly
// `expected_length` bytes and nothing else is on the line.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text,
                                                                    std::size_t expected_length);

std::string encode_base64(std::span<const std::uint8_t> bytes);

// The text after `prefix` on a line that must begin with it.
std::expected<std::string_view, std::string> after_prefix(std::string_view line, std::string_view prefix,
                                                          std::string_view what);

}  // namespace pak::signing
