#include "manifest/catalog.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fmt/format.h>

#include "common/byte_writer.hpp"
#include "common/try.hpp"

namespace pak::manifest {
namespace {

// Typical encoding: a short delta, the digest, a size of a few bytes.
constexpr std::size_t TYPICAL_ENTRY_SIZE = 24;
// Shortest encoding: one-byte delta, digest, one-byte size.
constexpr std::size_t MIN_ENTRY_SIZE = 1 + 16 + 1;

// Appends an unsigned LEB128 value in its shortest encoding.
ByteWriter& put_leb128(ByteWriter& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.u8(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    return out.u8(static_cast<std::uint8_t>(value));
}

// The entry count is the u32 after magic, version, flags and the reserved u16.
constexpr std::size_t CATALOG_COUNT_OFFSET = 8;

std::uint32_t get_u32(const std::uint8_t* bytes) {
    std::uint32_t value = 0;
    for (int index = 3; index >= 0; --index) value = (value << 8) | bytes[index];
    return value;
}

std::uint32_t crc32_of(std::span<const std::uint8_t> bytes) {
    // crc32_z takes a size_t length, so bodies past 4 GiB need no chunking.
    return static_cast<std::uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
}

// Reads one unsigned LEB128 value of at most `bits` bits, accepting only the
// shortest encoding; the loop ends after at most ceil(bits / 7) bytes.
std::expected<std::uint64_t, std::string> read_leb128(std::span<const std::uint8_t> bytes, std::size_t& position,
                                                      unsigned bits) {
    std::uint64_t value = 0;
    for (unsigned shift = 0; shift < bits; shift += 7) {
        if (position >= bytes.size()) return std::unexpected("truncated");
        const std::uint8_t byte = bytes[position++];
        const std::uint64_t group = byte & 0x7F;
        // The last group may reach past the value's width, so its excess bits must be zero. With
        // 32 bits the fifth byte starts at shift 28 and may hold at most 0x0F; with 64 bits the
        // tenth may hold at most 1.
        if (shift + 7 > bits && (group >> (bits - shift)) != 0) return std::unexpected("out of range");
        value |= group << shift;
        if ((byte & 0x80) == 0) {
            // A final zero byte after others adds nothing: 0x80 0x00 would be a second spelling of
            // 0. A lone zero byte is valid and is how a delta of 0 is stored.
            if (byte == 0 && shift > 0) return std::unexpected("overlong");
            return value;
        }
    }
    return std::unexpected("out of range");
}

// A cursor over the records. Each id depends on the one before it, so records can only be read in
// sequence from the start, and after an error the position may be in the middle of a record.
struct EntryReader {
    std::span<const std::uint8_t> entries;  // between header and footer
    std::size_t position = 0;
    std::uint64_t previous_id = 0;

    std::expected<CatalogEntry, std::string> next() {
        CatalogEntry entry;
        const auto delta = read_leb128(entries, position, 32);
        if (!delta) return std::unexpected("file id delta " + delta.error());
        // Both operands fit in 32 bits, so the 64-bit sum cannot wrap and the cast below loses
        // nothing.
        if (previous_id + *delta > UINT32_MAX) return std::unexpected(std::string("file id exceeds 32 bits"));
        // The position never passes the end, so this subtraction cannot wrap, and the copy below
        // stays within the span.
        if (entries.size() - position < entry.digest.size()) return std::unexpected(std::string("digest truncated"));
        std::memcpy(entry.digest.data(), entries.data() + position, entry.digest.size());
        position += entry.digest.size();
        const auto size = read_leb128(entries, position, 64);
        if (!size) return std::unexpected("size " + size.error());
        previous_id += *delta;
        entry.file_id = static_cast<std::uint32_t>(previous_id);
        entry.size = *size;
        return entry;
    }
};

// Checks all that can be judged without decoding an entry. The length test has to come first,
// since the fixed offsets used afterwards rely on it. Magic, version and flags precede the
// checksum, so a file of another kind gets a more telling error than a mismatch.
std::expected<void, std::string> check_frame(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < CATALOG_HEADER_SIZE + CATALOG_FOOTER_SIZE) {
        return std::unexpected(fmt::format("catalog of {} bytes is shorter than the {} of an empty one", bytes.size(),
                                           CATALOG_HEADER_SIZE + CATALOG_FOOTER_SIZE));
    }
    if (!std::equal(CATALOG_MAGIC.begin(), CATALOG_MAGIC.end(), bytes.begin())) {
        return std::unexpected(std::string("bad catalog magic"));
    }
    if (bytes[4] != CATALOG_FORMAT_VERSION) {
        return std::unexpected(fmt::format("unsupported catalog version {}", bytes[4]));
    }
    if ((bytes[5] & CATALOG_FLAG_FULL_SHA256) != 0) {
        return std::unexpected(std::string("catalogs with full SHA-256 digests are not supported"));
    }
    if (!std::equal(CATALOG_TRAILER.begin(), CATALOG_TRAILER.end(), bytes.end() - 4)) {
        return std::unexpected(std::string("bad catalog trailer"));
    }
    // The checksum covers header and entries; it is stored directly after them, as the first four
    // bytes of the footer.
    const auto covered = bytes.first(bytes.size() - CATALOG_FOOTER_SIZE);
    const std::uint32_t stored = get_u32(bytes.data() + covered.size());
    const std::uint32_t computed = crc32_of(covered);
    if (stored != computed) {
        return std::unexpected(
            fmt::format("catalog checksum mismatch: stored {:#010x}, computed {:#010x}", stored, computed));
    }
    return {};
}

// Appends the header and the entries (sorted by file id).
std::expected<void, std::string> write_body(ByteWriter& out, std::uint8_t flags,
                                            const std::vector<CatalogEntry>& entries) {
    out.append(CATALOG_MAGIC).u8(CATALOG_FORMAT_VERSION).u8(flags).u16(0);
    out.u32(static_cast<std::uint32_t>(entries.size())).u32(0);
    if (entries.empty()) return {};
    if ((flags & CATALOG_FLAG_FULL_SHA256) != 0) {
        return std::unexpected(std::string("CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec"));
    }
    std::uint32_t previous = 0;
    for (const CatalogEntry& entry : entries) {
        if (entry.file_id < previous) {
            return std::unexpected(std::string("entries must be sorted ascending by file_id"));
        }
        put_leb128(out, entry.file_id - previous).append(entry.digest);
        put_leb128(out, entry.size);
        previous = entry.file_id;
    }
    return {};
}

}  // namespace

NamespaceCatalog::NamespaceCatalog(std::string namespace_label, std::uint8_t flags,
                                   std::vector<CatalogEntry> entries)
    : namespace_(std::move(namespace_label)), flags_(flags), entries_(std::move(entries)) {
    // Delta encoding needs ascending ids. Entries that share an id are kept, in the order they
    // were given.
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const CatalogEntry& a, const CatalogEntry& b) { return a.file_id < b.file_id; });
}

