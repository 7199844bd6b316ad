#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pak::manifest {

inline constexpr std::uint8_t CATALOG_FORMAT_VERSION = 1;
// Reserved for catalogs with full 32-byte digests; not supported by this codec.
inline constexpr std::uint8_t CATALOG_FLAG_FULL_SHA256 = 0x01;
inline constexpr std::array<std::uint8_t, 4> CATALOG_MAGIC = {'T', 'M', 'N', 'S'};
inline constexpr std::array<std::uint8_t, 4> CATALOG_TRAILER = {'S', 'N', 'M', 'T'};
// Magic, version, flags, reserved u16, entry count u32, reserved u32.
inline constexpr std::size_t CATALOG_HEADER_SIZE = 16;
// The CRC-32 of everything before it, then the trailer.
inline constexpr std::size_t CATALOG_FOOTER_SIZE = 8;

using Digest16 = std::array<std::uint8_t, 16>;

// What a namespace catalog records of one bundle entry.
struct CatalogEntry {
    Digest16 digest{};  // first 16 bytes of the SHA-256 of the entry's bytes
    std::uint64_t size = 0;
    std::uint32_t file_id = 0;

    friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

// The file-id → digest table of one namespace ("TMNS" ... CRC-32 "SNMT").
class NamespaceCatalog {
public:
    // Takes the entries and sorts them by file id (stable).
    NamespaceCatalog(std::string namespace_label, std::uint8_t flags, std::vector<CatalogEntry> entries);

    const std::string& namespace_label() const { return namespace_; }
    std::uint8_t flags() const { return flags_; }
    const std::vector<CatalogEntry>& entries() const { return entries_; }

    // Header and entries: the file up to, not including, the checksum. Fails
    // with an internal error text for a catalog that must never be written.
    std::expected<std::vector<std::uint8_t>, std::string> encode_body() const;

    // The whole file: body, CRC-32 of the body, trailer.
    std::expected<std::vector<std::uint8_t>, std::string> encode() const;

private:
    std::string namespace_;
    std::uint8_t flags_;
    std::vector<CatalogEntry> entries_;
};

// Decodes a catalog file, checking magic, version, flags, checksum, trailer,
// the entry count and every variable-length integer; for clients and tools
// that read what the writer wrote. Entries come back in file order
// (ascending file id).
std::expected<std::vector<CatalogEntry>, std::string> read_catalog(std::span<const std::uint8_t> bytes);

// The entry count in a catalog's header (its first CATALOG_HEADER_SIZE
// bytes, or more), where they begin with the magic; none otherwise. Nothing
// else is checked: for a summary that must cost little whatever the
// catalog's size, not for reading its entries.
std::optional<std::uint32_t> catalog_header_entry_count(std::span<const std::uint8_t> header);

}  // namespace pak::manifest
