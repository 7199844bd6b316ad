#pragma once

// The cell files of one landblock: its terrain file (id ...FFFF), its
// landblock info record (id ...FFFE, placing objects and buildings that the
// boot-pack walk follows into the portal) and its interior cells (ids
// ...0100 upwards).

#include <cstdint>

#include "common/byte_writer.hpp"
#include "world_layout.hpp"

namespace pak::world {

inline constexpr std::uint32_t TERRAIN_FILE_SUFFIX = 0xFFFF;
inline constexpr std::uint32_t LANDBLOCK_INFO_FILE_SUFFIX = 0xFFFE;
inline constexpr std::uint32_t FIRST_INTERIOR_CELL = 0x0100;

// 252 bytes: exactly one 256-byte block's payload, as in the retail file.
Bytes encode_terrain(const WorldLayout& layout, std::uint32_t landblock, const LandblockPlan& plan);

// The landblock info record. Damaged landblocks (one beside the spawn, and
// the layout's damaged ones) are cut short inside their buildings.
Bytes encode_landblock_info(const WorldLayout& layout, std::uint32_t landblock, const LandblockPlan& plan);

// One interior cell; a share of them repeat one of a few dungeon pieces byte
// for byte.
Bytes encode_interior_cell(const WorldLayout& layout, std::uint32_t cell_id);

// The landblock beside the spawn whose info record does not decode.
inline constexpr std::uint32_t DAMAGED_BOOT_NEIGHBOUR = BOOT_LANDBLOCK - 0x0101;

}  // namespace pak::world
