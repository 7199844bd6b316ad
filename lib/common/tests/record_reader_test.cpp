/*
 * Exercises the cursor that reads little-endian values from a byte buffer and the record reader
 * built on it. Point and Marker are small records that pass each field to a reader function, and
 * Marker uses Point::read as one of them. A failure therefore gathers one context per nesting
 * level on its way out, and the tests check that chain, the cursor position after failed reads,
 * and hostile counts.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/record_reader.hpp"

namespace pak {
namespace {

// Two nested records, read as the asset records are: a point of two floats
// inside a marker that ends in a tag.
struct Point {
    float x = 0;
    float y = 0;

    // Two four-byte floats; list_of takes this as the size of one element.
    static constexpr std::uint64_t SIZE = 8;
    static RecordResult<Point> read(ByteCursor& cursor) {
        RecordReader reader(cursor, "Point");
        Point point;
        reader.field("x", point.x, read_f32);
        reader.field("y", point.y, read_f32);
        return reader.finish(point);
    }
};

struct Marker {
    Point point;
    std::uint32_t tag = 0;

    static RecordResult<Marker> read(ByteCursor& cursor) {
        RecordReader reader(cursor, "Marker");
        Marker marker;
        reader.field("point", marker.point, Point::read);
        reader.field("tag", marker.tag, read_u32);
        return reader.finish(marker);
    }
};

// Drops file and line, so expectations do not change when code in this file moves.
std::vector<std::string> context_messages(const RecordError& error) {
    std::vector<std::string> messages;
    for (const auto& context : error.contexts()) messages.push_back(context.message);
    return messages;
}

TEST(ByteCursor, ReadsLittleEndianAndKeepsPositionOnShortRead) {
    const std::vector<std::uint8_t> bytes{0x01, 0x02, 0x03, 0x04, 0x05};
    ByteCursor cursor(bytes);
    EXPECT_EQ(read_u32(cursor).value(), 0x04030201u);
    // Only one byte is left. The failed read must not consume it, which the read_u8 at the end
    // confirms by getting 0x05.
    auto failed = read_u16(cursor);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), RecordError::Kind::EndOfInput);
    EXPECT_EQ(failed.error().display(), "failed to fill whole buffer");
    EXPECT_EQ(cursor.position(), 4u);
    EXPECT_EQ(read_u8(cursor).value(), 0x05);
}

TEST(ByteCursor, PositionMayPassTheEnd) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ByteCursor cursor(bytes);
    cursor.skip(10);
    EXPECT_EQ(cursor.position(), 10u);
    EXPECT_EQ(cursor.remaining(), 0u);
    EXPECT_FALSE(read_u8(cursor));
    // The position saturates: wrapping would turn 10 plus UINT64_MAX into 9 and bring the cursor
    // back near the data.
    cursor.skip(UINT64_MAX);
    EXPECT_EQ(cursor.position(), UINT64_MAX);
}

TEST(ByteCursor, CountedBlockReportsItsOwnMessage) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ByteCursor cursor(bytes);
    EXPECT_EQ(cursor.read_block(2).value(), (std::vector<std::uint8_t>{1, 2}));
    // With the position at 2, adding this count would wrap to 1 and seem to fit in three bytes.
    auto failed = cursor.read_block(UINT64_MAX);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "not enough bytes in reader");
    EXPECT_EQ(cursor.position(), 2u);
}

TEST(RecordError, DisplayNamesBaseThenContextsWithLocations) {
    // Five bytes fill x and leave one for y, so the failure happens inside the nested Point.
    const std::vector<std::uint8_t> bytes(5);
    ByteCursor cursor(bytes);
    auto result = Marker::read(cursor);
    ASSERT_FALSE(result);
    const auto& contexts = result.error().contexts();
    // Innermost first: y in Point, then point in Marker. The tag field after the failure adds no
    // context of its own.
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts[0].file, "lib/common/tests/record_reader_test.cpp");
    EXPECT_GT(contexts[0].line, 0u);
    EXPECT_EQ(result.error().display(),
              "failed to fill whole buffer; While parsing field 'y' in Point (lib/common/tests/record_reader_test.cpp:" +
                  std::to_string(contexts[0].line) +
                  "); While parsing field 'point' in Marker (lib/common/tests/record_reader_test.cpp:" +
                  std::to_string(contexts[1].line) + ")");
    EXPECT_EQ(RecordError::custom(0x1c, "bad").display(), "bad at 0x1c");
    // The position is shown in hex, so 24 becomes 0x18.
    EXPECT_EQ(RecordError::assertion(24, "out of range").display(), "assertion failed: out of range at 0x18");
}

TEST(RecordReader, ListReservationIsBoundedByRemainingInput) {
    // Room for three points of eight bytes. The fourth fails at its x, long before the claimed
    // count, whose full reservation would take about 32 GiB.
    const std::vector<std::uint8_t> bytes(24);
    ByteCursor cursor(bytes);
    auto read = list_of(0xFFFFFFFFu, Point::read, Point::SIZE);
    auto result = read(cursor);
    ASSERT_FALSE(result);
    EXPECT_EQ(context_messages(result.error()), std::vector<std::string>{"While parsing field 'x' in Point"});
    // The list read has used up all the input, so no capacity is granted whatever the count.
    EXPECT_EQ(bounded_capacity(cursor, 0xFFFFFFFFu, 12), 0u);
}

}  // namespace
}  // namespace pak
