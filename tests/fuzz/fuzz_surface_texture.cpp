// A surface texture file: a counted list of texture ids at offset 13.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dat/file_type/surface_texture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto surface_texture = pak::dat::SurfaceTexture::unpack(std::span<const std::uint8_t>(data, size));
    if (!surface_texture) {
        (void)surface_texture.error().display();
        return 0;
    }
    if (13 + 4 * surface_texture->textures.size() > size) __builtin_trap();
    return 0;
}
