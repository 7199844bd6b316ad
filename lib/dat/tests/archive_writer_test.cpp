/*
 * Tests writing TMA archives to a temporary file by reading them back through TmaReader and, where
 * exact bytes matter, from the raw file. A writer is created, takes files through add, and must be
 * finished before the archive can be opened; finish consumes the writer. File data lands in the
 * order of the add calls, while the index and the namespace spans come out sorted, and the
 * expected offsets and sizes are worked out from that layout.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "dat/archive.hpp"
#include "dat_testing/builders.hpp"

namespace pak::dat {
namespace {

using testing::Bytes;

template <class T>
std::string error_of(const DatResult<T>& result) {
    return result ? "" : result.error().display();
}

// Collects the records in index order, so a position in the result is the position in the sorted
// index and not the order of the add calls.
std::vector<TmaEntry> index_of(const TmaReader& reader) {
    std::vector<TmaEntry> entries;
    for (std::uint32_t i = 0; i < reader.entry_count(); ++i) entries.push_back(*reader.read_entry_at(i));
    return entries;
}

class TmaWriterTest : public ::testing::Test {
protected:
    TmaStreamWriter create() {
        auto writer = TmaStreamWriter::create(path_);
        EXPECT_TRUE(writer) << error_of(writer);
        return std::move(*writer);
    }

    TmaReader reopen() {
        auto reader = TmaReader::open(path_);
        EXPECT_TRUE(reader) << error_of(reader);
        return std::move(*reader);
    }

    // Must stay above path_, which is built from it: members are initialised in the order they are
    // declared.
    testing::TempDir dir_;
    std::filesystem::path path_ = dir_ / "out.tma";
};

// Three inputs cover the choice: an empty file and random bytes, for which a frame would not be
// smaller, stay raw with flags 0, and a repetitive file becomes a frame.
TEST_F(TmaWriterTest, StoresEachFileRawOrAsOneLevel3FrameWhicheverIsSmaller) {
    const Bytes repetitive = testing::pattern_bytes(4096, 1, true);
    const Bytes random = testing::pattern_bytes(4096, 2, false);
    TmaStreamWriter writer = create();
    ASSERT_TRUE(writer.add("eor/portal", 1, 0, {}));
    ASSERT_TRUE(writer.add("eor/portal", 2, 5, repetitive));
    ASSERT_TRUE(writer.add("eor/portal", 3, 0, random));
    ASSERT_TRUE(std::move(writer).finish());

    const TmaReader reader = reopen();
    const auto entries = index_of(reader);
    ASSERT_EQ(entries.size(), 3u);
    const auto stored = *testing::read_file_bytes(path_);

    EXPECT_EQ(entries[0].size, 0u);
    EXPECT_EQ(entries[0].comp_size, 0u);
    EXPECT_EQ(entries[0].flags, 0u);

    EXPECT_EQ(entries[1].flags, TMA_FLAG_COMPRESSED);
    EXPECT_EQ(entries[1].type_id, 5u);
    EXPECT_EQ(entries[1].size, repetitive.size());
    EXPECT_LT(entries[1].comp_size, entries[1].size);
    // Cuts the stored frame out of the file by the entry's own offset and comp_size, which checks
    // both fields as well.
    const Bytes frame(stored.begin() + entries[1].offset, stored.begin() + entries[1].offset + entries[1].comp_size);
    // The frames are compared byte for byte, so a change of level or frame options fails here even
    // if the data would still decode.
    EXPECT_EQ(frame, testing::zstd_frame(repetitive));

    EXPECT_EQ(entries[2].flags, 0u);
    EXPECT_EQ(entries[2].comp_size, random.size());

    EXPECT_EQ(*reader.get_file_in_namespace("eor/portal", 1), Bytes{});
    EXPECT_EQ(*reader.get_file_in_namespace("eor/portal", 2), repetitive);
    EXPECT_EQ(*reader.get_file_in_namespace("eor/portal", 3), random);
}

// Data starts at 24 in add order: eor/portal 9 at 24, eor/cell 3 at 25, eor/portal 2 at 26. Read
// in sorted order, the index therefore shows the offsets 25, 26, 24.
TEST_F(TmaWriterTest, SortsTheIndexAndBuildsSpansWhileDataStaysInAddOrder) {
    TmaStreamWriter writer = create();
    ASSERT_TRUE(writer.add("eor/portal", 9, 0, Bytes{'9'}));
    ASSERT_TRUE(writer.add("eor/cell", 3, 0, Bytes{'3'}));
    ASSERT_TRUE(writer.add("eor/portal", 2, 0, Bytes{'2'}));
    ASSERT_TRUE(std::move(writer).finish());

    const TmaReader reader = reopen();
    const auto entries = index_of(reader);
    ASSERT_EQ(entries.size(), 3u);
    const std::vector<std::pair<std::string_view, std::uint32_t>> keys = {
        {"eor/cell", 3}, {"eor/portal", 2}, {"eor/portal", 9}};
    const std::vector<std::uint64_t> offsets = {25, 26, 24};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].namespace_id()->as_str(), keys[i].first);
        EXPECT_EQ(entries[i].file_id, keys[i].second);
        EXPECT_EQ(entries[i].offset, offsets[i]);
    }
    const auto& spans = reader.namespace_spans();
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_EQ(spans[0].namespace_field, testing::namespace_field("eor/cell"));
    EXPECT_EQ(spans[0].start_index, 0u);
    EXPECT_EQ(spans[0].entry_count, 1u);
    EXPECT_EQ(spans[1].namespace_field, testing::namespace_field("eor/portal"));
    EXPECT_EQ(spans[1].start_index, 1u);
    EXPECT_EQ(spans[1].entry_count, 2u);
    // A 4-byte count and two 40-byte spans; the metadata begins at 27, after the header and three
    // data bytes, and three 60-byte entries follow it, for 291 bytes in all.
    EXPECT_EQ(reader.metadata_size(), 84u);
    EXPECT_EQ(reader.index_offset(), 27u + 84u);
    EXPECT_EQ(reader.file_length(), 27u + 84u + 3 * 60u);
}

TEST_F(TmaWriterTest, RejectsDuplicatesAndInvalidLabelsWithoutWriting) {
    TmaStreamWriter writer = create();
    ASSERT_TRUE(writer.add("eor/portal", 5, 0, Bytes{'a'}));
    EXPECT_EQ(error_of(writer.add("eor/portal", 5, 0, Bytes{'b'})),
              "Duplicate namespaced file eor/portal:00000005 detected");
    // The same id under another label is no duplicate: label and id together form the key.
    EXPECT_TRUE(writer.add("eor/cell", 5, 0, Bytes{'c'}));
    EXPECT_EQ(error_of(writer.add("", 6, 0, Bytes{'d'})), "Invalid namespace: namespace label cannot be empty");
    // The 24-byte header and the two accepted bytes. The rejected files added nothing, and the
    // size is taken before finish, so add itself must already have put the data in the file.
    EXPECT_EQ(std::filesystem::file_size(path_), 26u);
    ASSERT_TRUE(std::move(writer).finish());

    const TmaReader reader = reopen();
    EXPECT_EQ(reader.entry_count(), 2u);
    EXPECT_EQ(*reader.get_file_in_namespace("eor/portal", 5), Bytes{'a'});
    EXPECT_EQ(*reader.get_file_in_namespace("eor/cell", 5), Bytes{'c'});
}

// The 24-byte header is followed by a span count of zero, and the index offset of 28 is the end of
// the file.
TEST_F(TmaWriterTest, EmptyArchiveIs28Bytes) {
    ASSERT_TRUE(create().finish());
    const Bytes expected = [] {
        TmaHeader header;
        header.index_offset = 28;
        header.metadata_size = 4;
        const auto encoded = header.encode();
        Bytes bytes(encoded.begin(), encoded.end());
        bytes.insert(bytes.end(), 4, 0);
        return bytes;
    }();
    EXPECT_EQ(*testing::read_file_bytes(path_), expected);
    const TmaReader reader = reopen();
    EXPECT_EQ(reader.entry_count(), 0u);
    EXPECT_TRUE(reader.namespace_spans().empty());
}

TEST_F(TmaWriterTest, WriterDroppedWithoutFinishLeavesARejectedFile) {
    {
        // The inner scope destroys the writer before the file is opened below. Only finish records
        // the index offset, so an abandoned file still has 0 there and is refused on opening.
        TmaStreamWriter writer = create();
        ASSERT_TRUE(writer.add("eor/portal", 1, 0, Bytes{'a'}));
    }
    EXPECT_EQ(error_of(TmaReader::open(path_)), "Corruption detected: TMA metadata offset 0 is within header area");
}

// The parent directory does not exist and is not created; the message carries no path, unlike that
// of TmaReader::open.
TEST_F(TmaWriterTest, CreateFailureIsAnIoError) {
    EXPECT_EQ(error_of(TmaStreamWriter::create(dir_ / "no" / "such.tma")),
              "IO error: No such file or directory (os error 2)");
}

TEST_F(TmaWriterTest, ManyFilesRoundTrip) {
    std::vector<testing::TmaFileSpec> files;
    const std::vector<std::string> labels = {"tessmarrow/core", "eor/portal", "eor/cell", "\xC3\xA9t\xC3\xA9"};
    // Ids fall from 0xFFFFFFFF in steps of 7919, so they reach the top of the range, do not repeat
    // and arrive in reverse order. Sizes run from 0 to below 3000, starting again at 3 bytes for i
    // = 273, and every third file is random, so both storage forms occur. Each label gets 100
    // files.
    for (std::uint32_t i = 0; i < 400; ++i) {
        files.push_back({labels[i % labels.size()], 0xFFFFFFFFu - i * 7919, testing::pattern_bytes(i * 11 % 3000, i, i % 3 != 0)});
    }
    ASSERT_TRUE(testing::write_tma(path_, files));
    const TmaReader reader = reopen();
    EXPECT_EQ(reader.entry_count(), files.size());
    EXPECT_EQ(reader.namespace_spans().size(), labels.size());
    for (const auto& file : files) {
        auto bytes = reader.get_file_in_namespace(file.label, file.file_id);
        ASSERT_TRUE(bytes) << error_of(bytes);
        EXPECT_EQ(*bytes, file.bytes);
    }
}

}  // namespace
}  // namespace pak::dat
