#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <numeric>

#include "manifest/catalog.hpp"

namespace pak::manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A bit-by-bit CRC-32 (ISO-HDLC), independent of zlib.
std::uint32_t reference_crc32(std::span<const std::uint8_t> bytes) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (const std::uint8_t byte : bytes) {
        crc ^= byte;
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320 & (0u - (crc & 1)));
    }
    return ~crc;
}

// Fills the digest with rising bytes: seed 0xA0 gives 0xA0 to 0xAF. The first byte equals the
// seed, which lets a test tell entries apart by digest[0].
Digest16 digest_of(std::uint8_t seed) {
    Digest16 digest;
    std::iota(digest.begin(), digest.end(), seed);
    return digest;
}

// Lowest byte first: 70000, which is 0x00011170, becomes 70 11 01 00.
void append_u32(Bytes& bytes, std::uint32_t value) {
    for (int index = 0; index < 4; ++index) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
}

// Closes a hand-made body with a correct checksum and trailer.
Bytes framed(Bytes body) {
    // The checksum is computed over the body before its own four bytes are appended, and it does
    // not cover the trailer.
    append_u32(body, reference_crc32(body));
    body.insert(body.end(), {'S', 'N', 'M', 'T'});
    return body;
}

// Sixteen bytes: magic, version 1, flags, two zero bytes, the entry count and a zero word. The
// count is not tied to any entries, so tests can make it lie.
Bytes header(std::uint32_t count, std::uint8_t flags = 0) {
    Bytes bytes = {'T', 'M', 'N', 'S', 1, flags, 0, 0};
    append_u32(bytes, count);
    append_u32(bytes, 0);
    return bytes;
}

Bytes encoded(const NamespaceCatalog& catalog) {
    auto bytes = catalog.encode();
    // The error text is evaluated only when the check fails, so it is not read from a successful
    // result. After a failure the test goes on with empty bytes.
    EXPECT_TRUE(bytes.has_value()) << bytes.error();
    return bytes.value_or(Bytes{});
}

TEST(Catalog, OneEntryFileIsFortyFiveBytes) {
    const NamespaceCatalog catalog("eor/portal", 0, {{digest_of(0xA0), 0, 0x0E000002}});
    const Bytes bytes = encoded(catalog);
    // 16 of header, 4 of delta, 16 of digest, 1 of size, 4 of checksum and 4 of trailer.
    ASSERT_EQ(bytes.size(), 45u);
    Bytes expected = header(1);
    // 0x0E000002 in groups of seven bits, lowest first: 2, 0, 0 and 0x70, with the high bit set on
    // all but the last.
    expected.insert(expected.end(), {0x82, 0x80, 0x80, 0x70});
    const Digest16 digest = digest_of(0xA0);
    expected.insert(expected.end(), digest.begin(), digest.end());
    expected.push_back(0x00);
    EXPECT_EQ(bytes, framed(expected));
    EXPECT_EQ(catalog.encode_body().value(), expected);
    // The checksum covers the first 37 bytes, header and entry, and is stored in bytes 37 to 40,
    // lowest first.
    EXPECT_EQ(reference_crc32(std::span(bytes).first(37)),
              std::uint32_t(bytes[37] | bytes[38] << 8 | bytes[39] << 16 | std::uint32_t(bytes[40]) << 24));
    EXPECT_EQ(Bytes(bytes.end() - 4, bytes.end()), (Bytes{0x53, 0x4E, 0x4D, 0x54}));
}

// The sizes sit at the edges of the encoding: 127 is the last to fit one byte, 128 the first to
// need two, and the largest 64-bit value takes ten. 300 is 2 * 128 + 44, hence 0xAC, 0x02.
TEST(Catalog, SizesAreLeb128) {
    struct Case {
        std::uint64_t size;
        Bytes tail;
    };
    const std::vector<Case> cases = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.size);
        const Bytes body = NamespaceCatalog("x", 0, {{digest_of(0), test.size, 5}}).encode_body().value();
        // Header, a one-byte delta for id 5, and the digest; whatever remains is the size.
        ASSERT_EQ(body.size(), 16 + 1 + 16 + test.tail.size());
        EXPECT_EQ(Bytes(body.end() - static_cast<long>(test.tail.size()), body.end()), test.tail);
    }
}