std::expected<std::vector<std::uint8_t>, std::string> NamespaceCatalog::encode_body() const {
    ByteWriter body(CATALOG_HEADER_SIZE + TYPICAL_ENTRY_SIZE * entries_.size());
    PAK_TRY(write_body(body, flags_, entries_));
    return std::move(body).take();
}

std::expected<std::vector<std::uint8_t>, std::string> NamespaceCatalog::encode() const {
    ByteWriter file(CATALOG_HEADER_SIZE + TYPICAL_ENTRY_SIZE * entries_.size() + CATALOG_FOOTER_SIZE);
    PAK_TRY(write_body(file, flags_, entries_));
    file.u32(crc32_of(file.bytes())).append(CATALOG_TRAILER);
    return std::move(file).take();
}

std::optional<std::uint32_t> catalog_header_entry_count(std::span<const std::uint8_t> header) {
    if (header.size() < CATALOG_HEADER_SIZE) return std::nullopt;
    if (!std::equal(CATALOG_MAGIC.begin(), CATALOG_MAGIC.end(), header.begin())) return std::nullopt;
    return get_u32(header.data() + CATALOG_COUNT_OFFSET);
}

std::expected<std::vector<CatalogEntry>, std::string> read_catalog(std::span<const std::uint8_t> bytes) {
    PAK_TRY(check_frame(bytes));
    const std::uint32_t count = get_u32(bytes.data() + CATALOG_COUNT_OFFSET);
    EntryReader reader{bytes.subspan(CATALOG_HEADER_SIZE, bytes.size() - CATALOG_HEADER_SIZE - CATALOG_FOOTER_SIZE)};
    // The count is only trusted as far as the bytes could hold that many entries.
    const std::size_t room = reader.entries.size() / MIN_ENTRY_SIZE;
    if (count > room) {
        return std::unexpected(
            fmt::format("catalog claims {} entries but {} bytes hold at most {}", count, reader.entries.size(), room));
    }
    std::vector<CatalogEntry> entries;
    entries.reserve(count);
    for (std::uint32_t index = 0; index < count; ++index) {
        auto entry = reader.next();
        if (!entry) return std::unexpected(fmt::format("catalog entry {}: {}", index, entry.error()));
        entries.push_back(*entry);
    }
    if (reader.position != reader.entries.size()) {
        return std::unexpected(fmt::format("catalog has {} bytes after its {} entries",
                                           reader.entries.size() - reader.position, count));
    }
    return entries;
}

}  // namespace pak::manifest
