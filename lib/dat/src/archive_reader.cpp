/*
 * Opens a TMA archive, checks its layout and finds and decodes single files in it. Opening reads
 * the header, validates the ranges it declares and loads the namespace spans into memory; index
 * entries and file contents stay in the source until asked for. A lookup searches the spans for
 * the namespace, then the part of the index that span covers, and the entry found leads to the
 * stored bytes, which are decompressed if flagged. Later steps do arithmetic that relies on the
 * checks made while opening.
 */
#include "dat/archive_reader.hpp"

#include <zstd.h>

#include <algorithm>
#include <fmt/format.h>

#include "common/try.hpp"

namespace pak::dat {
namespace {

// Keeps the byte size of the index within 32 bits: 71582788 * 60 = 4294967280.
constexpr std::uint32_t MAX_INDEXABLE_ENTRIES = UINT32_MAX / TmaEntry::SIZE;  // 71582788
// A zstd block yields at most 128 KiB from at least 4 bytes of input, so no
// frame expands by much more than 2^15. Frames that claim more are decoded in
// steps instead of trusted with an allocation of their claim.
constexpr std::uint64_t PLAUSIBLE_EXPANSION = std::uint64_t{1} << 16;
constexpr std::size_t FIRST_STEP = 64 * 1024;

DatError corruption(std::string message) { return DatError::corruption(std::move(message)); }

// Owns one zstd context. Copying is deleted because two owners would free the same context twice.
struct DecompressionContext {
    DecompressionContext() : context(ZSTD_createDCtx()) {}
    ~DecompressionContext() { ZSTD_freeDCtx(context); }
    DecompressionContext(const DecompressionContext&) = delete;
    DecompressionContext& operator=(const DecompressionContext&) = delete;
    ZSTD_DCtx* context;
};

// Returns the calling thread's context, or null if zstd could not create one. The thread-local
// holder keeps ownership, so callers must not free the pointer, and the next call on the same
// thread resets it.
ZSTD_DCtx* decompression_context() {
    // One context per thread, reused: creating one costs more than a small entry.
    thread_local DecompressionContext holder;
    // An earlier decode may have stopped in the middle of a frame; the reset drops that state
    // before the context is used again.
    if (holder.context != nullptr) ZSTD_DCtx_reset(holder.context, ZSTD_reset_session_and_parameters);
    return holder.context;
}

// The total content size that every frame of `stored` records, or nothing
// when a frame records none or cannot be parsed.
std::optional<std::uint64_t> recorded_content_size(std::span<const std::uint8_t> stored) {
    std::uint64_t total = 0;
    std::size_t position = 0;
    while (position < stored.size()) {
        const auto* frame = stored.data() + position;
        // Finds where this frame ends without decoding it, which is how the loop reaches the next
        // of several concatenated frames.
        const std::size_t frame_length = ZSTD_findFrameCompressedSize(frame, stored.size() - position);
        if (ZSTD_isError(frame_length)) return std::nullopt;
        const unsigned long long content = ZSTD_getFrameContentSize(frame, frame_length);
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
        // The sum saturates instead of wrapping, since a wrapped total could look small enough to
        // pass the caller's comparison with expected_size.
        total = content > UINT64_MAX - total ? UINT64_MAX : total + content;
        position += frame_length;
    }
    return total;
}

// Streams the frames into a buffer that grows with the output actually
// produced, and gives up as soon as it passes `expected_size`.
std::optional<std::vector<std::uint8_t>> decompress_in_steps(ZSTD_DCtx* context,
                                                             std::span<const std::uint8_t> stored,
                                                             std::uint32_t expected_size) {
    // One byte more than expected, so that an overrun can be seen. For an expected_size of 100 the
    // buffer may reach 101 bytes: 100 bytes of output leave room and are accepted, while a 101st
    // fills it and the next pass returns nothing.
    const std::size_t limit = std::size_t{expected_size} + 1;
    // Starts at four times the input but at least 64 KiB, capped by the limit. 10000 stored bytes
    // start with 65536, 20000 with 80000.
    std::vector<std::uint8_t> output(std::min(limit, std::max(FIRST_STEP, stored.size() * 4)));
    ZSTD_inBuffer input{stored.data(), stored.size(), 0};
    std::size_t produced = 0;
    std::size_t pending = 0;
    while (true) {
        if (produced == output.size()) {
            if (output.size() >= limit) return std::nullopt;
            output.resize(std::min(limit, output.size() * 2));
        }
        // The decoder continues at `produced`. The descriptor is rebuilt on each pass because
        // resize may have moved the buffer.
        ZSTD_outBuffer out{output.data(), output.size(), produced};
        pending = ZSTD_decompressStream(context, &out, &input);
        if (ZSTD_isError(pending)) return std::nullopt;
        produced = out.pos;
        if (input.pos == input.size && produced < output.size()) break;
    }
    if (pending != 0) return std::nullopt;  // the last frame is cut short
    output.resize(produced);
    return output;
}

}  // namespace

DatResult<TmaReader> TmaReader::open(const std::filesystem::path& path) {
    auto file = open_read(path);
    if (!file) return std::unexpected(DatError::path_error(path, file.error()));
    return from_source(std::make_unique<FileSource>(std::move(*file)));
}

// Takes ownership of the source and returns a reader only after the header, the layout and the
// namespace spans have passed their checks. The layout check must run before the spans are read,
// because it bounds both the offset and the size of that read.
DatResult<TmaReader> TmaReader::from_source(std::unique_ptr<PositionalSource> source) {
    std::array<std::uint8_t, TmaHeader::SIZE> raw{};
    if (auto read = source->read_exact_at(raw, 0); !read) {
        return std::unexpected(DatError::io(read.error()));
    }
    ByteCursor cursor(raw);
    auto header = TmaHeader::read(cursor);
    if (!header) return std::unexpected(DatError::record_read(std::move(header.error())));
    if (header->magic != TMA_MAGIC) return std::unexpected(DatError::invalid_magic("TMA"));
    if (header->version != TMA_VERSION) return std::unexpected(DatError::unsupported_version(header->version));
    auto length = source->length();
    if (!length) return std::unexpected(DatError::io(length.error()));

    TmaReader reader(std::move(source), *header, *length);
    PAK_TRY(reader.validate_layout());
    // Cannot wrap: validate_layout has refused a metadata_size greater than index_offset.
    const std::uint64_t metadata_offset = header->index_offset - header->metadata_size;
    PAK_TRY(reader.read_namespace_spans(metadata_offset, header->metadata_size, header->entry_count));
    return reader;
}

// Checks that header, metadata block and index lie in that order inside the file, with the
// metadata ending where the index starts. For 3 entries and an index_offset of 1000 the index ends
// at 1000 + 3 * 60 = 1180, which the file must reach; a metadata_size of 100 puts the block at
// 900, which must not fall inside the header. Bytes after the index are accepted.
DatResult<void> TmaReader::validate_layout() const {
    const TmaHeader& header = header_;
    if (header.entry_count > MAX_INDEXABLE_ENTRIES) return std::unexpected(corruption("TMA index size overflow"));
    const std::uint64_t index_size = std::uint64_t{header.entry_count} * TmaEntry::SIZE;
    // Compared by subtraction, because the sum itself could wrap and then pass the file length
    // check.
    if (header.index_offset > UINT64_MAX - index_size) {
        return std::unexpected(corruption("TMA index range overflow"));
    }
    const std::uint64_t index_end = header.index_offset + index_size;
    if (index_end > file_length_) {
        return std::unexpected(
            corruption(fmt::format("TMA index extends beyond file size ({} > {})", index_end, file_length_)));
    }
    if (header.metadata_size > header.index_offset) {
        return std::unexpected(corruption("TMA metadata offset underflow"));
    }
    const std::uint64_t metadata_offset = header.index_offset - header.metadata_size;
    if (metadata_offset < TmaHeader::SIZE) {
        return std::unexpected(
            corruption(fmt::format("TMA metadata offset {} is within header area", metadata_offset)));
    }
    // Without spans no lookup could reach the entries. An archive with no entries may leave the
    // metadata out.
    if (header.entry_count != 0 && header.metadata_size == 0) {
        return std::unexpected(corruption("TMA v2 archives with entries must include namespace metadata"));
    }
    return {};
}

// Loads the span table and accepts it only if the spans are strictly sorted by namespace and
// together cover the entries 0 to total without gap or overlap. With a total of 5, the spans
// (start 0, count 2) and (start 2, count 3) pass; a second start of 1 or 3 fails.
DatResult<void> TmaReader::read_namespace_spans(std::uint64_t offset, std::uint32_t size, std::uint32_t total) {
    if (size == 0) return {};
    // The layout checks put the whole block inside the file, so its size is bounded by the file's.
    std::vector<std::uint8_t> block(size);
    if (auto read = source_->read_exact_at(block, offset); !read) {
        return std::unexpected(DatError::io(read.error()));
    }
    ByteCursor cursor(block);
    auto count = read_u32(cursor);
    if (!count) return std::unexpected(DatError::record_read(std::move(count.error())));
    // Widened to 64 bits so that a large count cannot wrap to a matching size. The leading 4 is
    // the count field itself.
    const std::uint64_t required = 4 + std::uint64_t{TmaNamespaceIndexEntry::SIZE} * *count;
    if (size != required) {
        return std::unexpected(corruption(
            fmt::format("TMA metadata size mismatch: header says {}, metadata contents require {}", size, required)));
    }
    std::vector<TmaNamespaceIndexEntry> spans;
    // The count is backed by bytes already read by now, since the size had to match, so this
    // reservation stays in proportion to the block.
    spans.reserve(*count);
    std::uint32_t expected_start = 0;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto span = TmaNamespaceIndexEntry::read(cursor);
        if (!span) return std::unexpected(DatError::record_read(std::move(span.error())));
        PAK_TRY(ResourceNamespace::from_bytes(span->namespace_field));
        // Strict order also rules out a namespace listed twice. The binary search in
        // find_in_namespace depends on it.
        if (!spans.empty() && !(spans.back().namespace_field < span->namespace_field)) {
            return std::unexpected(corruption("TMA namespace metadata is not strictly sorted"));
        }
        if (span->start_index != expected_start) {
            return std::unexpected(corruption(fmt::format(
                "TMA namespace metadata is not contiguous: expected start {}, found {}", expected_start,
                span->start_index)));
        }
        if (span->entry_count > UINT32_MAX - span->start_index) {
            return std::unexpected(corruption("TMA namespace span overflow"));
        }
        const std::uint32_t end = span->start_index + span->entry_count;
        if (end > total) {
            return std::unexpected(
                corruption(fmt::format("TMA namespace span exceeds total entry count ({} > {})", end, total)));
        }
        spans.push_back(*span);
        expected_start = end;
    }
    if (expected_start != total) {
        return std::unexpected(corruption(fmt::format(
            "TMA namespace metadata covered {} entries but header declares {}", expected_start, total)));
    }
    // Stored only once the whole table has passed, so a failure leaves spans_ as it was.
    spans_ = std::move(spans);
    return {};
}

