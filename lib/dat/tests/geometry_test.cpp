/*
 * Reads small float records from byte buffers and checks field order, exact bits and the behaviour
 * on short input. The buffers are read through a ByteCursor, whose position afterwards shows how
 * much a read consumed. A failed read is judged by its error kind, by its list of field contexts
 * and by the cursor, which must be at the start.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <vector>

#include "dat/geometry.hpp"

namespace pak::dat {
namespace {

std::vector<std::uint8_t> floats(std::initializer_list<float> values) {
    std::vector<std::uint8_t> bytes(values.size() * 4);
    std::size_t offset = 0;
    for (float value : values) {
        // Copies the bits of each float in the byte order of the host.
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

TEST(Geometry, FrameOrientationStartsAtOffset12) {
    const auto bytes = floats({1, 2, 3, 4, 5, 6, 7});
    ByteCursor frame_cursor(bytes);
    auto frame = Frame::read(frame_cursor);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->origin.z, 3.0f);
    // The origin takes three floats, 12 bytes, so the orientation starts with the fourth value,
    // and its w comes before x, y and z.
    EXPECT_EQ(frame->orientation.w, 4.0f);
    EXPECT_EQ(frame->orientation.z, 7.0f);
    EXPECT_EQ(frame_cursor.position(), 28u);
}

TEST(Geometry, NanAndNegativeZeroBitsComeBackUnchanged) {
    // A NaN with an extra low bit set, minus zero and minus infinity. Comparing them as floats
    // would not do, since NaN differs from itself and minus zero equals zero, so the checks
    // compare bits.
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

// One row of the table below; the function pointer lets records of different types share it.
struct ShortReadCase {
    const char* name;
    std::size_t available;
    RecordResult<bool> (*read)(ByteCursor&);
    std::vector<std::string> contexts;
};

template <class Record>
RecordResult<bool> read_as(ByteCursor& cursor) {
    // Drops the record and keeps only success or the error, which gives every record type the same
    // signature.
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
        {"frame of 20 bytes", 20, read_as<Frame>,
         {"While parsing field 'y' in Quaternion", "While parsing field 'orientation' in Frame"}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::vector<std::uint8_t> bytes(test.available + 3, 0);
        // The vector is three bytes longer than what the cursor may see, so the end that counts is
        // the end of the span.
        ByteCursor cursor(std::span<const std::uint8_t>(bytes).first(test.available));
        auto result = test.read(cursor);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), RecordError::Kind::EndOfInput);
        EXPECT_EQ(context_messages(result.error()), test.contexts);
        // A failed read leaves the cursor at the start, even when earlier fields were complete,
        // such as the five floats in the 20-byte frame.
        EXPECT_EQ(cursor.position(), 0u);
    }
}

}  // namespace
}  // namespace pak::dat
