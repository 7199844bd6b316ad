#pragma once

#include <array>
#include <cstdint>

#include "common/byte_cursor.hpp"
#include "common/byte_writer.hpp"
#include "dat/error.hpp"
#include "dat/namespace.hpp"

namespace pak::dat {

// Layout of a TMA archive (all integers little-endian, records packed):
//   header (24 bytes) | entry data | namespace metadata | index
// where the metadata block ends exactly where the index begins.

inline constexpr std::array<std::uint8_t, 4> TMA_MAGIC = {'T', 'M', 'A', 0};
inline constexpr std::uint32_t TMA_VERSION = 2;
// The stored bytes are one zstd frame.
inline constexpr std::uint8_t TMA_FLAG_COMPRESSED = 0x01;
// The entry is listed but the bundle import skips it.
inline constexpr std::uint8_t TMA_FLAG_SKIP_IMPORT = 0x04;

// The fixed header at offset 0.
struct TmaHeader {
    std::array<std::uint8_t, 4> magic = TMA_MAGIC;
    std::uint32_t version = TMA_VERSION;
    std::uint32_t entry_count = 0;
    std::uint64_t index_offset = 0;
    std::uint32_t metadata_size = 0;

    static constexpr std::size_t SIZE = 24;
    static RecordResult<TmaHeader> read(ByteCursor& cursor);
    // Appends the record's SIZE bytes.
    void encode(ByteWriter& out) const;
    std::array<std::uint8_t, SIZE> encode() const;
};

// One namespace's run of consecutive index records.
struct TmaNamespaceIndexEntry {
    ResourceNamespace::Field namespace_field{};
    std::uint32_t start_index = 0;
    std::uint32_t entry_count = 0;

    static constexpr std::size_t SIZE = 40;
    static RecordResult<TmaNamespaceIndexEntry> read(ByteCursor& cursor);
    // Appends the record's SIZE bytes.
    void encode(ByteWriter& out) const;
    std::array<std::uint8_t, SIZE> encode() const;
};

// One index record: where a file's stored bytes are and how to undo their storage.
struct TmaEntry {
    ResourceNamespace::Field namespace_field{};
    std::uint32_t file_id = 0;
    std::uint32_t type_id = 0;
    std::uint64_t offset = 0;
    std::uint32_t size = 0;       // bytes after decompression
    std::uint32_t comp_size = 0;  // bytes stored at `offset`
    std::uint8_t flags = 0;
    std::uint8_t storage_id = 0;
    std::uint16_t reserved = 0;

    static constexpr std::size_t SIZE = 60;
    static RecordResult<TmaEntry> read(ByteCursor& cursor);
    // Appends the record's SIZE bytes.
    void encode(ByteWriter& out) const;
    std::array<std::uint8_t, SIZE> encode() const;

    // The namespace field as a validated namespace.
    DatResult<ResourceNamespace> namespace_id() const;
};

}  // namespace pak::dat
