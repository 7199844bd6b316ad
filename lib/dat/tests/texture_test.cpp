/*
 * Checks how Texture::unpack decodes hand-built texture records: intact ones, truncated ones and
 * ones with an impossible length. texture_bytes writes six 4-byte header fields and the image, and
 * a test appends a palette id where it needs one. With 16 image bytes the image ends at offset 40
 * and a palette id at 44, and the sizes and positions expected below rest on that layout.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "dat_testing/fixture_bytes.hpp"
#include "dat/file_type/texture.hpp"

namespace pak::dat {
namespace {

using testing::ByteWriter;
using testing::context_messages;

// A texture header and `length` image bytes 0, 1, 2, ...
ByteWriter texture_bytes(std::uint32_t format, std::int32_t length) {
    ByteWriter out;
    out.u32(0x06000010).u32(0x99).u32(4).u32(4).u32(format).i32(length);
    // A negative length goes into the header unchanged but writes no image bytes, which
    // LengthOutOfRange relies on.
    for (std::int32_t i = 0; i < length; ++i) out.u8(static_cast<std::uint8_t>(i));
    return out;
}

// Copies a prefix. `count` must not exceed the bytes written, or the end iterator would run past
// the buffer.
std::vector<std::uint8_t> first(const ByteWriter& out, std::size_t count) {
    return {out.bytes().begin(), out.bytes().begin() + static_cast<std::ptrdiff_t>(count)};
}

TEST(Texture, PaletteFormatsCarryADefaultPaletteId) {
    struct Case {
        std::uint32_t format;
        std::uint32_t stored_palette;
        std::optional<std::uint32_t> palette;
    };
    // 0x129 is 0x100 + 41, so a reader that looked at the low byte alone would find a palette
    // there. A stored id of 0 must come back as a present 0, not as an absent one.
    const std::vector<Case> cases = {
        {41, 0x04000FF0, 0x04000FF0},
        {101, 0, 0u},
        {21, 0x04000FF0, std::nullopt},
        {0x129, 0x04000FF0, std::nullopt},  // the whole 32-bit value decides
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.format);
        ByteWriter out = texture_bytes(test.format, 16);
        // Appended for every format: for 21 and 0x129 these four bytes stay unread, and unpack
        // must still succeed.
        out.u32(test.stored_palette);
        auto texture = Texture::unpack(out.bytes());
        ASSERT_TRUE(texture) << texture.error().display();
        EXPECT_EQ(texture->id, 0x06000010u);
        EXPECT_EQ(texture->_unknown, 0x99u);
        EXPECT_EQ(texture->format_raw, test.format);
        EXPECT_EQ(texture->length, 16);
        ASSERT_EQ(texture->source_data.size(), 16u);
        EXPECT_EQ(texture->source_data[15], 15);
        EXPECT_EQ(texture->default_palette_id, test.palette);
    }
    // Without a palette id, 40 bytes are the whole record.
    auto no_palette = Texture::unpack(texture_bytes(21, 16).bytes());
    ASSERT_TRUE(no_palette) << no_palette.error().display();
    EXPECT_FALSE(no_palette->default_palette_id);
}

TEST(Texture, ShortInputFailsInTheFieldBeingRead) {
    ByteWriter paletted = texture_bytes(41, 16);
    paletted.u32(0x04000FF0);
    ASSERT_EQ(paletted.size(), 44u);
    // Each size cuts the 44-byte record inside the named field or right before it: 11 leaves three
    // of the four width bytes at offsets 8 to 11, 12 leaves none of the height, and 39 is one
    // short of the image's end.
    const std::vector<std::tuple<std::size_t, std::string, std::string>> cases = {
        {3, "id", "failed to fill whole buffer"},
        {4, "_unknown", "failed to fill whole buffer"},
        {11, "width", "failed to fill whole buffer"},
        {12, "height", "failed to fill whole buffer"},
        {19, "format_raw", "failed to fill whole buffer"},
        {20, "length", "failed to fill whole buffer"},
        {39, "source_data", "not enough bytes in reader"},
        {43, "default_palette_id", "failed to fill whole buffer"},
    };
    for (const auto& [size, field, message] : cases) {
        SCOPED_TRACE(size);
        auto failed = Texture::unpack(first(paletted, size));
        ASSERT_FALSE(failed);
        ASSERT_EQ(failed.error().kind(), DatError::Kind::RecordRead);
        const RecordError& error = *failed.error().record_error();
        EXPECT_EQ(error.kind(), RecordError::Kind::EndOfInput);
        EXPECT_EQ(error.message(), message);
        EXPECT_EQ(context_messages(error),
                  std::vector<std::string>{"While parsing field '" + field + "' in Texture"});
    }
}

TEST(Texture, LengthOutOfRange) {
    auto negative = Texture::unpack(texture_bytes(41, -1).u32(0).bytes());
    ASSERT_FALSE(negative);
    ASSERT_EQ(negative.error().kind(), DatError::Kind::RecordRead);
    const RecordError& error = *negative.error().record_error();
    EXPECT_EQ(error.kind(), RecordError::Kind::Assertion);
    // Six fields of 4 bytes have been read by then, so the length is rejected after its own field
    // and before the image.
    EXPECT_EQ(error.position(), 24u);
    EXPECT_FALSE(error.has_context());
    EXPECT_TRUE(negative.error().display().starts_with("Binary read error: assertion failed: "));

    // A length far beyond the input fails before any image bytes are held.
    ByteWriter huge;
    huge.u32(0x06000010).u32(0).u32(4).u32(4).u32(21).i32(INT32_MAX).u32(0);
    auto too_long = Texture::unpack(huge.bytes());
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().record_error()->message(), "not enough bytes in reader");
}

}  // namespace
}  // namespace pak::dat
