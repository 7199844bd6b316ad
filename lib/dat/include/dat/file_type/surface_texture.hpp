#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/byte_cursor.hpp"

namespace pak::dat {

// The list of texture ids behind a textured surface; the dependency walk
// uses only the last one.
struct SurfaceTexture {
    std::uint32_t id = 0;
    std::uint32_t unknown_int = 0;
    std::uint8_t unknown_byte = 0;
    std::vector<std::uint32_t> textures;

    // Decodes a whole surface-texture file from offset 0; trailing bytes are ignored.
    static RecordResult<SurfaceTexture> unpack(std::span<const std::uint8_t> bytes);
};

}  // namespace pak::dat
