/*
 * Reads and writes TMA archives, laid out as header, entry data, namespace metadata and entry
 * index. The reader checks the header and layout, loads the namespace spans into memory, and then
 * finds an entry by searching first the spans and then the index on the source, so lookups need
 * sorted spans and sorted ids. The writer streams each entry's bytes as it is added and keeps the
 * records in memory; finishing sorts them, writes metadata and index, and fills in the header
 * last. The record read and encode functions are shared by both sides and must agree on field
 * order.
 */
#include "dat/archive.hpp"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/record_reader.hpp"
#include "common/try.hpp"

namespace pak::dat {
namespace {

// Keeps the byte size of the index within 32 bits. An entry takes 60 bytes, so 71582788 entries
// need 4294967280 bytes, while one more would need 4294967340 and pass UINT32_MAX.
constexpr std::uint32_t MAX_INDEXABLE_ENTRIES = UINT32_MAX / TmaEntry::SIZE;  // 71582788
constexpr int COMPRESSION_LEVEL = 3;
// Holds 136 index entries of 60 bytes (8160 bytes); the 137th makes the buffer drain first.
constexpr std::size_t RECORD_BUFFER_SIZE = 8 * 1024;
// A zstd block yields at most 128 KiB from at least 4 bytes of input, so no
// frame expands by much more than 2^15. Frames that claim more are decoded in
// steps instead of trusted with an allocation of their claim.
constexpr std::uint64_t PLAUSIBLE_EXPANSION = std::uint64_t{1} << 16;
// Smallest starting buffer for stepwise decoding, unless the entry's own size limit is lower.
constexpr std::size_t FIRST_STEP = 64 * 1024;
constexpr const char* LOGGER_NAME = "tessmarrow_dat::archive";

// Copies N raw bytes and moves the cursor past them. The remaining length is tested first, so a
// short input leaves the cursor where it was.
template <std::size_t N>
RecordResult<std::array<std::uint8_t, N>> read_bytes(ByteCursor& cursor) {
    if (cursor.remaining() < N) return std::unexpected(RecordError::end_of_input());
    std::array<std::uint8_t, N> bytes{};
    std::memcpy(bytes.data(), cursor.bytes().data() + cursor.position(), N);
    cursor.skip(N);
    return bytes;
}

// Appends little-endian fields to a fixed-size record.
template <std::size_t N>
class RecordEncoder {
public:
    // Copies the value's bytes as they lie in memory, so the little-endian layout holds on a
    // little-endian host. The fields of one chain must add up to exactly N: fewer leave zeros at
    // the end, and more would write beyond the array. Putting fields one at a time keeps any
    // struct padding out of the file.
    template <class T>
    RecordEncoder& put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(bytes_.data() + position_, &value, sizeof value);
        position_ += sizeof value;
        return *this;
    }
    std::array<std::uint8_t, N> done() const { return bytes_; }

private:
    std::array<std::uint8_t, N> bytes_{};
    std::size_t position_ = 0;
};

DatError corruption(std::string message) { return DatError::corruption(std::move(message)); }

// Reports a failed write as a record error carrying the I/O error's text. Header writes and drains
// in the middle of a run of records use this form, while a failure in the closing flush is a plain
// I/O error, so callers can meet either kind for the same cause.
DatError record_write_error(const IoError& error) {
    return DatError::record_read(RecordError::end_of_input(error.display()));
}

// Sole owner of a zstd decoding context. Copying is deleted because two owners would free the same
// context. The pointer is null when zstd could not create one.
struct DecompressionContext {
    DecompressionContext() : context(ZSTD_createDCtx()) {}
    ~DecompressionContext() { ZSTD_freeDCtx(context); }
    DecompressionContext(const DecompressionContext&) = delete;
    DecompressionContext& operator=(const DecompressionContext&) = delete;
    ZSTD_DCtx* context;
};

// Returns the calling thread's context, or null if it could not be created. The pointer stays
// owned by the thread's holder: callers must not free it or hand it to another thread.
ZSTD_DCtx* decompression_context() {
    // One context per thread, reused: creating one costs more than a small entry.
    thread_local DecompressionContext holder;
    // A previous decode may have stopped in the middle of a frame; without the reset its leftover
    // state would run into the next entry.
    if (holder.context != nullptr) ZSTD_DCtx_reset(holder.context, ZSTD_reset_session_and_parameters);
    return holder.context;
}

// The total content size that every frame of `stored` records, or nothing
// when a frame records none or cannot be parsed.
std::optional<std::uint64_t> recorded_content_size(std::span<const std::uint8_t> stored) {
    // Walks the input frame by frame, since stored data may be several frames in a row. Two frames
    // that record 100 and 50 bytes give 150.
    std::uint64_t total = 0;
    std::size_t position = 0;
    while (position < stored.size()) {
        const auto* frame = stored.data() + position;
        const std::size_t frame_length = ZSTD_findFrameCompressedSize(frame, stored.size() - position);
        if (ZSTD_isError(frame_length)) return std::nullopt;
        const unsigned long long content = ZSTD_getFrameContentSize(frame, frame_length);
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR) return std::nullopt;
        // Saturates instead of wrapping, so that huge claims cannot add up to a small total that
        // passes the caller's size test.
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
    // One byte more than expected, which lets too much output show itself. With an expected size
    // of 100000 the limit is 100001: filling the buffer to that point proves the content is too
    // long, while 100000 bytes still leave one byte free.
    const std::size_t limit = std::size_t{expected_size} + 1;
    // Starts from four times the stored size, at least 64 KiB and at most the limit. For 1000
    // stored bytes and a limit of 100001 the first buffer is 65536 bytes, and the next growth goes
    // to 100001 instead of 131072.
    std::vector<std::uint8_t> output(std::min(limit, std::max(FIRST_STEP, stored.size() * 4)));
    ZSTD_inBuffer input{stored.data(), stored.size(), 0};
    std::size_t produced = 0;
    std::size_t pending = 0;
    while (true) {
        if (produced == output.size()) {
            if (output.size() >= limit) return std::nullopt;
            output.resize(std::min(limit, output.size() * 2));
        }
        // The output position starts at the bytes already produced, so each round appends. The
        // structure is rebuilt every round because a resize may have moved the buffer.
        ZSTD_outBuffer out{output.data(), output.size(), produced};
        pending = ZSTD_decompressStream(context, &out, &input);
        if (ZSTD_isError(pending)) return std::nullopt;
        produced = out.pos;
        // Used-up input alone does not mean the end, because the decoder may still hold output
        // that found no room. Only when space is left over as well has it handed out all it could.
        if (input.pos == input.size && produced < output.size()) break;
    }
    if (pending != 0) return std::nullopt;  // the last frame is cut short
    output.resize(produced);
    return output;
}

// Finds the logger by name or builds one that shares the default logger's sinks. May return null
// when there is no default logger, so callers test the result.
std::shared_ptr<spdlog::logger> archive_logger() {
    try {
        if (auto existing = spdlog::get(LOGGER_NAME)) return existing;
        auto fallback = spdlog::default_logger();
        if (!fallback) return nullptr;
        auto logger = std::make_shared<spdlog::logger>(LOGGER_NAME, fallback->sinks().begin(),
                                                       fallback->sinks().end());
        // Registers the logger and applies the levels configured from the environment.
        spdlog::initialize_logger(logger);
        return logger;
    } catch (const spdlog::spdlog_ex&) {
        // Registration throws if the name is already taken, for instance when another thread
        // registered it after the lookup above; the default logger then serves instead.
        return spdlog::default_logger();
    }
}

// Writes fixed-size records through an 8 KiB buffer.
class BufferedRecordWriter {
public:
    // Borrows the descriptor and does not close it. The destructor writes nothing, so records
    // still in the buffer are lost unless flush is called at the end.
    explicit BufferedRecordWriter(int descriptor) : descriptor_(descriptor) { buffer_.reserve(RECORD_BUFFER_SIZE); }

