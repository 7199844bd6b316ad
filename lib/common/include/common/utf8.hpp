#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pak {

// Where a byte sequence stops being well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
struct Utf8Error {
    std::size_t valid_up_to = 0;
    // Length of the invalid sequence, or nothing when the input ends inside a
    // sequence that could still have been completed.
    std::optional<std::size_t> error_length;

    // "invalid utf-8 sequence of {} bytes from index {}" or
    // "incomplete utf-8 byte sequence from index {}".
    std::string display() const;
};

// The first error of `bytes`, or nothing when all of it is valid.
std::optional<Utf8Error> validate_utf8(std::string_view bytes);

}  // namespace pak