TEST(Catalog, EntriesAreSortedStablyAndDeltaCoded) {
    const NamespaceCatalog catalog("x", 0,
                                   {{digest_of(3), 1, 0x06005EE6},
                                    {digest_of(1), 1, 0x06005EE5},
                                    {digest_of(4), 1, 0x06005EE6},
                                    {digest_of(2), 0xFFFFFFFF, 0xFFFFFFFF}});
    std::vector<std::uint8_t> digest_seeds;
    for (const auto& entry : catalog.entries()) digest_seeds.push_back(entry.digest[0]);
    // Sorted by file id, with seeds 3 and 4, which share an id, kept in the order they were given.
    EXPECT_EQ(digest_seeds, (std::vector<std::uint8_t>{1, 3, 4, 2}));

    const Bytes body = catalog.encode_body().value();
    Bytes expected = header(4);
    auto entry = [&](Bytes delta, std::uint8_t seed, Bytes size) {
        expected.insert(expected.end(), delta.begin(), delta.end());
        const Digest16 digest = digest_of(seed);
        expected.insert(expected.end(), digest.begin(), digest.end());
        expected.insert(expected.end(), size.begin(), size.end());
    };
    // The first delta counts from zero and so is the whole id, 0x06005EE5. The next entry is one
    // higher, and the one after repeats that id with a delta of 0.
    entry({0xE5, 0xBD, 0x81, 0x30}, 1, {0x01});
    entry({0x01}, 3, {0x01});
    entry({0x00}, 4, {0x01});
    entry({0x99, 0xC2, 0xFE, 0xCF, 0x0F}, 2, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F});  // 0xFFFFFFFF - 0x06005EE6
    EXPECT_EQ(body, expected);

    // The input order never shows in the file.
    std::vector<CatalogEntry> reversed(catalog.entries().rbegin(), catalog.entries().rend());
    // Reversing gives seeds 2, 4, 3, 1; the swap makes that 2, 3, 4, 1. Without it the stable sort
    // would keep 4 before 3 and the files would differ.
    std::swap(reversed[1], reversed[2]);  // keep the two equal ids in their order
    EXPECT_EQ(NamespaceCatalog("x", 0, reversed).encode(), catalog.encode());
}

TEST(Catalog, CountIsThirtyTwoBitsAndEmptyCatalogIsTwentyFourBytes) {
    // More entries than a 16-bit count could hold, so a truncated count would show in bytes 8 to
    // 11.
    std::vector<CatalogEntry> entries(70000);
    for (std::uint32_t index = 0; index < entries.size(); ++index) entries[index].file_id = index;
    const Bytes bytes = encoded(NamespaceCatalog("x", 0, std::move(entries)));
    EXPECT_EQ(Bytes(bytes.begin() + 8, bytes.begin() + 12), (Bytes{0x70, 0x11, 0x01, 0x00}));
    EXPECT_EQ(read_catalog(bytes).value().size(), 70000u);

    EXPECT_EQ(encoded(NamespaceCatalog("x", 0, {})), framed(header(0)));
    // Bits other than the full-digest flag are copied as given.
    EXPECT_EQ(encoded(NamespaceCatalog("x", 0x80, {})), framed(header(0, 0x80)));
}

