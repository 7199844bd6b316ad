#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/byte_cursor.hpp"

namespace pak::dat {

// What a textured surface refers to: a surface texture (not a texture) and
// a palette, 0 meaning none.
struct TextureRefs {
    std::uint32_t orig_texture_id = 0;
    std::uint32_t orig_palette_id = 0;

    static RecordResult<TextureRefs> read(ByteCursor& cursor);
};

// One surface of a graphics object: a plain colour, or a surface texture with
// an optional palette. Exactly one of `texture_refs` and `color_value` is set.
struct Surface {
    std::uint32_t surface_type = 0;
    std::optional<TextureRefs> texture_refs;
    std::optional<std::uint32_t> color_value;
    float translucency = 0;
    float luminosity = 0;
    float diffuse = 0;

    // `surface_type` bits that select the texture form.
    static constexpr std::uint32_t TEXTURED_TYPE_MASK = 0x6;

    // Decodes a whole surface file from offset 0; trailing bytes are ignored.
    static RecordResult<Surface> unpack(std::span<const std::uint8_t> bytes);
};

}  // namespace pak::dat
