#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "common/math.hpp"
#include "common/record_reader.hpp"

namespace pak {
namespace {

std::vector<std::uint8_t> floats(std::initializer_list<float> values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::size_t offset = 0;
    for (float value : values) {
        std::memcpy(bytes.data() + offset, &value, 4);
        offset += 4;
    }
    return bytes;
}

std::vector<std::string> context_messages(const RecordError& error) {
    std::vector<std::string> messages;
    for (const auto& context : error.contexts()) messages.push_back(context.message);
    return messages;
}

TEST(ByteCursor, ReadsLittleEndianAndKeepsPositionOnShortRead) {
    const std::vector<std::uint8_t> bytes{0x01, 0x02, 0x03, 0x04, 0x05};
    ByteCursor cursor(bytes);
    EXPECT_EQ(read_u32(cursor).value(), 0x04030201u);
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
    cursor.skip(UINT64_MAX);
    EXPECT_EQ(cursor.position(), UINT64_MAX);
}

TEST(ByteCursor, CountedBlockReportsItsOwnMessage) {
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    ByteCursor cursor(bytes);
    EXPECT_EQ(cursor.read_block(2).value(), (std::vector<std::uint8_t>{1, 2}));
    auto failed = cursor.read_block(UINT64_MAX);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "not enough bytes in reader");
    EXPECT_EQ(cursor.position(), 2u);
}

TEST(Geometry, FrameOrientationStartsAtOffset12) {
    const auto bytes = floats({1, 2, 3, 4, 5, 6, 7});
    ByteCursor frame_cursor(bytes);
    // Frame lives in the resource library; its two halves are read here the same way.
    auto origin = Vector3::read(frame_cursor);
    auto orientation = Quaternion::read(frame_cursor);
    ASSERT_TRUE(origin && orientation);
    EXPECT_EQ(origin->z, 3.0f);
    EXPECT_EQ(orientation->w, 4.0f);
    EXPECT_EQ(orientation->z, 7.0f);
    EXPECT_EQ(frame_cursor.position(), 28u);
}

TEST(Geometry, NanAndNegativeZeroBitsComeBackUnchanged) {
    const std::uint32_t nan_bits = 0x7FC00001, negative_zero = 0x80000000, inf = 0xFF800000;
    std::vector<std::uint8_t> bytes(16);
    std::memcpy(bytes.data(), &nan_bits, 4);
    std::memcpy(bytes.data() + 4, &negative_zero, 4);
    std::memcpy(bytes.data() + 8, &inf, 4);
    ByteCursor cursor(bytes);
    auto sphere = Sphere::read(cursor);
    ASSERT_TRUE(sphere);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sphere->center.x), nan_bits);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sphere->center.y), negative_zero);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(sphere->center.z), inf);
    EXPECT_EQ(cursor.position(), 16u);
}

struct ShortReadCase {
    const char* name;
    std::size_t available;
    RecordResult<bool> (*read)(ByteCursor&);
    std::vector<std::string> contexts;
};

template <class Record>
RecordResult<bool> read_as(ByteCursor& cursor) {
    auto record = Record::read(cursor);
    if (!record) return std::unexpected(record.error());
    return true;
}

TEST(Geometry, ShortInputFailsInTheFieldContextsInnermostFirst) {
    const std::vector<ShortReadCase> cases = {
        {"vector3 of 11 bytes", 11, read_as<Vector3>, {"While parsing field 'z' in Vector3"}},
        {"vector3 of 0 bytes", 0, read_as<Vector3>, {"While parsing field 'x' in Vector3"}},
        {"quaternion of 9 bytes", 9, read_as<Quaternion>, {"While parsing field 'y' in Quaternion"}},
        {"sphere of 12 bytes", 12, read_as<Sphere>, {"While parsing field 'radius' in Sphere"}},
        {"sphere of 5 bytes", 5, read_as<Sphere>,
         {"While parsing field 'y' in Vector3", "While parsing field 'center' in Sphere"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::vector<std::uint8_t> bytes(test.available + 3, 0);
        ByteCursor cursor(std::span<const std::uint8_t>(bytes).first(test.available));
        auto result = test.read(cursor);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), RecordError::Kind::EndOfInput);
        EXPECT_EQ(context_messages(result.error()), test.contexts);
        EXPECT_EQ(cursor.position(), 0u);
    }
}

TEST(RecordError, DisplayNamesBaseThenContextsWithLocations) {
    const std::vector<std::uint8_t> bytes(5);
    ByteCursor cursor(bytes);
    auto result = Sphere::read(cursor);
    ASSERT_FALSE(result);
    const auto& contexts = result.error().contexts();
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts[0].file, "lib/common/src/math.cpp");
    EXPECT_GT(contexts[0].line, 0u);
    EXPECT_EQ(result.error().display(),
              "failed to fill whole buffer; While parsing field 'y' in Vector3 (lib/common/src/math.cpp:" +
                  std::to_string(contexts[0].line) +
                  "); While parsing field 'center' in Sphere (lib/common/src/math.cpp:" +
                  std::to_string(contexts[1].line) + ")");
    EXPECT_EQ(RecordError::custom(0x1c, "bad").display(), "bad at 0x1c");
    EXPECT_EQ(RecordError::assertion(24, "out of range").display(), "assertion failed: out of range at 0x18");
}

TEST(RecordReader, ListReservationIsBoundedByRemainingInput) {
    const std::vector<std::uint8_t> bytes(24);
    ByteCursor cursor(bytes);
    auto read = list_of(0xFFFFFFFFu, Vector3::read, Vector3::SIZE);
    auto result = read(cursor);
    ASSERT_FALSE(result);
    EXPECT_EQ(context_messages(result.error()), std::vector<std::string>{"While parsing field 'x' in Vector3"});
    EXPECT_EQ(bounded_capacity(cursor, 0xFFFFFFFFu, 12), 0u);
}

}  // namespace
}  // namespace pak
