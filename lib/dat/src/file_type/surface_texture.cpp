#include "dat/file_type/surface_texture.hpp"

#include <fmt/format.h>

#include "common/record_reader.hpp"
#include "common/try.hpp"

namespace pak::dat {
namespace {

// A signed count, then that many texture ids. The count sits at offset 9, so
// the list is not 4-byte aligned.
RecordResult<std::vector<std::uint32_t>> read_texture_ids(ByteCursor& cursor) {
    PAK_TRY_ASSIGN(const std::int32_t count, read_i32(cursor));
    if (count < 0) {
        return std::unexpected(RecordError::assertion(
            cursor.position(), fmt::format("texture count {} is out of range", count)));
    }
    return list_of(static_cast<std::uint64_t>(count), read_u32, 4)(cursor);
}

}  // namespace

RecordResult<SurfaceTexture> SurfaceTexture::unpack(std::span<const std::uint8_t> bytes) {
    ByteCursor cursor(bytes);
    RecordReader reader(cursor, "SurfaceTexture");
    SurfaceTexture surface_texture;
    reader.field("id", surface_texture.id, read_u32);
    reader.field("unknown_int", surface_texture.unknown_int, read_u32);
    reader.field("unknown_byte", surface_texture.unknown_byte, read_u8);
    reader.field("textures", surface_texture.textures, read_texture_ids);
    return reader.finish(std::move(surface_texture));
}

}  // namespace pak::dat
