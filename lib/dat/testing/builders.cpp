#include "dat_testing/builders.hpp"

#include <zstd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "common/try.hpp"
#include "common/file_io.hpp"

namespace pak::dat::testing {

// Stops at the first error without calling finish, so the file then has no directory and no
// header.
DatResult<DatBuildSummary> write_dat(const std::filesystem::path& path, const DatBuilderOptions& options,
                                     const std::vector<DatFileSpec>& files) {
    PAK_TRY_ASSIGN(auto builder, DatBuilder::create(path, options));
    for (const auto& file : files) {
        PAK_TRY(builder.add_file(file.id, file.bytes, file.options));
    }
    return std::move(builder).finish();
}

// ---- DAT encoding ----

void put_le32(Bytes& bytes, std::uint64_t offset, std::uint32_t value) { put_le_at(bytes, offset, value); }
void put_le64(Bytes& bytes, std::uint64_t offset, std::uint64_t value) { put_le_at(bytes, offset, value); }

DatHeader make_dat_header(std::uint32_t block_size, std::uint32_t root_offset, std::uint32_t master_map_id) {
    DatHeader header;
    header.magic = 0x5442;
    header.block_size = block_size;
    header.root_offset = root_offset;
    header.master_map_id = master_map_id;
    return header;
}

void DatImage::put_u32(std::uint64_t offset, std::uint32_t value) { put_le_at(bytes_, offset, value); }

// Overwrites what is there and only ever grows the image. `bytes` must not point into this image,
// since the resize may move its storage.
void DatImage::put_bytes(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes_.size() < offset + bytes.size()) bytes_.resize(offset + bytes.size());
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void DatImage::put_header(const DatHeader& header) { put_bytes(DatHeader::OFFSET, encode_dat_header(header)); }

// Payload beyond the block's room is dropped. The image grows to cover the whole block, but a
// shorter payload written over an older block leaves the old tail bytes in place. With a block
// size of 4 or less, only the next pointer is written.
void DatImage::put_block(std::uint64_t offset, std::uint32_t next, std::span<const std::uint8_t> payload) {
    const std::size_t payload_size = block_size_ > 4 ? block_size_ - 4 : 0;
    put_u32(offset, next);
    put_bytes(offset + 4, payload.first(std::min(payload.size(), payload_size)));
    if (bytes_.size() < offset + 4 + payload_size) bytes_.resize(offset + 4 + payload_size);
}

// The block size must exceed 4, because with no payload room `take` would stay 0 and the loop
// would not end. A 1716-byte node in 1024-byte blocks is split into 1020 and 696 bytes, and the
// result is offset + 2048.
std::uint64_t DatImage::put_chain(std::uint64_t offset, std::span<const std::uint8_t> payload) {
    const std::size_t payload_size = block_size_ - 4;
    std::uint64_t block = offset;
    // Runs at least once, so an empty payload still produces one block with next pointer 0, unlike
    // write_chain, which writes none.
    do {
        const std::size_t take = std::min(payload.size(), payload_size);
        const bool last = take == payload.size();
        put_block(block, last ? 0 : static_cast<std::uint32_t>(block + block_size_), payload.first(take));
        payload = payload.subspan(take);
        block += block_size_;
    } while (!payload.empty());
    return block;
}

std::uint64_t DatImage::put_node(std::uint64_t offset, const DatNode& node) {
    return put_chain(offset, encode_dat_node(node));
}

// An offset already on a boundary is returned unchanged: with 1024-byte blocks, 1024 stays 1024
// and 1025 becomes 2048.
std::uint64_t DatImage::align(std::uint64_t offset) const {
    return (offset + block_size_ - 1) / block_size_ * block_size_;
}

DatResult<void> DatImage::write_to(const std::filesystem::path& path) const { return write_file_bytes(path, bytes_); }

// ---- TMA ----

DatResult<void> write_tma(const std::filesystem::path& path, const std::vector<TmaFileSpec>& files) {
    PAK_TRY_ASSIGN(auto writer, TmaStreamWriter::create(path));
    for (const auto& file : files) {
        PAK_TRY(writer.add(file.label, file.file_id, file.type_id, file.bytes));
    }
    return std::move(writer).finish();
}

// The metadata is the four-byte span count plus the spans, and the index starts right after it.
// With 10 data bytes and no spans, the index is at 24 + 10 + 4 = 38. These sums must match the
// order in which encode_tma writes the parts.
TmaHeader tma_header_for(const TmaLayout& layout) {
    TmaHeader header;
    header.entry_count = static_cast<std::uint32_t>(layout.entries.size());
    header.metadata_size = static_cast<std::uint32_t>(4 + TmaNamespaceIndexEntry::SIZE * layout.spans.size());
    header.index_offset = TmaHeader::SIZE + layout.data.size() + header.metadata_size;
    return header;
}

// Writes spans and entries just as the layout holds them, without sorting or checking, so a test
// can alter a layout before encoding it.
Bytes encode_tma(const TmaLayout& layout) {
    ByteWriter out;
    tma_header_for(layout).encode(out);
    out.append(layout.data).u32(static_cast<std::uint32_t>(layout.spans.size()));
    for (const auto& span : layout.spans) span.encode(out);
    for (const auto& entry : layout.entries) entry.encode(out);
    return std::move(out).take();
}

// Shorter labels are padded with zeros and longer ones are cut to the field size. A label that
// fills the field leaves no terminating zero.
ResourceNamespace::Field namespace_field(std::string_view label) {
    ResourceNamespace::Field field{};
    std::memcpy(field.data(), label.data(), std::min(label.size(), field.size()));
    return field;
}

Bytes zstd_frame(std::span<const std::uint8_t> bytes, bool record_content_size) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, record_content_size ? 1 : 0);
    Bytes frame(ZSTD_compressBound(bytes.size()));
    std::size_t size = 0;
    if (record_content_size) {
        size = ZSTD_compress2(context, frame.data(), frame.size(), bytes.data(), bytes.size());
    } else {
        // A streamed frame whose total is not known when it starts.
        ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
        ZSTD_outBuffer out{frame.data(), frame.size(), 0};
        // Feeding the input with ZSTD_e_continue first starts the frame before its end is
        // announced. If the first call used ZSTD_e_end, zstd could take the input size as the
        // known total.
        ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
        while (ZSTD_compressStream2(context, &out, &in, ZSTD_e_end) > 0) {
        }
        size = out.pos;
    }
    ZSTD_freeCCtx(context);
    // An error from the one-shot call becomes an empty result, which cannot be mistaken for a
    // frame because a real one has at least a header.
    frame.resize(ZSTD_isError(size) ? 0 : size);
    return frame;
}

