#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <string_view>

#include "dat/error.hpp"

namespace pak::dat {

// The namespaces the retail DAT files are read into. Plain C strings, so
// that a key holding an owned label can be brace-initialised from them.
inline constexpr const char* PORTAL_NAMESPACE = "eor/portal";
inline constexpr const char* CELL_NAMESPACE = "eor/cell";
inline constexpr const char* LOCAL_NAMESPACE = "eor/local";

// A validated namespace label ("eor/portal", "tessmarrow/core", ...), held as
// the zero-padded 32-byte field in which archives store it. Equality, order
// and hashing are those of the raw bytes, which equals the bytewise order of
// the labels.
class ResourceNamespace {
public:
    static constexpr std::size_t SIZE = 32;
    using Field = std::array<std::uint8_t, SIZE>;

    // Validates a label given as text.
    static DatResult<ResourceNamespace> create(std::string_view label);
    // Validates a field read from a file.
    static DatResult<ResourceNamespace> from_bytes(const Field& field);

    // The label: the field up to its first zero byte, or all 32 bytes.
    std::string_view as_str() const;
    const Field& bytes() const { return field_; }

    friend bool operator==(const ResourceNamespace&, const ResourceNamespace&) = default;
    friend auto operator<=>(const ResourceNamespace&, const ResourceNamespace&) = default;

private:
    explicit ResourceNamespace(const Field& field) : field_(field) {}
    Field field_;
};

}  // namespace pak::dat

template <>
struct std::hash<pak::dat::ResourceNamespace> {
    std::size_t operator()(const pak::dat::ResourceNamespace& ns) const noexcept {
        const auto& bytes = ns.bytes();
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
};