// index counts from the start of the whole index, not of a namespace. It is not compared with
// entry_count here; find_in_namespace takes its indices from spans already checked against that
// count.
DatResult<TmaEntry> TmaReader::read_entry_at(std::uint32_t index) const {
    const std::uint64_t step = std::uint64_t{index} * TmaEntry::SIZE;
    if (header_.index_offset > UINT64_MAX - step) return std::unexpected(DatError::io(IoError::unexpected_eof()));
    std::array<std::uint8_t, TmaEntry::SIZE> raw{};
    if (auto read = source_->read_exact_at(raw, header_.index_offset + step); !read) {
        return std::unexpected(DatError::io(read.error()));
    }
    ByteCursor cursor(raw);
    auto entry = TmaEntry::read(cursor);
    if (!entry) return std::unexpected(DatError::record_read(std::move(entry.error())));
    return *entry;
}

DatResult<std::vector<std::uint8_t>> TmaReader::get_file_in_namespace(std::string_view label,
                                                                      std::uint32_t file_id) const {
    PAK_TRY_ASSIGN(const auto entry, find_in_namespace(label, file_id));
    return read_entry_data(entry);
}

// Searches twice: first the spans in memory for the namespace, then the index entries of that
// span, reading one record from the source per probe. The second search needs file_ids ascending
// within a span, the order TmaStreamWriter::finish sorts them into.
DatResult<TmaEntry> TmaReader::find_in_namespace(std::string_view label, std::uint32_t file_id) const {
    PAK_TRY_ASSIGN(const auto namespace_id, ResourceNamespace::create(label));
    const auto& wanted = namespace_id.bytes();
    const auto span = std::lower_bound(
        spans_.begin(), spans_.end(), wanted,
        [](const TmaNamespaceIndexEntry& candidate, const auto& field) { return candidate.namespace_field < field; });
    // lower_bound gives the first span not less than the wanted one, which may belong to a
    // different namespace.
    if (span == spans_.end() || span->namespace_field != wanted) {
        return std::unexpected(DatError::not_found(file_id));
    }
    // A span with no entries passes the checks at opening, and entry_count - 1 would wrap for it
    // below.
    if (span->entry_count == 0 || span->entry_count - 1 > UINT32_MAX - span->start_index) {
        return std::unexpected(DatError::not_found(file_id));
    }
    std::uint32_t low = span->start_index;
    std::uint32_t high = span->start_index + (span->entry_count - 1);
    while (low <= high) {
        const std::uint32_t middle = low + (high - low) / 2;
        PAK_TRY_ASSIGN(const auto entry, read_entry_at(middle));
        if (entry.file_id == file_id) return entry;
        if (entry.file_id > file_id) {
            // At the first entry of the span nothing is left to the left. Leaving here also keeps
            // middle - 1 from wrapping to 4294967295 when the span starts at 0.
            if (middle == span->start_index) break;
            high = middle - 1;
        } else {
            low = middle + 1;
        }
    }
    return std::unexpected(DatError::not_found(file_id));
}

