/*
 * Writes a TMA archive in one pass over a file. Creating the writer puts down a placeholder
 * header, each add appends one payload, compressed when that saves space, and keeps its index
 * entry in memory. Finishing sorts the entries, appends the namespace metadata and the index, and
 * then overwrites the header with the real offsets. Payload, metadata and index writes follow the
 * descriptor's file position, which the offsets are read from, so nothing else may move it.
 */
#include "dat/archive_writer.hpp"

#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/try.hpp"

namespace pak::dat {
namespace {

constexpr int COMPRESSION_LEVEL = 3;
constexpr std::size_t RECORD_BUFFER_SIZE = 8 * 1024;
constexpr const char* LOGGER_NAME = "tessmarrow_dat::archive";

DatError record_write_error(const IoError& error) {
    return DatError::record_read(RecordError::end_of_input(error.display()));
}

// Looks the logger up by name and otherwise builds one on the default logger's sinks. The result
// can be null when there is no default logger, so callers must check it.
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
        return spdlog::default_logger();
    }
}

// Writes fixed-size records through an 8 KiB buffer.
class BufferedRecordWriter {
public:
    // Borrows the descriptor without closing it. No destructor writes the rest out, so flush must
    // be called after the last record.
    explicit BufferedRecordWriter(int descriptor) : descriptor_(descriptor), buffer_(RECORD_BUFFER_SIZE) {}

    // Takes any record with a SIZE and an appending encode.
    template <class Record>
    DatResult<void> write_record(const Record& record) {
        // Drains before a record that would not fit, so records are not split between writes. With
        // 60-byte entries, 136 fill 8160 bytes and the 137th triggers the drain.
        if (buffer_.size() + Record::SIZE > RECORD_BUFFER_SIZE) {
            if (auto written = drain(); !written) return std::unexpected(record_write_error(written.error()));
        }
        record.encode(buffer_);
        return {};
    }

    DatResult<void> flush() {
        if (auto written = drain(); !written) return std::unexpected(DatError::io(written.error()));
        return {};
    }

private:
    IoResult drain() {
        auto written = write_all(descriptor_, buffer_.bytes());
        // Cleared even when the write failed, so a failed batch is not written again.
        buffer_.clear();
        return written;
    }

    int descriptor_;
    ByteWriter buffer_;
};

// The namespace count that opens the metadata block.
struct SpanCount {
    static constexpr std::size_t SIZE = 4;
    std::uint32_t value = 0;
    void encode(ByteWriter& out) const { out.u32(value); }
};

std::expected<std::uint64_t, IoError> current_position(int descriptor) {
    // A seek by 0 from the current position reports the position without moving it.
    const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
    if (position < 0) return std::unexpected(IoError::from_errno(errno));
    return static_cast<std::uint64_t>(position);
}

}  // namespace

struct TmaStreamWriter::Compressor {
    Compressor() : context(ZSTD_createCCtx()) {}
    ~Compressor() { ZSTD_freeCCtx(context); }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // One zstd frame of the whole input at level 3, or zstd's error text.
    std::expected<std::span<const std::uint8_t>, std::string> compress(std::span<const std::uint8_t> input) {
        if (context == nullptr) return std::unexpected("could not create a compression context");
        ZSTD_CCtx_reset(context, ZSTD_reset_session_and_parameters);
        if (const std::size_t set = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, COMPRESSION_LEVEL);
            ZSTD_isError(set)) {
            return std::unexpected(ZSTD_getErrorName(set));
        }
        // The buffer is sized for zstd's worst case, so a whole frame fits without growing it.
        frame.resize(ZSTD_compressBound(input.size()));
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        ZSTD_outBuffer out{frame.data(), frame.size(), 0};
        std::size_t pending = 0;
        do {
            // Passing the whole input with ZSTD_e_end in the first call lets zstd record the
            // content size in the frame, which decompress_zstd uses to size its output. The return
            // value is what remains to be flushed; 0 means the frame is complete.
            pending = ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
            if (ZSTD_isError(pending)) return std::unexpected(ZSTD_getErrorName(pending));
            // With no room left the loop could make no more progress.
            if (pending != 0 && out.pos == out.size) return std::unexpected("compressed frame exceeds its bound");
        } while (pending != 0);
        return std::span<const std::uint8_t>(frame.data(), out.pos);
    }

    ZSTD_CCtx* context;
    std::vector<std::uint8_t> frame;
};

// Collisions are harmless, since the set still compares the pairs themselves.
std::size_t TmaStreamWriter::PairHash::operator()(const Pair& pair) const noexcept {
    return std::hash<ResourceNamespace>{}(pair.namespace_id) * 31 + pair.file_id;
}

TmaStreamWriter::TmaStreamWriter(UniqueFd file)
    : file_(std::move(file)), compressor_(std::make_unique<Compressor>()) {}
// The moves and the destructor are defined here because compressor_ needs the complete Compressor
// type to delete it.
TmaStreamWriter::TmaStreamWriter(TmaStreamWriter&&) noexcept = default;
TmaStreamWriter& TmaStreamWriter::operator=(TmaStreamWriter&&) noexcept = default;
TmaStreamWriter::~TmaStreamWriter() = default;

