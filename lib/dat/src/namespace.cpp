/*
 * Holds a namespace label in a fixed-size field padded with zeros. A value comes either from text
 * through create or from a stored field through from_bytes, and both reject an empty label. as_str
 * recovers the text by searching for the first zero byte, so the padding rule is what gives the
 * label its length.
 */
#include "dat/namespace.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "common/utf8.hpp"

namespace pak::dat {

DatResult<ResourceNamespace> ResourceNamespace::create(std::string_view label) {
    if (label.empty()) {
        return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
    }
    // A label of exactly SIZE bytes is allowed and leaves no zero byte in the field.
    if (label.size() > SIZE) {
        return std::unexpected(DatError::invalid_namespace(
            fmt::format("namespace label '{}' exceeds {} bytes", label, SIZE)));
    }
    // A NUL inside the label would make as_str cut it short there.
    if (label.find('\0') != std::string_view::npos) {
        return std::unexpected(DatError::invalid_namespace(
            fmt::format("namespace label '{}' contains a NUL byte", label)));
    }
    // Zero-initialized, so the bytes behind the copied label are already the padding.
    Field field{};
    std::memcpy(field.data(), label.data(), label.size());
    return ResourceNamespace(field);
}

DatResult<ResourceNamespace> ResourceNamespace::from_bytes(const Field& field) {
    const auto terminator = std::find(field.begin(), field.end(), std::uint8_t{0});
    // Everything from the first zero on must be zero: 'a', 0, 0 passes, while 'a', 0, 'b' fails. A
    // full field has an empty tail and passes.
    const bool zero_padded = std::all_of(terminator, field.end(), [](std::uint8_t b) { return b == 0; });
    if (!zero_padded) {
        return std::unexpected(DatError::invalid_namespace(
            "namespace bytes must be zero-padded without embedded trailing data"));
    }
    const auto length = static_cast<std::size_t>(terminator - field.begin());
    if (length == 0) {
        return std::unexpected(DatError::invalid_namespace("namespace label cannot be empty"));
    }
    const std::string_view label(reinterpret_cast<const char*>(field.data()), length);
    if (const auto error = validate_utf8(label)) {
        return std::unexpected(DatError::invalid_namespace(
            fmt::format("namespace bytes are not valid UTF-8: {}", error->display())));
    }
    return ResourceNamespace(field);
}

// The view points into this object's own field, so it must not outlive the object.
std::string_view ResourceNamespace::as_str() const {
    const auto terminator = std::find(field_.begin(), field_.end(), std::uint8_t{0});
    const std::string_view label(reinterpret_cast<const char*>(field_.data()),
                                 static_cast<std::size_t>(terminator - field_.begin()));
    if (validate_utf8(label)) {
        // Unreachable for a value built by create or from_bytes.
        fmt::print(stderr, "internal error: validated resource namespace should remain valid UTF-8\n");
        std::abort();
    }
    return label;
}

}  // namespace pak::dat
