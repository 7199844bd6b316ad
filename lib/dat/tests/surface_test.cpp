/*
 * Checks the parsers for surfaces and surface textures, using small records written field by
 * field. A surface has two layouts chosen by bits in its type word, one with a colour and one with
 * texture references, and the same three floats end both. A surface texture is a 13-byte header
 * followed by a counted list of ids. Failure cases cut a valid record at a chosen byte, so the cut
 * alone decides which field the error must name.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "dat_testing/fixture_bytes.hpp"
#include "dat/file_type/surface.hpp"
#include "dat/file_type/surface_texture.hpp"

namespace pak::dat {
namespace {

using testing::ByteWriter;
using testing::context_messages;

std::vector<std::uint8_t> first(const ByteWriter& out, std::size_t count) {
    // The count must not exceed the bytes written, because the end iterator is not checked. Both
    // calls to bytes() have to refer to the same buffer for the two iterators to form a range.
    return {out.bytes().begin(), out.bytes().begin() + static_cast<std::ptrdiff_t>(count)};
}

// A colour surface: type, colour, translucency, luminosity, diffuse (20 bytes).
ByteWriter colour_surface(std::uint32_t type) {
    ByteWriter out;
    out.u32(type).u32(0xFF00FF00).f32(0.25f).f32(0.5f).f32(0.75f);
    return out;
}

// A textured surface: type, surface texture, palette, then the same three values (24 bytes).
ByteWriter textured_surface(std::uint32_t type, std::uint32_t palette_id = 0x04000007) {
    ByteWriter out;
    out.u32(type).u32(0x05000003).u32(palette_id).f32(0.25f).f32(0.5f).f32(0.75f);
    return out;
}

TEST(Surface, TypeBitsOneAndTwoSelectTheTextureForm) {
    // None of these values has 0x2 or 0x4 set. Other bits, such as 0x10 in 0x11, must not affect
    // the choice of layout.
    for (const std::uint32_t type : {0x0u, 0x1u, 0x8u, 0x11u}) {
        SCOPED_TRACE(type);
        auto surface = Surface::unpack(colour_surface(type).bytes());
        ASSERT_TRUE(surface) << surface.error().display();
        EXPECT_EQ(surface->color_value, std::optional<std::uint32_t>(0xFF00FF00));
        EXPECT_FALSE(surface->texture_refs);
        EXPECT_EQ(surface->diffuse, 0.75f);
    }
    // Either bit is enough. 0x103 also carries unrelated bits, but 0x103 & 0x6 is 0x2, so it still
    // selects the texture form.
    for (const std::uint32_t type : {0x2u, 0x4u, 0x6u, 0x103u}) {
        SCOPED_TRACE(type);
        auto surface = Surface::unpack(textured_surface(type).bytes());
        ASSERT_TRUE(surface) << surface.error().display();
        ASSERT_TRUE(surface->texture_refs);
        EXPECT_EQ(surface->texture_refs->orig_texture_id, 0x05000003u);
        EXPECT_EQ(surface->texture_refs->orig_palette_id, 0x04000007u);
        EXPECT_FALSE(surface->color_value);
        EXPECT_EQ(surface->translucency, 0.25f);
        EXPECT_EQ(surface->diffuse, 0.75f);
    }
    // A palette id of 0 is kept as the value 0 and does not make the texture references absent.
    auto no_palette = Surface::unpack(textured_surface(0x2, 0).bytes());
    ASSERT_TRUE(no_palette);
    EXPECT_EQ(no_palette->texture_refs->orig_palette_id, 0u);
}

TEST(Surface, ShortInputFailsInTheFieldBeingRead) {
    const auto colour = colour_surface(0x1);
    const auto textured = textured_surface(0x4);
    // In the colour form the type, colour, translucency, luminosity and diffuse start at 0, 4, 8,
    // 12 and 16, so a cut at 10 bytes lands in the translucency. The texture form has one word
    // more, which moves the diffuse value to byte 20. Errors inside the texture references carry
    // two contexts, the inner record first.
    const std::vector<std::tuple<const char*, std::vector<std::uint8_t>, std::vector<std::string>>> cases = {
        {"empty", {}, {"While parsing field 'surface_type' in Surface"}},
        {"colour", first(colour, 6), {"While parsing field 'color_value' in Surface"}},
        {"translucency", first(colour, 10), {"While parsing field 'translucency' in Surface"}},
        {"luminosity", first(colour, 15), {"While parsing field 'luminosity' in Surface"}},
        {"colour diffuse", first(colour, 19), {"While parsing field 'diffuse' in Surface"}},
        {"texture id", first(textured, 7),
         {"While parsing field 'orig_texture_id' in TextureRefs", "While parsing field 'texture_refs' in Surface"}},
        {"palette id", first(textured, 11),
         {"While parsing field 'orig_palette_id' in TextureRefs", "While parsing field 'texture_refs' in Surface"}},
        // A textured surface needs 24 bytes: 20 are not enough.
        {"textured diffuse", first(textured, 20), {"While parsing field 'diffuse' in Surface"}},
    };
    for (const auto& [name, bytes, contexts] : cases) {
        SCOPED_TRACE(name);
        auto failed = Surface::unpack(bytes);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), RecordError::Kind::EndOfInput);
        EXPECT_EQ(failed.error().message(), "failed to fill whole buffer");
        EXPECT_EQ(context_messages(failed.error()), contexts);
    }
}

TEST(SurfaceTexture, TexturesStartAtTheOddOffset13) {
    ByteWriter out;
    // The two words, one byte and the count take 4 + 4 + 1 + 4 = 13 bytes, so the ids are not
    // aligned to 4 and a reader must not skip to an aligned offset. The last byte lies beyond the
    // three declared ids and must be ignored.
    out.u32(0x05000003).u32(0xABCD).u8(0x7E).i32(3).u32(0x06000001).u32(0x06000002).u32(0x06000003).u8(0xEE);
    auto surface_texture = SurfaceTexture::unpack(out.bytes());
    ASSERT_TRUE(surface_texture) << surface_texture.error().display();
    EXPECT_EQ(surface_texture->id, 0x05000003u);
    EXPECT_EQ(surface_texture->unknown_int, 0xABCDu);
    EXPECT_EQ(surface_texture->unknown_byte, 0x7E);
    EXPECT_EQ(surface_texture->textures, (std::vector<std::uint32_t>{0x06000001, 0x06000002, 0x06000003}));

    ByteWriter empty;
    empty.u32(1).u32(2).u8(3).i32(0);
    // With a count of 0 the header is the whole record, and the result is an empty list, not an
    // error.
    ASSERT_EQ(empty.size(), 13u);
    auto no_textures = SurfaceTexture::unpack(empty.bytes());
    ASSERT_TRUE(no_textures) << no_textures.error().display();
    EXPECT_TRUE(no_textures->textures.empty());
}

TEST(SurfaceTexture, CountProblemsFailInTheTexturesField) {
    const std::vector<std::string> textures = {"While parsing field 'textures' in SurfaceTexture"};
    ByteWriter header;
    header.u32(0x05000003).u32(0).u8(0);
    const auto with_count = [&](std::int32_t count, std::size_t ids) {
        // Each call works on a copy, so the shared 9-byte header stays unchanged for the cases
        // that cut it.
        ByteWriter out = header;
        out.i32(count);
        for (std::size_t i = 0; i < ids; ++i) out.u32(0x06000000 + static_cast<std::uint32_t>(i));
        return out.bytes();
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        RecordError::Kind kind;
        std::vector<std::string> contexts;
    };
    // Problems with the count and with the ids are both reported against the textures field, since
    // the count is read as part of it. A negative count is an assertion error even though four ids
    // follow, so it is not taken for missing input. The huge count must run out of input after its
    // single id. The last three cases stop inside the header, where 8 bytes hold both words but
    // not the byte after them.
    const std::vector<Case> cases = {
        {"12 bytes", first(header, 9), RecordError::Kind::EndOfInput, textures},
        {"count 3, two ids", with_count(3, 2), RecordError::Kind::EndOfInput, textures},
        {"huge count", with_count(INT32_MAX, 1), RecordError::Kind::EndOfInput, textures},
        {"negative count", with_count(-1, 4), RecordError::Kind::Assertion, textures},
        {"id", first(header, 2), RecordError::Kind::EndOfInput, {"While parsing field 'id' in SurfaceTexture"}},
        {"unknown_int", first(header, 7), RecordError::Kind::EndOfInput,
         {"While parsing field 'unknown_int' in SurfaceTexture"}},
        {"unknown_byte", first(header, 8), RecordError::Kind::EndOfInput,
         {"While parsing field 'unknown_byte' in SurfaceTexture"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto failed = SurfaceTexture::unpack(test.bytes);
        ASSERT_FALSE(failed);
        // Kind and contexts are compared separately, because the negative count gives the same
        // context as a short read and differs only in kind.
        EXPECT_EQ(failed.error().kind(), test.kind);
        EXPECT_EQ(context_messages(failed.error()), test.contexts);
    }
}

}  // namespace
}  // namespace pak::dat