DatResult<TmaStreamWriter> TmaStreamWriter::create(const std::filesystem::path& path) {
    auto file = create_file(path);
    if (!file) return std::unexpected(DatError::io(file.error()));
    TmaStreamWriter writer(std::move(*file));
    // Reserves the header's bytes so that payloads start behind them; finish fills in the real
    // values.
    if (auto written = write_all(writer.file_.get(), TmaHeader{}.encode()); !written) {
        return std::unexpected(record_write_error(written.error()));
    }
    return writer;
}

DatResult<void> TmaStreamWriter::add(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                                     std::span<const std::uint8_t> bytes) {
    return write_entry(label, file_id, type_id, bytes);
}

// Validates, compresses, appends the payload and then remembers its entry. The entry is recorded
// last, so a payload whose write failed does not get into the index.
DatResult<void> TmaStreamWriter::write_entry(std::string_view label, std::uint32_t file_id, std::uint32_t type_id,
                                             std::span<const std::uint8_t> bytes) {
    PAK_TRY_ASSIGN(const auto namespace_id, ResourceNamespace::create(label));
    // insert reports whether the pair is new. The same file_id may appear in different namespaces,
    // but not twice in one.
    if (!added_.insert(Pair{namespace_id, file_id}).second) {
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

    std::span<const std::uint8_t> stored = bytes;
    std::uint8_t flags = 0;
    // A compression failure is logged and the bytes are stored raw. A frame is used only if
    // strictly smaller: 1000 bytes that compress to 1000 stay raw, and so does empty input, whose
    // frame is longer than nothing.
    if (auto frame = compressor_->compress(bytes); !frame) {
        if (auto logger = archive_logger()) {
            logger->warn("Compression failed for {}:0x{:08X}: {}", label, file_id, frame.error());
        }
    } else if (frame->size() < bytes.size()) {
        // Still valid after `frame` goes out of scope, because the bytes belong to the
        // compressor's buffer.
        stored = *frame;
        flags |= TMA_FLAG_COMPRESSED;
    }

    // Taken before the write, while the position is still the payload's first byte.
    auto offset = current_position(file_.get());
    if (!offset) return std::unexpected(DatError::io(offset.error()));
    if (auto written = write_all(file_.get(), stored); !written) return std::unexpected(DatError::io(written.error()));

    TmaEntry entry;
    entry.namespace_field = namespace_id.bytes();
    entry.file_id = file_id;
    entry.type_id = type_id;
    entry.offset = *offset;
    entry.size = static_cast<std::uint32_t>(bytes.size());
    entry.comp_size = static_cast<std::uint32_t>(stored.size());
    entry.flags = flags;
    entries_.push_back(entry);
    return {};
}

// Consumes the writer. The sort moves index entries, not payloads, and gives the order by
// namespace and then file_id that the reader's two searches depend on.
DatResult<void> TmaStreamWriter::finish() && {
    std::sort(entries_.begin(), entries_.end(), [](const TmaEntry& a, const TmaEntry& b) {
        if (a.namespace_field != b.namespace_field) return a.namespace_field < b.namespace_field;
        return a.file_id < b.file_id;
    });
    std::vector<TmaNamespaceIndexEntry> spans;
    for (std::size_t position = 0; position < entries_.size(); ++position) {
        // After sorting, a namespace's entries are adjacent, so a change of namespace opens a new
        // span. Namespaces A, A, B give (A, start 0, count 2) and (B, start 2, count 1).
        if (spans.empty() || entries_[position].namespace_field != spans.back().namespace_field) {
            spans.push_back({entries_[position].namespace_field, static_cast<std::uint32_t>(position), 0});
        }
        ++spans.back().entry_count;
    }

    auto metadata_start = current_position(file_.get());
    if (!metadata_start) return std::unexpected(DatError::io(metadata_start.error()));
    PAK_TRY(write_metadata(spans));
    // The index must directly follow the metadata, because the reader finds the metadata by
    // subtracting its size from index_offset.
    auto index_offset = current_position(file_.get());
    if (!index_offset) return std::unexpected(DatError::io(index_offset.error()));
    PAK_TRY(write_index());

    TmaHeader header;
    header.entry_count = static_cast<std::uint32_t>(entries_.size());
    header.index_offset = *index_offset;
    header.metadata_size = static_cast<std::uint32_t>(*index_offset - *metadata_start);
    // Written last, so the header does not point to an index before that index has been written.
    if (auto written = write_all_at(file_.get(), header.encode(), 0); !written) {
        return std::unexpected(record_write_error(written.error()));
    }
    file_ = UniqueFd();
    return {};
}

// Even with no spans the count of 0 is written, giving a 4-byte block that the reader accepts for
// an empty archive.
DatResult<void> TmaStreamWriter::write_metadata(const std::vector<TmaNamespaceIndexEntry>& spans) {
    BufferedRecordWriter writer(file_.get());
    PAK_TRY(writer.write_record(SpanCount{static_cast<std::uint32_t>(spans.size())}));
    for (const auto& span : spans) {
        PAK_TRY(writer.write_record(span));
    }
    return writer.flush();
}

// Writes entries_ in their current order, so finish has to sort them first.
DatResult<void> TmaStreamWriter::write_index() {
    BufferedRecordWriter writer(file_.get());
    for (const auto& entry : entries_) {
        PAK_TRY(writer.write_record(entry));
    }
    return writer.flush();
}

}  // namespace pak::dat
