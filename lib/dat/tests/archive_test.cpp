/*
 * Tests opening a TMA archive and fetching files from it, with archives built in memory apart from
 * one missing path. A TmaBuilder gives a TmaLayout, a test alters the layout or the encoded bytes,
 * and open_bytes hands the result to the reader. Faults in the header, the index range or the
 * namespace spans must be reported on opening, while an entry's offset and stored data are judged
 * only when that file is fetched. Failures are compared by their full message, so both the wording
 * and the order of the checks are fixed here.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <functional>

#include "dat/archive.hpp"
#include "dat_testing/builders.hpp"

namespace pak::dat {
namespace {

using testing::Bytes;
using testing::TmaBuilder;
using testing::TmaLayout;

// The bytes move into a MemorySource that the reader takes over, so no caller's buffer has to
// outlive the returned reader.
DatResult<TmaReader> open_bytes(Bytes bytes) {
    return TmaReader::from_source(std::make_unique<MemorySource>(std::move(bytes)));
}

// Gives an empty string on success, so one expected-text column in a table can hold passing and
// failing cases alike.
template <class T>
std::string error_of(const DatResult<T>& result) {
    return result ? "" : result.error().display();
}

// Fills in the raw fields without checking them, which lets a test write empty labels, gaps and
// overflowing counts.
TmaNamespaceIndexEntry span(std::string_view label, std::uint32_t start, std::uint32_t count) {
    return {testing::namespace_field(label), start, count};
}

// Four raw one-byte entries: "eor/cell" 1, "eor/portal" 2, 3, 4.
TmaLayout four_entries() {
    // The data takes bytes 24 to 27, the metadata 84 bytes from 28 (a 4-byte count and two 40-byte
    // spans), and the index four 60-byte entries from 112, which makes 352 bytes in all.
    TmaBuilder builder;
    builder.add("eor/cell", 1, Bytes{'a'});
    builder.add("eor/portal", 2, Bytes{'b'}).add("eor/portal", 3, Bytes{'c'}).add("eor/portal", 4, Bytes{'d'});
    return builder.layout();
}

// Header field offsets.
constexpr std::uint64_t ENTRY_COUNT = 8;
// Eight bytes wide, so it is patched with put_le64; the other two fields take put_le32.
constexpr std::uint64_t INDEX_OFFSET = 12;
// The header does not store where the metadata starts. The reader derives it as index offset minus
// metadata size, here 112 - 84 = 28.
constexpr std::uint64_t METADATA_SIZE = 20;

// The case that spoils both magic and version proves the order of those two checks, since only the
// magic is reported. The 23-byte case is one byte short of a full header.
TEST(TmaReaderOpen, ChecksInOrderWithTheirMessages) {
    const Bytes valid = testing::encode_tma(four_entries());
    // Taken from a second, equal layout. The patches below rely on its offsets, so four_entries
    // must build the same archive on each call.
    const TmaHeader header = testing::tma_header_for(four_entries());
    // Copies the valid bytes on each call, so the damage done for one case does not reach the
    // next.
    auto patched = [&](std::function<void(Bytes&)> patch) {
        Bytes bytes = valid;
        patch(bytes);
        return bytes;
    };
    // Swaps the spans but keeps the four entries, so only the span rules can fail. Spans must be
    // strictly sorted, each must start where the one before ended, and together they must cover 4
    // entries: 1 + 4 gives 5 and exceeds the count, while 1 + 2 covers only 3.
    auto with_spans = [](std::vector<TmaNamespaceIndexEntry> spans) {
        TmaLayout layout = four_entries();
        layout.spans = std::move(spans);
        return testing::encode_tma(layout);
    };
    // The index may end at this length but not past it: moving its start to length - 239 puts the
    // end of its 240 bytes at length + 1.
    const std::uint64_t length = valid.size();
    struct Case {
        const char* name;
        Bytes bytes;
        std::string error;
    };
    // The index size must fit in 32 bits: 71582788 entries of 60 bytes need 4294967280, which fits
    // and fails only against the file length, while one more entry needs 4294967340 and overflows.
    // A metadata size of index offset + 1 makes the subtraction underflow, and index offset - 23
    // leaves the metadata at byte 23, inside the header. The word at index offset - 84 is the span
    // count; set to 1 it requires 4 + 40 = 44 bytes, not 84.
    const std::vector<Case> cases = {
        {"valid", valid, ""},
        {"23 bytes", Bytes(valid.begin(), valid.begin() + 23), "IO error: failed to fill whole buffer"},
        {"magic", patched([](Bytes& b) { b[3] = '!'; }), "Invalid magic for format: TMA"},
        {"magic before version", patched([](Bytes& b) { b[0] = 'X', b[4] = 1; }), "Invalid magic for format: TMA"},
        {"version 1", patched([](Bytes& b) { b[4] = 1; }), "Unsupported version: 1"},
        {"largest indexable count", patched([](Bytes& b) { testing::put_le32(b, ENTRY_COUNT, 71582788); }),
         "Corruption detected: TMA index extends beyond file size (" +
             std::to_string(header.index_offset + 71582788ull * 60) + " > " + std::to_string(length) + ")"},
        {"index size overflow", patched([](Bytes& b) { testing::put_le32(b, ENTRY_COUNT, 71582789); }),
         "Corruption detected: TMA index size overflow"},
        {"index range overflow", patched([](Bytes& b) { testing::put_le64(b, INDEX_OFFSET, UINT64_MAX - 100); }),
         "Corruption detected: TMA index range overflow"},
        {"index past the end", patched([](Bytes& b) { testing::put_le64(b, INDEX_OFFSET, b.size() - 239); }),
         "Corruption detected: TMA index extends beyond file size (" + std::to_string(length + 1) + " > " +
             std::to_string(length) + ")"},
        {"metadata larger than its offset",
         patched([&](Bytes& b) { testing::put_le32(b, METADATA_SIZE, static_cast<std::uint32_t>(header.index_offset + 1)); }),
         "Corruption detected: TMA metadata offset underflow"},
        {"metadata inside the header",
         patched([&](Bytes& b) { testing::put_le32(b, METADATA_SIZE, static_cast<std::uint32_t>(header.index_offset - 23)); }),
         "Corruption detected: TMA metadata offset 23 is within header area"},
        {"entries without metadata", patched([](Bytes& b) { testing::put_le32(b, METADATA_SIZE, 0); }),
         "Corruption detected: TMA v2 archives with entries must include namespace metadata"},
        {"metadata shorter than its count", patched([](Bytes& b) { testing::put_le32(b, METADATA_SIZE, 3); }),
         "Binary read error: failed to fill whole buffer"},
        {"metadata size mismatch", patched([&](Bytes& b) { testing::put_le32(b, header.index_offset - 84, 1); }),
         "Corruption detected: TMA metadata size mismatch: header says 84, metadata contents require 44"},
        {"invalid span namespace", with_spans({span("", 0, 1), span("eor/portal", 1, 3)}),
         "Invalid namespace: namespace label cannot be empty"},
        {"spans in reverse order", with_spans({span("eor/portal", 0, 1), span("eor/cell", 1, 3)}),
         "Corruption detected: TMA namespace metadata is not strictly sorted"},
        {"equal spans", with_spans({span("eor/cell", 0, 1), span("eor/cell", 1, 3)}),
         "Corruption detected: TMA namespace metadata is not strictly sorted"},
        {"gap before the first span", with_spans({span("eor/cell", 1, 1), span("eor/portal", 2, 2)}),
         "Corruption detected: TMA namespace metadata is not contiguous: expected start 0, found 1"},
        {"span end overflows", with_spans({span("eor/cell", 0, 1), span("eor/portal", 1, UINT32_MAX)}),
         "Corruption detected: TMA namespace span overflow"},
        {"span past the entries", with_spans({span("eor/cell", 0, 1), span("eor/portal", 1, 4)}),
         "Corruption detected: TMA namespace span exceeds total entry count (5 > 4)"},
        {"spans cover too few", with_spans({span("eor/cell", 0, 1), span("eor/portal", 1, 2)}),
         "Corruption detected: TMA namespace metadata covered 3 entries but header declares 4"},
        {"empty span accepted", with_spans({span("eor/cell", 0, 1), span("eor/local", 1, 0), span("eor/portal", 1, 3)}),
         ""},
    };
    for (const auto& test : cases) {
        // The whole table shares one expectation, so a failure can be told apart only by this
        // name.
        SCOPED_TRACE(test.name);
        EXPECT_EQ(error_of(open_bytes(test.bytes)), test.error);
    }
}

TEST(TmaReaderOpen, MetadataMayStartRightAfterTheHeader) {
    // Entry data is optional: metadata at 24 and an empty index at 28.
    TmaLayout layout;
    auto reader = open_bytes(testing::encode_tma(layout));
    ASSERT_TRUE(reader) << error_of(reader);
    // Just the 4-byte span count, which is zero.
    EXPECT_EQ(reader->metadata_size(), 4u);
    EXPECT_EQ(reader->index_offset(), 28u);
    EXPECT_TRUE(reader->namespace_spans().empty());
    // Without spans, a well-formed label is reported as a missing file, not as damage to the
    // archive.
    EXPECT_EQ(error_of(reader->get_file_in_namespace("eor/portal", 1)), "File ID 00000001 not found in provider");

    // No metadata at all is fine without entries, anywhere from 24 on.
    const auto empty_header = TmaHeader{}.encode();
    // The metadata size stays 0, so the derived metadata offset equals the index offset: 24, the
    // first byte after the header, is accepted and 23 is not.
    Bytes bare(empty_header.begin(), empty_header.end());
    testing::put_le64(bare, INDEX_OFFSET, 24);
    EXPECT_EQ(error_of(open_bytes(bare)), "");
    testing::put_le64(bare, INDEX_OFFSET, 23);
    EXPECT_EQ(error_of(open_bytes(bare)), "Corruption detected: TMA metadata offset 23 is within header area");
}

// Opening by path names the path in its message, unlike the plain IO error of a read that runs
// short.
TEST(TmaReaderOpen, MissingFileIsAPathError) {
    testing::TempDir dir;
    const auto path = dir / "missing.tma";
    EXPECT_EQ(error_of(TmaReader::open(path)),
              "Failed to open file at " + path.string() + ": No such file or directory (os error 2)");
}

class TmaLookupTest : public ::testing::Test {
protected:
    // Reports an opening failure here, so the tests below can deal with lookups alone, and moves
    // the reader out of its result.
    static TmaReader open_layout(const TmaLayout& layout) {
        auto reader = open_bytes(testing::encode_tma(layout));
        EXPECT_TRUE(reader) << error_of(reader);
        return std::move(*reader);
    }
};

// The layout has 19 entries in four spans: a covers indexes 0 and 1, eor/cell 2 and 3, eor/empty
// nothing at 4, and eor/portal 4 to 18.
TEST_F(TmaLookupTest, FindsEveryFileAndReportsMisses) {
    const Bytes text = testing::pattern_bytes(4000, 3, true);
    TmaBuilder builder;
    builder.add("a", 5, Bytes{'5'}).add("a", 6, Bytes{'6'});
    builder.add_compressed("eor/cell", 7, text);
    builder.add("eor/cell", 9, Bytes{}, TMA_FLAG_SKIP_IMPORT);
    // Even ids only, so that 11 falls in a gap inside the span.
    for (std::uint32_t id = 10; id < 40; id += 2) builder.add("eor/portal", id, Bytes{static_cast<std::uint8_t>(id)});
    TmaLayout layout = builder.layout();
    // An empty span still has to keep the order and leave no gap, so it goes between eor/cell and
    // eor/portal and starts at 4, where the one ends and the other begins.
    layout.spans.insert(layout.spans.begin() + 2, span("eor/empty", 4, 0));
    const TmaReader reader = open_layout(layout);

    EXPECT_EQ(*reader.get_file_in_namespace("a", 5), Bytes{'5'});
    EXPECT_EQ(*reader.get_file_in_namespace("a", 6), Bytes{'6'});
    EXPECT_EQ(*reader.get_file_in_namespace("eor/cell", 7), text);
    EXPECT_EQ(*reader.get_file_in_namespace("eor/cell", 9), Bytes{});  // skipped only by the bundle import
    for (std::uint32_t id = 10; id < 40; id += 2) {
        EXPECT_EQ(*reader.get_file_in_namespace("eor/portal", id), Bytes{static_cast<std::uint8_t>(id)});
    }

    // Several misses use ids that exist just outside the searched span: a search that went one
    // step too far would find 7 for "a" at index 2 and 9 for eor/portal at index 3. The labels zzz
    // and 0 sort after and before the archive's four labels, and their ids exist under other
    // labels.
    struct Miss {
        const char* label;
        std::uint32_t file_id;
    };
    // "a" starts at index 0: an id below its first must not step outside it.
    for (const Miss miss : {Miss{"a", 1}, Miss{"a", 7}, Miss{"eor/cell", 5}, Miss{"eor/portal", 9},
                            Miss{"eor/portal", 11}, Miss{"eor/portal", 40}, Miss{"eor/empty", 3}, Miss{"zzz", 10},
                            Miss{"0", 5}}) {
        SCOPED_TRACE(miss.label);
        EXPECT_EQ(error_of(reader.get_file_in_namespace(miss.label, miss.file_id)),
                  fmt::format("File ID {:08X} not found in provider", miss.file_id));
    }
    // An empty label is an error of its own and not a miss, so callers can tell a bad request from
    // an absent file.
    EXPECT_EQ(error_of(reader.get_file_in_namespace("", 5)), "Invalid namespace: namespace label cannot be empty");
}

// The reader passes entry fields on without judging them. The entry's empty namespace disagrees
// with its eor/portal span, yet the archive opens and the record is read; the fault surfaces only
// when namespace_id decodes the field.
TEST_F(TmaLookupTest, EntryRecordsAreReadAsStored) {
    TmaBuilder builder;
    builder.add("eor/portal", 0x0E000002, Bytes{'x', 'y'}, TMA_FLAG_SKIP_IMPORT);
    TmaLayout layout = builder.layout();
    layout.entries[0].type_id = 77;
    layout.entries[0].storage_id = 9;
    layout.entries[0].reserved = 0xBEEF;
    layout.entries[0].namespace_field = testing::namespace_field("");
    const TmaReader reader = open_layout(layout);
    auto entry = reader.read_entry_at(0);
    ASSERT_TRUE(entry) << error_of(entry);
    EXPECT_EQ(entry->file_id, 0x0E000002u);
    EXPECT_EQ(entry->type_id, 77u);
    // Data of the first file directly follows the 24-byte header.
    EXPECT_EQ(entry->offset, 24u);
    EXPECT_EQ(entry->size, 2u);
    EXPECT_EQ(entry->comp_size, 2u);
    EXPECT_EQ(entry->flags, TMA_FLAG_SKIP_IMPORT);
    EXPECT_EQ(entry->storage_id, 9u);
    EXPECT_EQ(entry->reserved, 0xBEEF);
    EXPECT_EQ(error_of(entry->namespace_id()), "Invalid namespace: namespace label cannot be empty");
    // The index is the last thing in the file, so asking for entry 1 of a one-entry archive runs
    // off the end and fails as a short read.
    EXPECT_EQ(error_of(reader.read_entry_at(1)), "IO error: failed to fill whole buffer");
}

// With flags 0 the stored bytes come back as they are, whatever size is recorded. With flags 1
// they are decoded as zstd and must give exactly the recorded size: too few bytes is a size
// mismatch, while too many, or a broken frame, is a failed recovery.
TEST_F(TmaLookupTest, EntryDataChecks) {
    const Bytes hundred = testing::pattern_bytes(100, 5, true);
    const Bytes fifty(hundred.begin(), hundred.begin() + 50);
    struct Case {
        const char* name;
        Bytes stored;
        std::uint32_t size;
        std::uint8_t flags;
        std::uint64_t offset;  // 0: where the builder puts it
        std::string error;
        Bytes bytes;
    };
    // Frames are tried with and without a content size in their header, because without it the
    // decoder learns the length only by decoding.
    const std::vector<Case> cases = {
        {"raw, empty", {}, 0, 0, 0, "", {}},
        {"raw, size not checked", {1, 2, 3}, 99, 0, 0, "", {1, 2, 3}},
        {"frame", testing::zstd_frame(hundred), 100, 1, 0, "", hundred},
        {"frame without content size", testing::zstd_frame(hundred, false), 100, 1, 0, "", hundred},
        {"two frames", [&] {
             // Frames placed back to back must both be decoded: 50 + 50 bytes meet the recorded
             // 100, though the first frame announces only 50 and the second announces nothing.
             Bytes both = testing::zstd_frame(fifty);
             const Bytes second = testing::zstd_frame(fifty, false);
             both.insert(both.end(), second.begin(), second.end());
             return both;
         }(), 100, 1, 0, "", [&] {
             Bytes both = fifty;
             both.insert(both.end(), fifty.begin(), fifty.end());
             return both;
         }()},
        {"frame decodes to fewer", testing::zstd_frame(fifty), 100, 1, 0,
         "Corruption detected: Decompressed size mismatch for 0x00000007: expected 100, got 50", {}},
        {"streamed frame decodes to fewer", testing::zstd_frame(fifty, false), 100, 1, 0,
         "Corruption detected: Decompressed size mismatch for 0x00000007: expected 100, got 50", {}},
        {"frame decodes to more", testing::zstd_frame(hundred), 50, 1, 0, "Failed to recover compressed file 00000007",
         {}},
        {"streamed frame decodes to more", testing::zstd_frame(hundred, false), 50, 1, 0,
         "Failed to recover compressed file 00000007", {}},
        {"frame cut short", [&] {
             // A frame that loses its last three bytes must give an error and not a shortened
             // file.
             Bytes frame = testing::zstd_frame(hundred, false);
             frame.resize(frame.size() - 3);
             return frame;
         }(), 100, 1, 0, "Failed to recover compressed file 00000007", {}},
        {"not a frame", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 10, 1, 0, "Failed to recover compressed file 00000007", {}},
        {"empty frame", {}, 5, 1, 0, "Corruption detected: Decompressed size mismatch for 0x00000007: expected 5, got 0",
         {}},
        {"offset overflow", {1, 2}, 2, 0, UINT64_MAX,
         "Corruption detected: Entry offset overflow for 0x00000007: offset 18446744073709551615 + comp_size 2", {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        TmaBuilder builder;
        builder.add_stored("eor/cell", 7, test.stored, test.size, test.flags);
        TmaLayout layout = builder.layout();
        // Zero can stand for no override because file data starts at 24 at the earliest.
        if (test.offset != 0) layout.entries[0].offset = test.offset;
        // The archive opens in each case, even with an offset of UINT64_MAX, since entry ranges
        // are checked only on the fetch below.
        const TmaReader reader = open_layout(layout);
        auto bytes = reader.get_file_in_namespace("eor/cell", 7);
        EXPECT_EQ(error_of(bytes), test.error);
        // Failing cases have no bytes to compare and leave that column empty.
        if (bytes) {
            EXPECT_EQ(*bytes, test.bytes);
        }
    }
}

TEST_F(TmaLookupTest, EntryRangeMustLieInsideTheFile) {
    TmaBuilder builder;
    builder.add("eor/cell", 0xABC, Bytes{1, 2, 3});
    TmaLayout layout = builder.layout();
    // 24 header bytes, 3 of data, 44 of metadata and 60 of index make 131. The offset is only a
    // value inside the index entry, so changing it leaves this length valid for both cases.
    const std::uint64_t length = testing::encode_tma(layout).size();
    // 129 + 3 = 132, one byte past the end.
    layout.entries[0].offset = length - 2;
    const TmaReader reader = open_layout(layout);
    EXPECT_EQ(error_of(reader.get_file_in_namespace("eor/cell", 0xABC)),
              "Corruption detected: Entry range out of bounds for 0x00000ABC: offset " + std::to_string(length - 2) +
                  " + comp_size 3 > file_len " + std::to_string(length));
    layout.entries[0].offset = length - 3;  // the last three bytes of the index: in bounds
    // 128 + 3 = 131, so a range may end exactly where the file does. Only success is checked, as
    // the bytes read are not the file's own.
    EXPECT_TRUE(open_layout(layout).get_file_in_namespace("eor/cell", 0xABC));
}

}  // namespace
}  // namespace pak::dat