TmaBuilder& TmaBuilder::add(std::string_view label, std::uint32_t file_id, std::span<const std::uint8_t> bytes,
                            std::uint8_t extra_flags) {
    return add_stored(label, file_id, bytes, static_cast<std::uint32_t>(bytes.size()), extra_flags);
}

// Records the uncompressed length as the size, while comp_size is later taken from the length of
// the frame.
TmaBuilder& TmaBuilder::add_compressed(std::string_view label, std::uint32_t file_id,
                                       std::span<const std::uint8_t> bytes, std::uint8_t extra_flags) {
    return add_stored(label, file_id, zstd_frame(bytes), static_cast<std::uint32_t>(bytes.size()),
                      static_cast<std::uint8_t>(TMA_FLAG_COMPRESSED | extra_flags));
}

TmaBuilder& TmaBuilder::add_stored(std::string_view label, std::uint32_t file_id, std::span<const std::uint8_t> stored,
                                   std::uint32_t recorded_size, std::uint8_t flags) {
    return add_with_field(namespace_field(label), file_id, stored, recorded_size, flags);
}

// The other add methods all end here. It copies the stored bytes, so the temporary frame from
// add_compressed may go away; the entry's offset is left for layout to fill in.
TmaBuilder& TmaBuilder::add_with_field(const ResourceNamespace::Field& field, std::uint32_t file_id,
                                       std::span<const std::uint8_t> stored, std::uint32_t recorded_size,
                                       std::uint8_t flags) {
    TmaEntry entry;
    entry.namespace_field = field;
    entry.file_id = file_id;
    entry.size = recorded_size;
    entry.comp_size = static_cast<std::uint32_t>(stored.size());
    entry.flags = flags;
    pending_.push_back(Pending{field, entry, Bytes(stored.begin(), stored.end())});
    return *this;
}

