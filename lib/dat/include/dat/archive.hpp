#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/byte_cursor.hpp"
#include "dat/error.hpp"
#include "dat/namespace.hpp"
#include "dat/utils.hpp"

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
    std::array<std::uint8_t, SIZE> encode() const;
};

// One namespace's run of consecutive index records.
struct TmaNamespaceIndexEntry {
    ResourceNamespace::Field namespace_field{};
    std::uint32_t start_index = 0;
    std::uint32_t entry_count = 0;

    static constexpr std::size_t SIZE = 40;
    static RecordResult<TmaNamespaceIndexEntry> read(ByteCursor& cursor);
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
    std::array<std::uint8_t, SIZE> encode() const;

    // The namespace field as a validated namespace.
    DatResult<ResourceNamespace> namespace_id() const;
};

// Reads a TMA archive by position only: the header and namespace spans are
// validated and kept at open, index records are read on demand.
class TmaReader {
public:
    // Opens the file read-only and validates it.
    static DatResult<TmaReader> open(const std::filesystem::path& path);
    // Validates an archive held by any positional byte source.
    static DatResult<TmaReader> from_source(std::unique_ptr<FileExtPolyfill> source);

    const TmaHeader& header() const { return header_; }
    const std::array<std::uint8_t, 4>& magic() const { return header_.magic; }
    std::uint32_t version() const { return header_.version; }
    std::uint32_t entry_count() const { return header_.entry_count; }
    std::uint64_t index_offset() const { return header_.index_offset; }
    std::uint32_t metadata_size() const { return header_.metadata_size; }
    std::uint64_t file_length() const { return file_length_; }
    const std::vector<TmaNamespaceIndexEntry>& namespace_spans() const { return spans_; }

    // The index record at position `index` (not compared with entry_count).
    DatResult<TmaEntry> read_entry_at(std::uint32_t index) const;

    // A file's bytes, decompressed and size-checked, found by binary search
    // inside its namespace's span.
    DatResult<std::vector<std::uint8_t>> get_file_in_namespace(std::string_view label, std::uint32_t file_id) const;

    // The index record get_file_in_namespace would read, without reading its
    // bytes: callers can weigh its sizes first.
    DatResult<TmaEntry> find_in_namespace(std::string_view label, std::uint32_t file_id) const;
    // The bytes of a record found by find_in_namespace, decompressed and size-checked.
    DatResult<std::vector<std::uint8_t>> read_entry_data(const TmaEntry& entry) const;

    // Decompresses zstd frames into at most `expected_size` bytes; nothing
    // when zstd fails or the frames hold more. Never allocates more than the
    // frames can produce.
    static std::optional<std::vector<std::uint8_t>> decompress_zstd(std::span<const std::uint8_t> stored,
                                                                    std::uint32_t expected_size);

private:
    TmaReader(std::unique_ptr<FileExtPolyfill> source, TmaHeader header, std::uint64_t file_length)
        : source_(std::move(source)), header_(header), file_length_(file_length) {}

    DatResult<void> validate_layout() const;
    DatResult<void> read_namespace_spans(std::uint64_t offset, std::uint32_t size, std::uint32_t total);

    std::unique_ptr<FileExtPolyfill> source_;
    TmaHeader header_;
    std::uint64_t file_length_ = 0;
    std::vector<TmaNamespaceIndexEntry> spans_;
};

// Writes a TMA archive in one forward pass: entry data goes to disk as each
// file is added; only the 60-byte index records stay in memory until
// `finish` appends the metadata and index and rewrites the header.
class TmaStreamWriter {
public:
    TmaStreamWriter(TmaStreamWriter&&) noexcept;
    TmaStreamWriter& operator=(TmaStreamWriter&&) noexcept;
    ~TmaStreamWriter();

    // Creates or truncates the file and writes a provisional header.
    static DatResult<TmaStreamWriter> create(const std::filesystem::path& path);

    // Stores one file, as a zstd frame when that is strictly smaller.
    DatResult<void> add(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                        std::vector<std::uint8_t> bytes);

    // Writes the metadata, the sorted index and the final header, then closes the file.
    DatResult<void> finish() &&;

private:
    struct Pair {
        ResourceNamespace namespace_id;
        std::uint32_t file_id;
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    struct PairHash {
        std::size_t operator()(const Pair& pair) const noexcept;
    };
    struct Compressor;

    explicit TmaStreamWriter(UniqueFd file);

    DatResult<void> write_entry(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                                std::vector<std::uint8_t> bytes);
    DatResult<void> write_metadata(const std::vector<TmaNamespaceIndexEntry>& spans);
    DatResult<void> write_index();

    UniqueFd file_;
    std::vector<TmaEntry> entries_;
    std::unordered_set<Pair, PairHash> added_;
    std::unique_ptr<Compressor> compressor_;
};

}  // namespace pak::dat
