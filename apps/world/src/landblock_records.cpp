/*
 * Encodes a landblock's terrain, its info record and its interior cells as byte records. Each
 * encoder opens a random stream keyed by the landblock or cell id and draws while it writes, so
 * the order of the draws decides the content as much as the order of the fields. The plan supplies
 * the counts that several records must agree on. Small helpers write the parts that repeat, such
 * as frames, buildings and portals, and share the caller's stream.
 */
#include "landblock_records.hpp"

#include "fillers.hpp"

namespace pak::world {
namespace {

constexpr std::uint32_t TERRAIN_SIZE = 252;
constexpr std::uint32_t HEIGHT_SAMPLES = 81;  // 9 x 9 vertices
constexpr double REPEATED_CELL_SHARE = 0.08;
constexpr std::uint32_t DUNGEON_PIECES = 48;

void put_frame(ByteWriter& out, RandomSource& random) {
    // Chained calls run left to right, so the draws keep their order. A frame is seven floats, 28
    // bytes.
    out.f32(random.real(0, 192)).f32(random.real(0, 192)).f32(random.real(0, 60));
    const float turn = random.real(-1, 1);
    // The first float approximates sqrt(1 - turn * turn) and is close for small turns: 0.5 gives
    // 0.875 against 0.866.
    out.f32(1.0f - turn * turn / 2).f32(0).f32(0).f32(turn);
}

std::uint32_t file_id(std::uint32_t landblock, std::uint32_t suffix) { return (landblock << 16) | suffix; }

void put_portal(ByteWriter& out, RandomSource& random, std::uint32_t cells) {
    const std::uint32_t stabs = random.below(6);
    // `cells` may be 0, and the maximum keeps the draw's range from being empty.
    out.u16(static_cast<std::uint16_t>(random.below(4)))
        .u16(static_cast<std::uint16_t>(FIRST_INTERIOR_CELL + random.below(std::max(1u, cells))))
        .u16(static_cast<std::uint16_t>(random.below(8)))
        .u16(static_cast<std::uint16_t>(stabs));
    for (std::uint32_t stab = 0; stab < stabs; ++stab) out.u16(static_cast<std::uint16_t>(random.below(cells + 1)));
    // An odd count is padded to a multiple of four bytes: 3 stabs make 8 + 6 + 2 = 16.
    if (stabs % 2 == 1) out.u16(0);
}

void put_building(ByteWriter& out, const WorldLayout& layout, std::uint32_t landblock, RandomSource& random,
                  std::uint32_t cells) {
    // Building shells are mostly single graphics objects, some are setups.
    const PortalKind kind = random.chance(0.7) ? PortalKind::GfxObj : PortalKind::Setup;
    out.u32(layout.pick_placed(kind, landblock, random));
    put_frame(out, random);
    const std::uint32_t portals = random.below(5);
    out.u32(cells).u32(portals);
    for (std::uint32_t portal = 0; portal < portals; ++portal) put_portal(out, random, cells);
}

void put_restrictions(ByteWriter& out, RandomSource& random) {
    const std::uint32_t count = random.between(1, 6);
    out.u16(static_cast<std::uint16_t>(count)).u16(8);
    for (std::uint32_t entry = 0; entry < count; ++entry) out.u32(random.below(64)).u32(random.below(1u << 20));
}

}  // namespace

Bytes encode_terrain(const WorldLayout& layout, std::uint32_t landblock, const LandblockPlan& plan) {
    RandomSource random = stream_for(layout, Stream::Terrain, landblock);
    // The id and flag take 8 bytes, the ground samples 162 and the heights 81. That makes 251, so
    // the closing loop adds a single zero.
    ByteWriter out(TERRAIN_SIZE);
    out.u32(file_id(landblock, TERRAIN_FILE_SUFFIX)).u32(plan.has_info ? 1 : 0);
    // The low two bits stay clear here; a tenth of the samples then draw a value from 0 to 3 into
    // them, so ground 20 can become 23.
    const std::uint16_t ground = static_cast<std::uint16_t>(random.below(32) << 2);
    for (std::uint32_t sample = 0; sample < HEIGHT_SAMPLES; ++sample) {
        out.u16(static_cast<std::uint16_t>(ground | (random.chance(0.1) ? random.below(4) : 0)));
    }
    std::uint8_t height = static_cast<std::uint8_t>(random.below(200));
    for (std::uint32_t sample = 0; sample < HEIGHT_SAMPLES; ++sample) {
        // Each height moves by -2 to +2 from the one before and wraps at a byte: 1 with a step of
        // -2 gives 255.
        height = static_cast<std::uint8_t>(height + random.below(5) - 2);
        out.u8(height);
    }
    while (out.size() < TERRAIN_SIZE) out.u8(0);
    return std::move(out).take();
}

Bytes encode_landblock_info(const WorldLayout& layout, std::uint32_t landblock, const LandblockPlan& plan) {
    RandomSource random = stream_for(layout, Stream::LandblockInfo, landblock);
    const std::uint32_t id = file_id(landblock, LANDBLOCK_INFO_FILE_SUFFIX);
    // The fixed neighbour is damaged whatever the layout says, other boot neighbours stay whole,
    // and elsewhere a damaged id also needs a building to cut into.
    const bool damaged = landblock == DAMAGED_BOOT_NEIGHBOUR || (!layout.is_boot_neighbour(landblock) &&
                                                                 layout.is_damaged(id) && !plan.building_cells.empty());
    // Each object takes 32 bytes, 4 of id and 28 of frame.
    ByteWriter out(64 + plan.object_count * 32);
    out.u32(id).u32(plan.cell_count()).u32(plan.object_count);
    for (std::uint32_t object = 0; object < plan.object_count; ++object) {
        const PortalKind kind = random.chance(0.55) ? PortalKind::Setup : PortalKind::GfxObj;
        out.u32(layout.pick_placed(kind, landblock, random));
        put_frame(out, random);
    }
    // Restrictions would follow the buildings and take the cut in their place, so a damaged record
    // never has them.
    const bool restricted = !damaged && random.chance(0.3);
    out.u16(static_cast<std::uint16_t>(plan.building_cells.size()))
        .u16(static_cast<std::uint16_t>((restricted ? 0x0001 : 0) | (random.chance(0.5) ? 0x0002 : 0)));
    for (const std::uint32_t cells : plan.building_cells) put_building(out, layout, landblock, random, cells);
    if (restricted) put_restrictions(out, random);
    Bytes bytes = std::move(out).take();
    // Six bytes short: past any padding, inside the last building.
    if (damaged) bytes.resize(bytes.size() - 6);
    return bytes;
}

Bytes encode_interior_cell(const WorldLayout& layout, std::uint32_t cell_id) {
    const bool repeated = fraction_for(layout, Stream::Repeat, cell_id) < REPEATED_CELL_SHARE;
    // Repeated cells are seeded by id modulo 48: if 0x0100 and 0x0130 of one landblock are both
    // repeated, they draw the same piece. Their id field is written as 0 below, or the bytes would
    // still differ.
    RandomSource random = repeated ? stream_for(layout, Stream::Repeat, cell_id % DUNGEON_PIECES)
                                   : stream_for(layout, Stream::InteriorCell, cell_id);
    const std::uint32_t surfaces = random.between(1, 8);
    const std::uint32_t portals = random.between(1, 4);
    const std::uint32_t size = random.log_uniform(120, 4800);
    ByteWriter out(size + 128);
    out.u32(random.below(4)).u32(repeated ? 0 : cell_id).u8(static_cast<std::uint8_t>(surfaces));
    out.u8(static_cast<std::uint8_t>(portals)).u16(static_cast<std::uint16_t>(random.below(32)));
    for (std::uint32_t surface = 0; surface < surfaces; ++surface) out.u16(static_cast<std::uint16_t>(random.next()));
    out.u16(static_cast<std::uint16_t>(random.next())).u16(static_cast<std::uint16_t>(random.below(64)));
    put_frame(out, random);
    for (std::uint32_t portal = 0; portal < portals; ++portal) {
        out.u16(static_cast<std::uint16_t>(random.below(4))).u16(static_cast<std::uint16_t>(random.next()));
        out.u16(static_cast<std::uint16_t>(random.below(8))).u16(0);
    }
    // Visible-cell lists and static-object frames: the bulk of a cell.
    if (out.size() < size) fill_structured(random, out.grow(size - out.size()));
    return std::move(out).take();
}

}  // namespace pak::world