// Works on copies of the pending entries, so it can be called repeatedly and more entries can be
// added in between.
TmaLayout TmaBuilder::layout() const {
    TmaLayout layout;
    // Data in the order added, the index sorted, as the stream writer lays them out.
    for (const auto& pending : pending_) {
        TmaEntry entry = pending.entry;
        // The offset is fixed before sorting, so each record still points to its own data after it
        // moves within the index.
        entry.offset = TmaHeader::SIZE + layout.data.size();
        layout.data.insert(layout.data.end(), pending.stored.begin(), pending.stored.end());
        layout.entries.push_back(entry);
    }
    // Being stable, the sort keeps entries with the same field and file id in the order they were
    // added; such duplicates are not removed.
    std::stable_sort(layout.entries.begin(), layout.entries.end(), [](const TmaEntry& a, const TmaEntry& b) {
        if (a.namespace_field != b.namespace_field) return a.namespace_field < b.namespace_field;
        return a.file_id < b.file_id;
    });
    for (std::size_t position = 0; position < layout.entries.size(); ++position) {
        const auto& field = layout.entries[position].namespace_field;
        // Sorting has made equal fields adjacent, so a change of field starts a new span. Entries
        // added as b, a, b sort to a, b, b and give the spans a (first 0, count 1) and b (first 1,
        // count 2).
        if (layout.spans.empty() || layout.spans.back().namespace_field != field) {
            layout.spans.push_back({field, static_cast<std::uint32_t>(position), 0});
        }
        ++layout.spans.back().entry_count;
    }
    return layout;
}

DatResult<void> TmaBuilder::write_to(const std::filesystem::path& path) const { return write_file_bytes(path, bytes()); }

// ---- files ----

DatResult<Bytes> read_file_bytes(const std::filesystem::path& path) {
    auto file = open_read(path);
    if (!file) return std::unexpected(DatError::path_error(path, file.error()));
    auto length = file_length(file->get());
    if (!length) return std::unexpected(DatError::io(length.error()));
    Bytes bytes(*length);
    if (auto read = read_exact_at(file->get(), bytes, 0); !read) return std::unexpected(DatError::io(read.error()));
    return bytes;
}

DatResult<void> write_file_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    auto file = create_file(path);
    if (!file) return std::unexpected(DatError::path_error(path, file.error()));
    if (auto written = write_all(file->get(), bytes); !written) return std::unexpected(DatError::io(written.error()));
    return {};
}

// Loads the whole file, changes the copy in memory and writes everything back, so the cost grows
// with the size of the file.
DatResult<void> patch_u32(const std::filesystem::path& path, std::uint64_t offset, std::uint32_t value) {
    PAK_TRY_ASSIGN(auto bytes, read_file_bytes(path));
    put_le_at(bytes, offset, value);
    return write_file_bytes(path, bytes);
}

// A xorshift generator on 32-bit unsigned values, so the same arguments give the same bytes on
// every platform. The added constant gives seed 0 a nonzero start; from a zero state, xorshift
// would yield only zeros.
Bytes pattern_bytes(std::size_t size, std::uint32_t seed, bool compressible) {
    Bytes bytes(size);
    std::uint32_t state = seed * 2654435761u + 0x9E3779B9u;
    for (std::size_t i = 0; i < size; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        // Compressible output repeats each letter three times and cycles every 30 bytes, with a
        // byte raised by one whenever the state is divisible by 7. Seed 0 starts with three 't'
        // then three 'e', apart from such bumps. Otherwise, the top byte of the state is used.
        bytes[i] = compressible ? static_cast<std::uint8_t>("tessmarrow"[(i / 3 + seed) % 10] + (state % 7 == 0))
                                : static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "pak-test-XXXXXX").string();
    // mkdtemp replaces the X characters inside `pattern`, so the real path is known only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) {
        fmt::print(stderr, "cannot create a temporary directory under {}\n", pattern);
        std::abort();
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The overload taking an error code is used so that a failed removal does not throw out of the
    // destructor.
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace pak::dat::testing
