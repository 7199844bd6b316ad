// A surface texture file: a signed count at offset 9, then that many texture
// ids, compared with a plain read of the layout. A negative count fails.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dat/file_type/surface_texture.hpp"
#include "reference_cursor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto surface_texture = pak::dat::SurfaceTexture::unpack(input);

    pak::fuzz::ReferenceCursor in(input);
    in.take(4 + 4 + 1);  // id, unknown_int, unknown_byte
    const std::uint32_t count = in.u32();
    if (count >= 0x80000000u) in.fail();
    std::vector<std::uint32_t> textures;
    for (std::uint32_t i = 0; i < count && in.ok(); ++i) textures.push_back(in.u32());

    if (surface_texture.has_value() != in.ok()) __builtin_trap();
    if (!surface_texture) {
        (void)surface_texture.error().display();
        return 0;
    }
    if (surface_texture->textures != textures) __builtin_trap();
    return 0;
}
