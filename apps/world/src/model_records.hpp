#pragma once

// The portal records the boot-pack walk follows, encoded exactly as the
// decoders read them: setup models name parts, graphics objects name
// surfaces, surfaces name a surface texture and a palette, surface textures
// name textures, paletted textures name a palette. References are drawn
// from the world layout, so they land on real files except for the few the
// layout leaves missing; the layout's damaged files get a malformed variant.

#include <cstdint>

#include "common/byte_writer.hpp"
#include "world_layout.hpp"

namespace pak::world {

Bytes encode_setup(const WorldLayout& layout, std::uint32_t id);
Bytes encode_gfx_obj(const WorldLayout& layout, std::uint32_t id);
Bytes encode_surface(const WorldLayout& layout, std::uint32_t id);
Bytes encode_surface_texture(const WorldLayout& layout, std::uint32_t id);
// `stream` separates the portal's textures from the local file's.
Bytes encode_texture(const WorldLayout& layout, std::uint32_t id, Stream stream = Stream::PortalFile);
Bytes encode_palette(const WorldLayout& layout, std::uint32_t id);

// Texture formats the generator writes.
inline constexpr std::uint32_t FORMAT_R8G8B8 = 20;
inline constexpr std::uint32_t FORMAT_A8R8G8B8 = 21;
inline constexpr std::uint32_t FORMAT_P8 = 0x29;
inline constexpr std::uint32_t FORMAT_INDEX16 = 0x65;
inline constexpr std::uint32_t FORMAT_DXT1 = 0x31545844;
inline constexpr std::uint32_t FORMAT_DXT5 = 0x35545844;

}  // namespace pak::world