DatResult<std::vector<std::uint8_t>> TmaReader::read_entry_data(const TmaEntry& entry) const {
    PAK_TRY_ASSIGN(auto stored, read_stored_bytes(entry));
    return decode_stored_bytes(entry, std::move(stored));
}

// Returns the bytes as stored, still compressed if the entry is. Both range checks come before the
// allocation, so comp_size cannot ask for more memory than the file has bytes.
DatResult<std::vector<std::uint8_t>> TmaReader::read_stored_bytes(const TmaEntry& entry) const {
    if (entry.offset > UINT64_MAX - entry.comp_size) {
        return std::unexpected(corruption(fmt::format("Entry offset overflow for 0x{:08X}: offset {} + comp_size {}",
                                                      entry.file_id, entry.offset, entry.comp_size)));
    }
    const std::uint64_t end = entry.offset + entry.comp_size;
    if (end > file_length_) {
        return std::unexpected(
            corruption(fmt::format("Entry range out of bounds for 0x{:08X}: offset {} + comp_size {} > file_len {}",
                                   entry.file_id, entry.offset, entry.comp_size, file_length_)));
    }
    std::vector<std::uint8_t> stored(entry.comp_size);
    if (auto read = source_->read_exact_at(stored, entry.offset); !read) {
        return std::unexpected(DatError::io(read.error()));
    }
    return stored;
}

