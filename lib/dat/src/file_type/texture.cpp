/*
 * Decodes a texture record: a 24-byte header, a block of source data whose size the header gives,
 * and a palette id that follows only for the two palette-indexed formats.
 */
#include "dat/file_type/texture.hpp"

#include <fmt/format.h>

#include "common/record_reader.hpp"

namespace pak::dat {
namespace {

bool has_default_palette(std::uint32_t format_raw) {
    return format_raw == Texture::FORMAT_PALETTE_INDEX_8 || format_raw == Texture::FORMAT_PALETTE_INDEX_16;
}

// The cast needs a non-negative length, which unpack checks beforehand.
auto source_block(std::int32_t length) {
    return [length](ByteCursor& cursor) { return cursor.read_block(static_cast<std::uint64_t>(length)); };
}

}  // namespace

DatResult<Texture> Texture::unpack(std::span<const std::uint8_t> bytes) {
    ByteCursor cursor(bytes);
    RecordReader reader(cursor, "Texture");
    Texture texture;
    reader.field("id", texture.id, read_u32);
    reader.field("_unknown", texture._unknown, read_u32);
    reader.field("width", texture.width, read_u32);
    reader.field("height", texture.height, read_u32);
    reader.field("format_raw", texture.format_raw, read_u32);
    reader.field("length", texture.length, read_i32);
    if (reader.ok() && texture.length < 0) {
        reader.fail(RecordError::assertion(
            cursor.position(), fmt::format("source_data length {} is out of range", texture.length)));
    }
    reader.field("source_data", texture.source_data, source_block(texture.length));
    // The palette id lies behind the source data, so it can only be read once the block is
    // consumed. Other formats end with the block.
    if (has_default_palette(texture.format_raw)) {
        reader.field("default_palette_id", texture.default_palette_id, read_u32);
    }
    auto result = reader.finish(std::move(texture));
    // Callers get a DatError, so the record error is wrapped in one.
    if (!result) return std::unexpected(DatError::record_read(std::move(result.error())));
    return std::move(*result);
}

}  // namespace pak::dat
