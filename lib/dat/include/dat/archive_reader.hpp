#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dat/archive_format.hpp"
#include "dat/error.hpp"
#include "dat/positional_source.hpp"

namespace pak::dat {

// Reads a TMA archive by position only: the header and namespace spans are
// validated and kept at open, index records are read on demand.
class TmaReader {
public:
    // Opens the file read-only and validates it.
    static DatResult<TmaReader> open(const std::filesystem::path& path);
    // Validates an archive held by any positional byte source.
    static DatResult<TmaReader> from_source(std::unique_ptr<PositionalSource> source);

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
    // The two steps of read_entry_data, so that a caller can weigh what
    // decoding will allocate once the stored bytes are known: the record's
    // stored bytes, range-checked against the file; then those bytes
    // decompressed when the record says so, and size-checked.
    DatResult<std::vector<std::uint8_t>> read_stored_bytes(const TmaEntry& entry) const;
    static DatResult<std::vector<std::uint8_t>> decode_stored_bytes(const TmaEntry& entry,
                                                                    std::vector<std::uint8_t> stored);

    // The most bytes decompress_zstd allocates for its output given these
    // stored bytes: the size their frame headers record when every frame
    // records one (0 when that is more than `expected_size`, which fails
    // before allocating), else `expected_size`.
    static std::uint64_t decompression_room(std::span<const std::uint8_t> stored, std::uint32_t expected_size);

    // Decompresses zstd frames into at most `expected_size` bytes; nothing
    // when zstd fails or the frames hold more. Never allocates more than the
    // frames can produce.
    static std::optional<std::vector<std::uint8_t>> decompress_zstd(std::span<const std::uint8_t> stored,
                                                                    std::uint32_t expected_size);

private:
    TmaReader(std::unique_ptr<PositionalSource> source, TmaHeader header, std::uint64_t file_length)
        : source_(std::move(source)), header_(header), file_length_(file_length) {}

    DatResult<void> validate_layout() const;
    DatResult<void> read_namespace_spans(std::uint64_t offset, std::uint32_t size, std::uint32_t total);

    std::unique_ptr<PositionalSource> source_;
    TmaHeader header_;
    std::uint64_t file_length_ = 0;
    std::vector<TmaNamespaceIndexEntry> spans_;
};

}  // namespace pak::dat
