#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "common/byte_cursor.hpp"
#include "dat/error.hpp"
#include "dat/geometry.hpp"

namespace pak::dat::landblock {

// One static object: the model to walk and where it stands.
struct Stab {
    std::uint32_t id = 0;
    Frame frame;

    static constexpr std::uint64_t SIZE = 32;
    static RecordResult<Stab> read(ByteCursor& cursor);
};

// A portal between a building's cells. Occupies a multiple of 4 bytes: an odd
// `stab_list` is followed by 2 padding bytes.
struct PortalInternal {
    std::uint16_t flags = 0;
    std::uint16_t other_cell_id = 0;
    std::uint16_t other_portal_id = 0;
    std::vector<std::uint16_t> stab_list;

    static RecordResult<PortalInternal> read(ByteCursor& cursor);
};

// One building: the model to walk, its placement and its portals.
struct BuildInfo {
    std::uint32_t model_id = 0;
    Frame frame;
    std::uint32_t num_leaves = 0;
    std::vector<PortalInternal> portals;

    static RecordResult<BuildInfo> read(ByteCursor& cursor);
};

// Key/value restriction data of a landblock; a repeated key keeps the later value.
struct RestrictionTable {
    std::unordered_map<std::uint32_t, std::uint32_t> tables;

    static RecordResult<RestrictionTable> read(ByteCursor& cursor);
};

// The landblock info record ("eor/cell" id (X << 24) | (Y << 16) | 0xFFFE):
// the objects and buildings placed in one landblock.
struct LandblockInfo {
    std::uint32_t id = 0;
    std::uint32_t num_cells = 0;
    std::vector<Stab> objects;
    std::vector<BuildInfo> buildings;
    std::optional<RestrictionTable> restriction_tables;
    std::uint16_t pack_mask = 0;

    // `pack_mask` bit that says a restriction table follows the buildings.
    static constexpr std::uint16_t PACK_MASK_RESTRICTIONS = 0x0001;

    // Decodes a whole landblock info file from offset 0; every failure is a
    // `RecordRead` error. Trailing bytes are ignored.
    static DatResult<LandblockInfo> unpack(std::span<const std::uint8_t> bytes);
};

}  // namespace pak::dat::landblock