    DatResult<void> write_record(std::span<const std::uint8_t> record) {
        // Drains before adding a record that would not fit, so the buffer stays within its
        // reserved size for the 4-, 40- and 60-byte records used here.
        if (buffer_.size() + record.size() > RECORD_BUFFER_SIZE) {
            if (auto written = drain(); !written) return std::unexpected(record_write_error(written.error()));
        }
        buffer_.insert(buffer_.end(), record.begin(), record.end());
        return {};
    }

    DatResult<void> flush() {
        if (auto written = drain(); !written) return std::unexpected(DatError::io(written.error()));
        return {};
    }

private:
    IoResult drain() {
        auto written = write_all(descriptor_, buffer_);
        // Clears the buffer after a failure too. Part of it may already be in the file, and
        // keeping it would write those bytes a second time on the next drain.
        buffer_.clear();
        return written;
    }

    int descriptor_;
    std::vector<std::uint8_t> buffer_;
};

// Seeking by zero from the current position reports the offset without moving it. The writer uses
// this to learn where the next bytes will land.
std::expected<std::uint64_t, IoError> current_position(int descriptor) {
    const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
    if (position < 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<std::uint64_t>(position);
}

}  // namespace

// The calls follow the order on disk and add up to 24 bytes (4 + 4 + 4 + 8 + 4). A change here
// needs the same change in encode. Magic and version are only read here; from_source judges their
// values.
RecordResult<TmaHeader> TmaHeader::read(ByteCursor& cursor) {
    TmaHeader header;
    RecordReader reader(cursor, "TmaHeader");
    reader.field("magic", header.magic, read_bytes<4>);
    reader.field("version", header.version, read_u32);
    reader.field("entry_count", header.entry_count, read_u32);
    reader.field("index_offset", header.index_offset, read_u64);
    reader.field("metadata_size", header.metadata_size, read_u32);
    return reader.finish(header);
}

std::array<std::uint8_t, TmaHeader::SIZE> TmaHeader::encode() const {
    return RecordEncoder<SIZE>().put(magic).put(version).put(entry_count).put(index_offset).put(metadata_size).done();
}

// A span is 40 bytes: the 32-byte namespace field, the index of its first entry and its entry
// count.
RecordResult<TmaNamespaceIndexEntry> TmaNamespaceIndexEntry::read(ByteCursor& cursor) {
    TmaNamespaceIndexEntry span;
    RecordReader reader(cursor, "TmaNamespaceIndexEntry");
    reader.field("namespace", span.namespace_field, read_bytes<ResourceNamespace::SIZE>);
    reader.field("start_index", span.start_index, read_u32);
    reader.field("entry_count", span.entry_count, read_u32);
    return reader.finish(span);
}

std::array<std::uint8_t, TmaNamespaceIndexEntry::SIZE> TmaNamespaceIndexEntry::encode() const {
    return RecordEncoder<SIZE>().put(namespace_field).put(start_index).put(entry_count).done();
}

// An entry is 60 bytes. The namespace field stays raw here and is not validated until namespace_id
// is called.
RecordResult<TmaEntry> TmaEntry::read(ByteCursor& cursor) {
    TmaEntry entry;
    RecordReader reader(cursor, "TmaEntry");
    reader.field("namespace", entry.namespace_field, read_bytes<ResourceNamespace::SIZE>);
    reader.field("file_id", entry.file_id, read_u32);
    reader.field("type_id", entry.type_id, read_u32);
    reader.field("offset", entry.offset, read_u64);
    reader.field("size", entry.size, read_u32);
    reader.field("comp_size", entry.comp_size, read_u32);
    reader.field("flags", entry.flags, read_u8);
    reader.field("storage_id", entry.storage_id, read_u8);
    reader.field("reserved", entry.reserved, read_u16);
    return reader.finish(entry);
}

std::array<std::uint8_t, TmaEntry::SIZE> TmaEntry::encode() const {
    return RecordEncoder<SIZE>()
        .put(namespace_field)
        .put(file_id)
        .put(type_id)
        .put(offset)
        .put(size)
        .put(comp_size)
        .put(flags)
        .put(storage_id)
        .put(reserved)
        .done();
}

DatResult<ResourceNamespace> TmaEntry::namespace_id() const { return ResourceNamespace::from_bytes(namespace_field); }

// ---- reader ----

DatResult<TmaReader> TmaReader::open(const std::filesystem::path& path) {
    auto file = open_read(path);
    if (!file) return std::unexpected(DatError::path_error(path, file.error()));
    return from_source(std::make_unique<FileSource>(std::move(*file)));
}

// Takes ownership of the source and returns a reader only when header, layout and spans have all
// passed. A source shorter than the 24-byte header fails as an I/O error.
DatResult<TmaReader> TmaReader::from_source(std::unique_ptr<FileExtPolyfill> source) {
    std::array<std::uint8_t, TmaHeader::SIZE> raw{};
    if (auto read = source->read_exact_at_compat(raw, 0); !read) {
        return std::unexpected(DatError::io(read.error()));
    }
    ByteCursor cursor(raw);
    auto header = TmaHeader::read(cursor);
    if (!header) return std::unexpected(DatError::record_read(std::move(header.error())));
    // Magic and version come before the other header fields are used, since those have a known
    // meaning only in this format and version.
    if (header->magic != TMA_MAGIC) return std::unexpected(DatError::invalid_magic("TMA"));
    if (header->version != TMA_VERSION) return std::unexpected(DatError::unsupported_version(header->version));
    auto length = source->len_compat();
    if (!length) return std::unexpected(DatError::io(length.error()));

    TmaReader reader(std::move(source), *header, *length);
    // Must run before the subtraction below, which would wrap if the metadata size were larger
    // than the index offset.
    PAK_TRY(reader.validate_layout());
    // The metadata ends where the index begins. With an index offset of 1000 and a metadata size
    // of 84, the block starts at 916.
    const std::uint64_t metadata_offset = header->index_offset - header->metadata_size;
    if (auto spans = reader.read_namespace_spans(metadata_offset, header->metadata_size, header->entry_count);
        !spans) {
        return std::unexpected(std::move(spans.error()));
    }
    return reader;
}

// Checks header numbers against each other and the file length without reading further. Each sum
// or difference is tested for wrapping before it is computed, so the order of the checks matters.
DatResult<void> TmaReader::validate_layout() const {
    const TmaHeader& header = header_;
    if (header.entry_count > MAX_INDEXABLE_ENTRIES) return std::unexpected(corruption("TMA index size overflow"));
    const std::uint64_t index_size = std::uint64_t{header.entry_count} * TmaEntry::SIZE;
    if (header.index_offset > UINT64_MAX - index_size) {
        return std::unexpected(corruption("TMA index range overflow"));
    }
    const std::uint64_t index_end = header.index_offset + index_size;
    // Bytes after the index are accepted; only an index that runs past the end is refused.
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
    // Lookups go through the spans, so entries without metadata could not be found. An archive
    // with no entries may have a metadata size of 0.
    if (header.entry_count != 0 && header.metadata_size == 0) {
        return std::unexpected(corruption("TMA v2 archives with entries must include namespace metadata"));
    }
    return {};
}

// Loads the span table and stores it only after every check has passed. The finished table is
// strictly sorted and covers the entries from 0 to total without gaps or overlaps, which
// find_in_namespace relies on. Spans of (start 0, count 3) and (start 3, count 2) are right for a
// total of 5.
DatResult<void> TmaReader::read_namespace_spans(std::uint64_t offset, std::uint32_t size, std::uint32_t total) {
    if (size == 0) return {};
    // The layout checks put the whole block inside the file, so its size is bounded by the file's.
    std::vector<std::uint8_t> block(size);
    if (auto read = source_->read_exact_at_compat(block, offset); !read) {
        return std::unexpected(DatError::io(read.error()));
    }
    ByteCursor cursor(block);
    auto count = read_u32(cursor);
    if (!count) return std::unexpected(DatError::record_read(std::move(count.error())));
    // Computed in 64 bits, so a large count cannot wrap. Two spans need 4 + 2 * 40 = 84 bytes. An
    // exact match is required before the reserve below, which ties that allocation to a block
    // already read.
    const std::uint64_t required = 4 + std::uint64_t{TmaNamespaceIndexEntry::SIZE} * *count;
    if (size != required) {
        return std::unexpected(corruption(
            fmt::format("TMA metadata size mismatch: header says {}, metadata contents require {}", size, required)));
    }
    std::vector<TmaNamespaceIndexEntry> spans;
    spans.reserve(*count);
    std::uint32_t expected_start = 0;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto span = TmaNamespaceIndexEntry::read(cursor);
        if (!span) return std::unexpected(DatError::record_read(std::move(span.error())));
        if (auto valid = ResourceNamespace::from_bytes(span->namespace_field); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
        // Strict order is what the binary search over spans needs, and it also rules out a
        // namespace that appears twice.
        if (!spans.empty() && !(spans.back().namespace_field < span->namespace_field)) {
            return std::unexpected(corruption("TMA namespace metadata is not strictly sorted"));
        }
        if (span->start_index != expected_start) {
            return std::unexpected(corruption(fmt::format(
                "TMA namespace metadata is not contiguous: expected start {}, found {}", expected_start,
                span->start_index)));
        }
        // Tested before the addition, because a wrapped end could look smaller than the total.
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
    // The checks in the loop stop spans from running past the total; this one catches entries at
    // the end that belong to no span.
    if (expected_start != total) {
        return std::unexpected(corruption(fmt::format(
            "TMA namespace metadata covered {} entries but header declares {}", expected_start, total)));
    }
    spans_ = std::move(spans);
    return {};
}

// Reads one index record straight from the source, with no cache. The index is not compared with
// the entry count, so callers must keep it within a checked span.
DatResult<TmaEntry> TmaReader::read_entry_at(std::uint32_t index) const {
    const std::uint64_t step = std::uint64_t{index} * TmaEntry::SIZE;
    // An offset that does not fit in 64 bits gets the same error as a read beyond the end.
    if (header_.index_offset > UINT64_MAX - step) return std::unexpected(DatError::io(IoError::unexpected_eof()));
    std::array<std::uint8_t, TmaEntry::SIZE> raw{};
    if (auto read = source_->read_exact_at_compat(raw, header_.index_offset + step); !read) {
        return std::unexpected(DatError::io(read.error()));
    }
    ByteCursor cursor(raw);
    auto entry = TmaEntry::read(cursor);
    if (!entry) return std::unexpected(DatError::record_read(std::move(entry.error())));
    return *entry;
}

DatResult<std::vector<std::uint8_t>> TmaReader::get_file_in_namespace(std::string_view label,
                                                                      std::uint32_t file_id) const {
    auto entry = find_in_namespace(label, file_id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return read_entry_data(*entry);
}

// Searches the spans in memory, then the index entries of the matching span, with one source read
// for each probe; a million entries take about 20 reads. The second search relies on file ids
// rising within a span, the order that finish writes.
DatResult<TmaEntry> TmaReader::find_in_namespace(std::string_view label, std::uint32_t file_id) const {
    auto namespace_id = ResourceNamespace::create(label);
    if (!namespace_id) return std::unexpected(std::move(namespace_id.error()));
    const auto& wanted = namespace_id->bytes();
    const auto span = std::lower_bound(
        spans_.begin(), spans_.end(), wanted,
        [](const TmaNamespaceIndexEntry& candidate, const auto& field) { return candidate.namespace_field < field; });
    // lower_bound gives the first span not below the wanted label, which may be a different
    // namespace, so equality must still be tested.
    if (span == spans_.end() || span->namespace_field != wanted) {
        return std::unexpected(DatError::not_found(file_id));
    }
    // An empty span is accepted on opening, and subtracting 1 from its count of 0 would wrap.
    if (span->entry_count == 0 || span->entry_count - 1 > UINT32_MAX - span->start_index) {
        return std::unexpected(DatError::not_found(file_id));
    }
    std::uint32_t low = span->start_index;
    // Both bounds are inclusive. A span with start 3 and count 4 gives low 3 and high 6, and the
    // first probe is at 4.
    std::uint32_t high = span->start_index + (span->entry_count - 1);
    while (low <= high) {
        const std::uint32_t middle = low + (high - low) / 2;
        auto entry = read_entry_at(middle);
        if (!entry) return std::unexpected(std::move(entry.error()));
        if (entry->file_id == file_id) return *entry;
        if (entry->file_id > file_id) {
            // Nothing lies below the first entry of the span. Without this stop, a span starting
            // at 0 would set high to 0 - 1, which wraps to the largest index and sends the search
            // out of the span.
            if (middle == span->start_index) break;
            high = middle - 1;
        } else {
            low = middle + 1;
        }
    }
    return std::unexpected(DatError::not_found(file_id));
}

// Returns the entry's content, decoded if its flag says so. The range is tested against the file
// length before the buffer is allocated, so a damaged comp_size cannot ask for more memory than
// the file is long.
DatResult<std::vector<std::uint8_t>> TmaReader::read_entry_data(const TmaEntry& entry) const {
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
    if (auto read = source_->read_exact_at_compat(stored, entry.offset); !read) {
        return std::unexpected(DatError::io(read.error()));
    }
    // An entry without the flag is returned as stored, with comp_size bytes; its size field is not
    // consulted.
    if ((entry.flags & TMA_FLAG_COMPRESSED) == 0) return stored;
    auto decompressed = decompress_zstd(stored, entry.size);
    if (!decompressed) return std::unexpected(DatError::decompression_failed(entry.file_id));
    // Catches output that is too short. Output longer than expected never gets this far:
    // decompress_zstd returns nothing for it, and it is reported as a failed decompression.
    if (decompressed->size() != entry.size) {
        return std::unexpected(corruption(fmt::format("Decompressed size mismatch for 0x{:08X}: expected {}, got {}",
                                                      entry.file_id, entry.size, decompressed->size())));
    }
    // The move is needed because the vector sits inside the optional, and returning it by name
    // would copy the whole content.
    return std::move(*decompressed);
}

std::optional<std::vector<std::uint8_t>> TmaReader::decompress_zstd(std::span<const std::uint8_t> stored,
                                                                    std::uint32_t expected_size) {
    // zstd decodes an empty input to nothing, successfully.
    if (stored.empty()) return std::vector<std::uint8_t>();
    ZSTD_DCtx* context = decompression_context();
    if (context == nullptr) return std::nullopt;
    if (const auto recorded = recorded_content_size(stored)) {
        // A frame decodes to exactly the size it records, or fails.
        if (*recorded > expected_size) return std::nullopt;
        // Allocates the recorded size at once only if it is plausible for the input: 100 stored
        // bytes may claim up to 6553600. A larger claim, or frames that record no size, go through
        // stepwise decoding, where memory follows the output really produced.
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

// ---- writer ----

struct TmaStreamWriter::Compressor {
    Compressor() : context(ZSTD_createCCtx()) {}
    ~Compressor() { ZSTD_freeCCtx(context); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // One zstd frame of the whole input at level 3, or zstd's error text.
    std::expected<std::span<const std::uint8_t>, std::string> compress(std::span<const std::uint8_t> input) {
        // The constructor cannot report a failed creation, so it surfaces here on each call, and
        // write_entry then stores the content uncompressed.
        if (context == nullptr) return std::unexpected("could not create a compression context");
        ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
        if (const std::size_t set = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, COMPRESSION_LEVEL);
            ZSTD_isError(set)) {
            return std::unexpected(ZSTD_getErrorName(set));
        }
        // compressBound is the worst case for one frame, so the output should fit without growing.
        // The buffer is reused: the returned span points into it and is valid only until the next
        // call.
        frame.resize(ZSTD_compressBound(input.size()));
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer out{frame.data(), frame.size(), 0};
        std::size_t pending = 0;
        do {
            // The whole input is offered with the end directive from the first call, so zstd knows
            // the total and records it in the frame. That lets decompress_zstd allocate the result
            // in one piece.
            pending = ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
            if (ZSTD_isError(pending)) return std::unexpected(ZSTD_getErrorName(pending));
            // With no room left and data still pending, further calls could make no progress and
            // the loop would not end.
            if (pending != 0 && out.pos == out.size) return std::unexpected("compressed frame exceeds its bound");
        } while (pending != 0);
        return std::span<const std::uint8_t>(frame.data(), out.pos);
    }

    ZSTD_CCtx* context;
    std::vector<std::uint8_t> frame;
};

// Mixes the file id into the namespace hash, so the many ids of one namespace get different
// values. Collisions between namespaces are left to the set's equality test.
std::size_t TmaStreamWriter::PairHash::operator()(const Pair& pair) const noexcept {
    return std::hash<ResourceNamespace>{}(pair.namespace_id) * 31 + pair.file_id;
}

TmaStreamWriter::TmaStreamWriter(UniqueFd file)
    : file_(std::move(file)), compressor_(std::make_unique<Compressor>()) {}
// The move operations and destructor are defined here because the unique_ptr member needs the
// complete Compressor type to delete it.
TmaStreamWriter::TmaStreamWriter(TmaStreamWriter&&) noexcept = default;
TmaStreamWriter& TmaStreamWriter::operator=(TmaStreamWriter&&) noexcept = default;
TmaStreamWriter::~TmaStreamWriter() = default;

DatResult<TmaStreamWriter> TmaStreamWriter::create(const std::filesystem::path& path) {
    auto file = create_file(path);
    if (!file) return std::unexpected(DatError::io(file.error()));
    TmaStreamWriter writer(std::move(*file));
    // Reserves the first 24 bytes, so entry data starts at offset 24. finish overwrites them once
    // the real values are known.
    if (auto written = write_all(writer.file_.get(), TmaHeader{}.encode()); !written) {
        return std::unexpected(record_write_error(written.error()));
    }
    return writer;
}

// The content goes to the file during this call, but the entry can be looked up only after finish
// has written the index.
DatResult<void> TmaStreamWriter::add(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                                     std::vector<std::uint8_t> bytes) {
    return write_entry(label, file_id, type_id, std::move(bytes));
}

DatResult<void> TmaStreamWriter::write_entry(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                                             std::vector<std::uint8_t> bytes) {
    auto namespace_id = ResourceNamespace::create(label);
    if (!namespace_id) return std::unexpected(std::move(namespace_id.error()));
    // The key is claimed before anything is written, so a call that fails later leaves it taken,
    // and another try with the same key gets the duplicate error.
    if (!added_.insert(Pair{*namespace_id, file_id}).second) {
        return std::unexpected(DatError::duplicate_namespaced_id(std::string(label), file_id));
    }
    // The format records sizes and the entry count in 32 bits.
    if (bytes.size() > UINT32_MAX) {
        return std::unexpected(DatError::other(
            fmt::format("TMA entry {}:{:08X} of {} bytes exceeds the format's 4 GiB limit", label, file_id, bytes.size())));
    }
    if (entries_.size() >= UINT32_MAX) {
        return std::unexpected(DatError::other("TMA archives hold at most 4294967295 entries"));
    }

    // Refers either to the caller's bytes or to the compressor's buffer, so the compressor must
    // not be used again before the write below.
    std::span<const std::uint8_t> stored = bytes;
    std::uint8_t flags = 0;
    if (auto frame = compressor_->compress(bytes); !frame) {
        if (auto logger = archive_logger()) {
            logger->warn("Compression failed for {}:0x{:08X}: {}", label, file_id, frame.error());
        }
    } else if (frame->size() < bytes.size()) {
        // The frame is kept only if it is strictly smaller. Empty content therefore stays raw with
        // a stored size of 0, since even an empty frame has a header.
        stored = *frame;
        flags |= TMA_FLAG_COMPRESSED;
    }

    // Must be read before the write, which moves the position past the entry.
    auto offset = current_position(file_.get());
    if (!offset) return std::unexpected(DatError::io(offset.error()));
    if (auto written = write_all(file_.get(), stored); !written) return std::unexpected(DatError::io(written.error()));

    TmaEntry entry;
    entry.namespace_field = namespace_id->bytes();
    entry.file_id = file_id;
    entry.type_id = type_id;
    entry.offset = *offset;
    entry.size = static_cast<std::uint32_t>(bytes.size());
    entry.comp_size = static_cast<std::uint32_t>(stored.size());
    entry.flags = flags;
    // Recorded only after a successful write. Bytes of a failed write may remain in the file, but
    // no index entry points to them.
    entries_.push_back(entry);
    return {};
}

// Consumes the writer. The steps depend on each other: sorting fixes the entry positions, spans
// refer to those positions, and the header needs the offsets of the two blocks written before it.
DatResult<void> TmaStreamWriter::finish() && {
    // The same order the reader searches by: namespace field bytewise, then file id. Sorting also
    // brings the entries of each namespace together, whatever order they were added in.
    std::sort(entries_.begin(), entries_.end(), [](const TmaEntry& a, const TmaEntry& b) {
        if (a.namespace_field != b.namespace_field) return a.namespace_field < b.namespace_field;
        return a.file_id < b.file_id;
    });
    std::vector<TmaNamespaceIndexEntry> spans;
    for (std::size_t position = 0; position < entries_.size(); ++position) {
        // Opens a new span whenever the namespace changes. Sorted entries A:1, A:5 and B:2 give A
        // with start 0 and count 2, and B with start 2 and count 1.
        if (spans.empty() || entries_[position].namespace_field != spans.back().namespace_field) {
            spans.push_back({entries_[position].namespace_field, static_cast<std::uint32_t>(position), 0});
        }
        ++spans.back().entry_count;
    }

    auto metadata_start = current_position(file_.get());
    if (!metadata_start) return std::unexpected(DatError::io(metadata_start.error()));
    PAK_TRY(write_metadata(spans));
    auto index_offset = current_position(file_.get());
    if (!index_offset) return std::unexpected(DatError::io(index_offset.error()));
    PAK_TRY(write_index());

    TmaHeader header;
    // Only the three values known now are set; magic and version keep the defaults of TmaHeader.
    // An archive without entries has a 4-byte metadata block holding the count 0, so its index
    // offset is 28.
    header.entry_count = static_cast<std::uint32_t>(entries_.size());
    header.index_offset = *index_offset;
    header.metadata_size = static_cast<std::uint32_t>(*index_offset - *metadata_start);
    // Written at offset 0 over the reserved bytes, and last, so the header does not describe an
    // index that failed to be written.
    if (auto written = write_all_at(file_.get(), header.encode(), 0); !written) {
        return std::unexpected(record_write_error(written.error()));
    }
    file_ = UniqueFd();
    return {};
}

// Writes the span count and then the spans, the layout read_namespace_spans expects. The block
// must end exactly where the index starts, because the reader finds it by counting back from
// there.
DatResult<void> TmaStreamWriter::write_metadata(const std::vector<TmaNamespaceIndexEntry>& spans) {
    BufferedRecordWriter writer(file_.get());
    const auto count = static_cast<std::uint32_t>(spans.size());
    std::array<std::uint8_t, 4> count_bytes{};
    std::memcpy(count_bytes.data(), &count, sizeof count);
    PAK_TRY(writer.write_record(count_bytes));
    for (const auto& span : spans) {
        PAK_TRY(writer.write_record(span.encode()));
    }
    return writer.flush();
}

// Writes the entries in their present order, so they must be sorted already. No count goes in
// front of them; the header carries it.
DatResult<void> TmaStreamWriter::write_index() {
    BufferedRecordWriter writer(file_.get());
    for (const auto& entry : entries_) {
        PAK_TRY(writer.write_record(entry.encode()));
    }
    return writer.flush();
}

}  // namespace pak::dat