// Entries without the compressed flag are passed through by move. For the others the decoded
// length must equal entry.size, because decompress_zstd also returns output that is shorter than
// expected.
DatResult<std::vector<std::uint8_t>> TmaReader::decode_stored_bytes(const TmaEntry& entry,
                                                                    std::vector<std::uint8_t> stored) {
    if ((entry.flags & TMA_FLAG_COMPRESSED) == 0) return stored;
    auto decompressed = decompress_zstd(stored, entry.size);
    if (!decompressed) return std::unexpected(DatError::decompression_failed(entry.file_id));
    if (decompressed->size() != entry.size) {
        return std::unexpected(corruption(fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}",
                                                      entry.file_id, entry.size, decompressed->size())));
    }
    return std::move(*decompressed);
}

// An upper bound on the output decompress_zstd returns for the same arguments, worked out without
// decoding. It follows the same branches, with 0 where that method refuses the input, so a change
// to one belongs in the other.
std::uint64_t TmaReader::decompression_room(std::span<const std::uint8_t> stored, std::uint32_t expected_size) {
    if (stored.empty()) return 0;
    const auto recorded = recorded_content_size(stored);
    if (!recorded) return expected_size;
    if (*recorded > expected_size) return 0;
    return *recorded <= stored.size() * PLAUSIBLE_EXPANSION ? *recorded : expected_size;
}

// Picks between two ways to decode. If the frames record a believable total, the output is
// allocated once at that size and decoded in one call; if the size is missing or implausibly large
// for the input, the buffer grows step by step. Nothing is returned on failure or when the output
// would exceed expected_size.
std::optional<std::vector<std::uint8_t>> TmaReader::decompress_zstd(std::span<const std::uint8_t> stored,
                                                                    std::uint32_t expected_size) {
    // zstd decodes an empty input to nothing, successfully.
    if (stored.empty()) return std::vector<std::uint8_t>();
    ZSTD_DCtx* context = decompression_context();
    if (context == nullptr) return std::nullopt;
    if (const auto recorded = recorded_content_size(stored)) {
        // A frame decodes to exactly the size it records, or fails.
        if (*recorded > expected_size) return std::nullopt;
        // 20 stored bytes may claim up to 20 * 65536 = 1310720 bytes and still get the single
        // allocation.
        if (*recorded <= stored.size() * PLAUSIBLE_EXPANSION) {
            std::vector<std::uint8_t> output(static_cast<std::size_t>(*recorded));
            const std::size_t produced =
                ZSTD_decompressDCtx(context, output.data(), output.size(), stored.data(), stored.size());
            if (ZSTD_isError(produced)) return std::nullopt;
            output.resize(produced);
            return output;
        }
    }
    return decompress_in_steps(context, stored, expected_size);
}

}  // namespace pak::dat
