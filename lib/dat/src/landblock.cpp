/*
 * Decodes landblock info records: placed objects, buildings with their portals, and an optional
 * restriction table. LandblockInfo::unpack reads top down, and each list is sized by a count read
 * before it, so the order of the reads is fixed by the data. The nested readers advance the same
 * cursor, which means that a wrong size in one of them shifts everything after it.
 */
#include "dat/landblock.hpp"

#include "common/record_reader.hpp"
#include "common/try.hpp"

namespace pak::dat::landblock {
namespace {

// Smallest wire sizes, used only to bound reservations made from counts.
constexpr std::uint64_t MIN_BUILDING_SIZE = 40;
// Four u16 fields, the size of a portal without stabs.
constexpr std::uint64_t MIN_PORTAL_SIZE = 8;
// A u32 key and a u32 value.
constexpr std::uint64_t RESTRICTION_ENTRY_SIZE = 8;

// Builds a reader for `count` key and value pairs. A repeated key keeps the later value, so the
// map can hold fewer than `count` entries.
auto restriction_entries(std::uint16_t count) {
    return [count](ByteCursor& cursor) -> RecordResult<std::unordered_map<std::uint32_t, std::uint32_t>> {
        std::unordered_map<std::uint32_t, std::uint32_t> tables;
        tables.reserve(bounded_capacity(cursor, count, RESTRICTION_ENTRY_SIZE));
        for (std::uint16_t i = 0; i < count; ++i) {
            PAK_TRY_ASSIGN(const std::uint32_t key, read_u32(cursor));
            PAK_TRY_ASSIGN(const std::uint32_t value, read_u32(cursor));
            tables.insert_or_assign(key, value);
        }
        return tables;
    };
}

}  // namespace

RecordResult<Stab> Stab::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "Stab");
    Stab stab;
    reader.field("id", stab.id, read_u32);
    reader.field("frame", stab.frame, Frame::read);
    return reader.finish(stab);
}

// Stab ids are 2 bytes each and an odd number of them is padded to a multiple of 4: 3 stabs give 8
// + 6 = 14 bytes, and the skip brings the portal to 16.
RecordResult<PortalInternal> PortalInternal::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "PortalInternal");
    PortalInternal portal;
    std::uint16_t num_stabs = 0;
    reader.field("flags", portal.flags, read_u16);
    reader.field("other_cell_id", portal.other_cell_id, read_u16);
    reader.field("other_portal_id", portal.other_portal_id, read_u16);
    reader.field("num_stabs", num_stabs, read_u16);
    reader.field("stab_list", portal.stab_list, list_of(num_stabs, read_u16, 2));
    // The padding is skipped unread: a record may end right before it.
    if (reader.ok() && num_stabs % 2 != 0) cursor.skip(2);
    return reader.finish(std::move(portal));
}

RecordResult<BuildInfo> BuildInfo::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "BuildInfo");
    BuildInfo building;
    std::uint32_t num_portals = 0;
    reader.field("model_id", building.model_id, read_u32);
    reader.field("frame", building.frame, Frame::read);
    reader.field("num_leaves", building.num_leaves, read_u32);
    reader.field("num_portals", num_portals, read_u32);
    // Portals vary in length with their stabs, so the size given here is only the minimum.
    reader.field("portals", building.portals, list_of(num_portals, PortalInternal::read, MIN_PORTAL_SIZE));
    return reader.finish(std::move(building));
}

RecordResult<RestrictionTable> RestrictionTable::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "RestrictionTable");
    RestrictionTable table;
    std::uint16_t count = 0;
    // Read to move the cursor past it and then dropped; the entries depend on `count` alone.
    std::uint16_t bucket_size = 0;
    reader.field("count", count, read_u16);
    reader.field("_bucket_size", bucket_size, read_u16);
    reader.field("tables", table.tables, restriction_entries(count));
    return reader.finish(std::move(table));
}

DatResult<LandblockInfo> LandblockInfo::unpack(std::span<const std::uint8_t> bytes) {
    ByteCursor cursor(bytes);
    RecordReader reader(cursor, "LandblockInfo");
    LandblockInfo info;
    std::uint32_t num_objects = 0;
    std::uint16_t num_buildings = 0;
    reader.field("id", info.id, read_u32);
    reader.field("num_cells", info.num_cells, read_u32);
    reader.field("num_objects", num_objects, read_u32);
    reader.field("objects", info.objects, list_of(num_objects, Stab::read, Stab::SIZE));
    reader.field("num_buildings", num_buildings, read_u16);
    reader.field("pack_mask", info.pack_mask, read_u16);
    reader.field("buildings", info.buildings, list_of(num_buildings, BuildInfo::read, MIN_BUILDING_SIZE));
    // The mask is read before the buildings, but the table it announces comes after them. With the
    // bit clear, nothing is read for it.
    if (reader.ok() && (info.pack_mask & PACK_MASK_RESTRICTIONS) != 0) {
        reader.field("restriction_tables", info.restriction_tables, RestrictionTable::read);
    }
    auto result = reader.finish(std::move(info));
    if (!result) return std::unexpected(DatError::record_read(std::move(result.error())));
    return std::move(*result);
}

}  // namespace pak::dat::landblock
