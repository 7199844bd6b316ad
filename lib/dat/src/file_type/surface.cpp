/*
 * Decodes a surface record whose second field depends on its first: the type word selects either a
 * pair of texture and palette ids or a plain color value.
 */
#include "dat/file_type/surface.hpp"

#include "common/record_reader.hpp"

namespace pak::dat {

RecordResult<TextureRefs> TextureRefs::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "TextureRefs");
    TextureRefs refs;
    reader.field("orig_texture_id", refs.orig_texture_id, read_u32);
    reader.field("orig_palette_id", refs.orig_palette_id, read_u32);
    return reader.finish(refs);
}

RecordResult<Surface> Surface::unpack(std::span<const std::uint8_t> bytes) {
    ByteCursor cursor(bytes);
    RecordReader reader(cursor, "Surface");
    Surface surface;
    reader.field("surface_type", surface.surface_type, read_u32);
    // A single bit of the mask is enough to select the ids. They take 8 bytes against 4 for the
    // color, so the three floats start at offset 12 or 8.
    if (reader.ok() && (surface.surface_type & TEXTURED_TYPE_MASK) != 0) {
        reader.field("texture_refs", surface.texture_refs, TextureRefs::read);
    } else {
        reader.field("color_value", surface.color_value, read_u32);
    }
    reader.field("translucency", surface.translucency, read_f32);
    reader.field("luminosity", surface.luminosity, read_f32);
    reader.field("diffuse", surface.diffuse, read_f32);
    return reader.finish(std::move(surface));
}

}  // namespace pak::dat