TEST(Catalog, HeaderEntryCountReadsTheHeaderAlone) {
    std::vector<CatalogEntry> entries(70000);
    for (std::uint32_t index = 0; index < entries.size(); ++index) entries[index].file_id = index;
    const Bytes whole = encoded(NamespaceCatalog("x", 0, std::move(entries)));
    Bytes other_version = header(7);
    other_version[4] = 9;
    Bytes bad_magic = header(7);
    bad_magic[0] = 'X';
    const struct {
        Bytes bytes;
        std::optional<std::uint32_t> count;
    } cases[] = {
        {whole, 70000},
        {Bytes(whole.begin(), whole.begin() + CATALOG_HEADER_SIZE), 70000},
        {other_version, 7},  // only the magic is checked
        {bad_magic, std::nullopt},
        {Bytes(whole.begin(), whole.begin() + CATALOG_HEADER_SIZE - 1), std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& test : cases) EXPECT_EQ(catalog_header_entry_count(test.bytes), test.count);
}

// The constructor takes the flag without complaint; the failure comes as an error from encoding,
// and encode passes on the same text as encode_body.
TEST(Catalog, FullDigestFlagIsAnInternalError) {
    const NamespaceCatalog catalog("x", CATALOG_FLAG_FULL_SHA256, {{digest_of(0), 1, 1}});
    EXPECT_EQ(catalog.encode_body().error(), "CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");
    EXPECT_EQ(catalog.encode().error(), "CATALOG_FLAG_FULL_SHA256 not supported in obj 3 codec");

}

TEST(Catalog, ReaderReturnsWhatTheWriterWrote) {
    std::vector<CatalogEntry> entries;
    std::uint64_t size = 1;
    for (std::uint32_t index = 0; index < 300; ++index) {
        // Past index 255 the product wraps: 256 gives 0x01010100, just below the id of index 1.
        // The input is therefore not in id order, and the result is compared with
        // catalog.entries() instead of entries.
        entries.push_back({digest_of(static_cast<std::uint8_t>(index)), size, index * 0x01010101u});
        size = size * 3 + index;
    }
    // Index 255 already has id 0xFFFFFFFF, so three entries share the highest id, two of them with
    // the extreme sizes.
    entries.push_back({digest_of(1), UINT64_MAX, 0xFFFFFFFF});
    entries.push_back({digest_of(2), 0, 0xFFFFFFFF});
    const NamespaceCatalog catalog("x", 0, entries);
    EXPECT_EQ(read_catalog(encoded(catalog)).value(), catalog.entries());
    EXPECT_EQ(read_catalog(framed(header(0))).value(), std::vector<CatalogEntry>{});
}

TEST(Catalog, ReaderRejectsMalformedFiles) {
    const Digest16 digest = digest_of(0);
    auto body_with = [&](std::uint32_t count, std::initializer_list<Bytes> entry_bytes) {
        Bytes body = header(count);
        for (const Bytes& part : entry_bytes) body.insert(body.end(), part.begin(), part.end());
        return body;
    };
    const Bytes digest_bytes(digest.begin(), digest.end());
    Bytes valid = framed(body_with(1, {{0x05}, digest_bytes, {0x01}}));
    ASSERT_TRUE(read_catalog(valid).has_value());

    // Changes a copy without renewing its checksum. The magic and trailer cases still expect their
    // own messages, so those checks must come before the checksum is compared.
    auto with_byte = [](Bytes bytes, std::size_t offset, std::uint8_t value) {
        bytes[offset] = value;
        return bytes;
    };
    Bytes bad_version = header(0);
    // Changed before framing, so the checksum is right and the version is the only fault.
    bad_version[4] = 2;
    // Long enough for the count, but the five-byte delta leaves too little for the digest.
    Bytes truncated_digest = body_with(1, {{0x80, 0x80, 0x80, 0x80, 0x01}, Bytes(digest.begin(), digest.begin() + 13)});

    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // The smallest entry is 18 bytes: one of delta, 16 of digest and one of size. A fifth delta
    // byte may hold only four bits, so 0x1F there goes past 32. Nine size bytes carry 63 bits, so
    // a tenth may be at most 1. Apart from the cases that target length, magic, trailer or
    // checksum, each is framed with a correct checksum so that the reader gets as far as the
    // intended fault.
    const std::vector<Case> cases = {
        {"too short", Bytes(23, 0), "catalog of 23 bytes is shorter than the 24 of an empty one"},
        {"magic", with_byte(valid, 0, 'X'), "bad catalog magic"},
        {"version", framed(bad_version), "unsupported catalog version 2"},
        {"full digest flag", framed(header(0, 1)), "catalogs with full SHA-256 digests are not supported"},
        {"trailer", with_byte(valid, valid.size() - 1, 'X'), "bad catalog trailer"},
        {"checksum", with_byte(valid, 17, 0xAA), ""},
        {"count beyond the bytes", framed(body_with(2, {{0x05}, digest_bytes, {0x01}})),
         "catalog claims 2 entries but 18 bytes hold at most 1"},
        {"huge count", framed(header(0xFFFFFFFF)), "catalog claims 4294967295 entries but 0 bytes hold at most 0"},
        {"bytes after the entries", framed(body_with(0, {{0x05}, digest_bytes, {0x01}})),
         "catalog has 18 bytes after its 0 entries"},
        {"overlong delta", framed(body_with(1, {{0x85, 0x00}, digest_bytes, {0x01}})),
         "catalog entry 0: file id delta overlong"},
        {"delta past 32 bits", framed(body_with(1, {{0xFF, 0xFF, 0xFF, 0xFF, 0x1F}, digest_bytes, {0x01}})),
         "catalog entry 0: file id delta out of range"},
        {"six-byte delta", framed(body_with(1, {{0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, digest_bytes})),
         "catalog entry 0: file id delta out of range"},
        {"id wraps", framed(body_with(2, {{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, digest_bytes, {0x01}, {0x01}, digest_bytes, {0x01}})),
         "catalog entry 1: file id exceeds 32 bits"},
        {"truncated digest", framed(truncated_digest), "catalog entry 0: digest truncated"},
        {"size past 64 bits", framed(body_with(1, {{0x05}, digest_bytes, Bytes(9, 0xFF), {0x02}})),
         "catalog entry 0: size out of range"},
        {"overlong size", framed(body_with(1, {{0x05}, digest_bytes, {0x80, 0x80, 0x00}})),
         "catalog entry 0: size overlong"},
        {"truncated size", framed(body_with(1, {{0x05}, digest_bytes, {0x80}, {0x80}})),
         "catalog entry 0: size truncated"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto result = read_catalog(test.bytes);
        ASSERT_FALSE(result.has_value());
        if (test.error.empty()) {
            // Only the fixed start of this message is compared, because the stored checksum
            // follows it.
            EXPECT_TRUE(result.error().starts_with("catalog checksum mismatch: stored 0x")) << result.error();
        } else {
            EXPECT_EQ(result.error(), test.error);
        }
    }
}

// Every single-byte change and every truncation of a real catalog is caught.
TEST(Catalog, ReaderRejectsEveryDamagedCopy) {
    // Size 128 and the second id give numbers of several bytes, so the damage also hits
    // continuation bits.
    const Bytes bytes = encoded(NamespaceCatalog("x", 0, {{digest_of(1), 128, 3}, {digest_of(2), 5, 0x0E000002}}));
    for (std::size_t offset = 0; offset < bytes.size(); ++offset) {
        Bytes damaged = bytes;
        // XOR with a nonzero value changes the byte whatever it was.
        damaged[offset] ^= 0x41;
        EXPECT_FALSE(read_catalog(damaged).has_value()) << "offset " << offset;
        // Covers lengths from 0 to one short of the whole file; the intact copy is never tried.
        EXPECT_FALSE(read_catalog(std::span(bytes).first(offset)).has_value()) << "length " << offset;
    }
}

}  // namespace
}  // namespace pak::manifest
