/*
 * Builds landblock records byte by byte and decodes them with LandblockInfo::unpack. The helpers
 * append frames and portals to a ByteWriter, and the tests then compare the decoded fields, or cut
 * the bytes short and compare the contexts of the error. Those contexts run from the innermost
 * field to the outermost. Offsets in the tests follow from the order of the writes, so a change to
 * a helper's layout shifts the cuts and the patched byte as well.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "dat_testing/fixture_bytes.hpp"
#include "dat/landblock.hpp"

namespace pak::dat::landblock {
namespace {

using testing::ByteWriter;
using testing::context_messages;

ByteWriter& write_frame(ByteWriter& out, float seed) {
    // Seven consecutive values, 28 bytes: origin x, y and z get seed to seed + 2, and the
    // orientation starts with w at seed + 3.
    for (int i = 0; i < 7; ++i) out.f32(seed + static_cast<float>(i));
    return out;
}

// A portal; the padding after an odd stab list is written only when `padded`.
ByteWriter& write_portal(ByteWriter& out, std::uint16_t flags, const std::vector<std::uint16_t>& stabs,
                         bool padded = true) {
    // Eight fixed bytes, then 2 per stab. The two ids in the middle are the same for all portals.
    out.u16(flags).u16(0x0102).u16(0x0304).u16(static_cast<std::uint16_t>(stabs.size()));
    for (const auto stab : stabs) out.u16(stab);
    // The padding is not zero, so a decoder that took it for data would give visibly wrong values.
    if (padded && stabs.size() % 2 != 0) out.u16(0xEEEE);
    return out;
}

// The count must not exceed the bytes written, since the range is copied without a check.
std::vector<std::uint8_t> first(const ByteWriter& out, std::size_t count) {
    return {out.bytes().begin(), out.bytes().begin() + static_cast<std::ptrdiff_t>(count)};
}

const RecordError& record_error_of(const DatResult<LandblockInfo>& result) {
    // Use only after checking that the result failed and that the error comes from reading a
    // record, because both steps are taken without a test.
    return *result.error().record_error();
}

TEST(LandblockInfo, EmptyRecordIs16Bytes) {
    ByteWriter out;
    // Three 32-bit fields and two 16-bit ones make 16 bytes: id, cell count, object count,
    // building count and pack mask.
    out.u32(0xA9B4FFFE).u32(0x20).u32(0).u16(0).u16(0);
    auto info = LandblockInfo::unpack(out.bytes());
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->id, 0xA9B4FFFEu);
    EXPECT_EQ(info->num_cells, 0x20u);
    EXPECT_TRUE(info->objects.empty());
    EXPECT_TRUE(info->buildings.empty());
    EXPECT_FALSE(info->restriction_tables);
}

TEST(LandblockInfo, DecodesObjectsBuildingsPortalsAndRestrictions) {
    ByteWriter out;
    out.u32(0xA9B4FFFE).u32(3).u32(2);
    write_frame(out.u32(0x02000100), 1.0f);
    write_frame(out.u32(0x01000200), 8.0f);
    out.u16(1).u16(0x0001);  // one building, restriction table follows
    write_frame(out.u32(0x02000300), 20.0f).u32(6).u32(3);
    // Three stabs take 8 + 6 bytes plus 2 of padding. If the padding were not skipped, the next
    // portal would read 0xEEEE as its flags.
    write_portal(out, 0xA, {1, 2, 3});  // 16 bytes with its padding
    write_portal(out, 0xB, {4, 5});     // 12 bytes
    write_portal(out, 0xC, {});
    // The count is 3, but the repeated key leaves two entries, and the later value 71 replaces 70.
    out.u16(3).u16(8).u32(7).u32(70).u32(9).u32(90).u32(7).u32(71);  // key 7 repeats
    out.u32(0xFFFFFFFF);  // ignored

    auto info = LandblockInfo::unpack(out.bytes());
    ASSERT_TRUE(info) << info.error().display();
    ASSERT_EQ(info->objects.size(), 2u);
    EXPECT_EQ(info->objects[0].id, 0x02000100u);
    EXPECT_EQ(info->objects[1].id, 0x01000200u);
    EXPECT_EQ(info->objects[1].frame.origin.x, 8.0f);
    // The second object's frame was written with seed 8, so w is 8 + 3 = 11.
    EXPECT_EQ(info->objects[1].frame.orientation.w, 11.0f);
    EXPECT_EQ(info->pack_mask, 0x0001);
    ASSERT_EQ(info->buildings.size(), 1u);
    const BuildInfo& building = info->buildings[0];
    EXPECT_EQ(building.model_id, 0x02000300u);
    EXPECT_EQ(building.num_leaves, 6u);
    ASSERT_EQ(building.portals.size(), 3u);
    EXPECT_EQ(building.portals[0].stab_list, (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_EQ(building.portals[1].flags, 0xB);
    EXPECT_EQ(building.portals[1].other_cell_id, 0x0102);
    EXPECT_EQ(building.portals[1].other_portal_id, 0x0304);
    EXPECT_EQ(building.portals[1].stab_list, (std::vector<std::uint16_t>{4, 5}));
    EXPECT_EQ(building.portals[2].flags, 0xC);
    ASSERT_TRUE(info->restriction_tables);
    EXPECT_EQ(info->restriction_tables->tables,
              (std::unordered_map<std::uint32_t, std::uint32_t>{{7, 71}, {9, 90}}));
}

TEST(LandblockInfo, PackMaskBitZeroAloneSelectsTheRestrictionTable) {
    ByteWriter out;
    // Every mask bit but bit 0 is set, and the bytes of a table follow. They must stay unread,
    // while the mask itself is kept whole.
    out.u32(1).u32(0).u32(0).u16(0).u16(0xFFFE).u16(1).u16(0).u32(1).u32(2);
    auto info = LandblockInfo::unpack(out.bytes());
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_FALSE(info->restriction_tables);
    EXPECT_EQ(info->pack_mask, 0xFFFE);
}

TEST(LandblockInfo, OddStabListMayEndTheInputWithoutItsPadding) {
    ByteWriter out;
    out.u32(1).u32(0).u32(0).u16(1).u16(0);
    write_frame(out.u32(0x02000300), 0).u32(0).u32(1);
    // The record ends after 16 bytes of head, 40 of building and 14 of portal, 70 in all.
    write_portal(out, 0xA, {1, 2, 3}, false);
    auto info = LandblockInfo::unpack(out.bytes());
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_EQ(info->buildings.at(0).portals.at(0).stab_list.size(), 3u);

    // The skipped padding moved the position past the end: a table read from there fails.
    auto bytes = out.bytes();
    // Byte 14 is the low byte of the pack mask, so this turns on bit 0 and asks for a table. The
    // skipped padding has put the position at 72, beyond the 70 bytes there are, so the count
    // cannot be read.
    bytes[14] = 0x01;
    auto failed = LandblockInfo::unpack(bytes);
    ASSERT_FALSE(failed);
    EXPECT_EQ(context_messages(record_error_of(failed)),
              (std::vector<std::string>{"While parsing field 'count' in RestrictionTable",
                                        "While parsing field 'restriction_tables' in LandblockInfo"}));
}

TEST(LandblockInfo, ShortInputFailsInsideEveryEnclosingField) {
    // Two sound records from which the cases are cut, one with an object and one with a building
    // and a restriction table, so that between them each kind of field can be cut.
    ByteWriter objects;
    objects.u32(1).u32(0).u32(1);
    write_frame(objects.u32(0x02000100), 0).u16(0).u16(0);

    ByteWriter buildings;
    buildings.u32(1).u32(0).u32(0).u16(1).u16(0x0001);
    write_frame(buildings.u32(0x02000300), 0).u32(0).u32(1);
    // An even number of stabs needs no padding, so the restriction table starts right at 64 + 4 =
    // 68.
    write_portal(buildings, 0xA, {1, 2});
    buildings.u16(2).u16(0).u32(5).u32(50).u32(6).u32(60);

    const std::string in_buildings = "While parsing field 'buildings' in LandblockInfo";
    const std::string in_restrictions = "While parsing field 'restriction_tables' in LandblockInfo";
    // In each sum the first part is where a field or group starts and the rest is how much of it
    // is left. For the object orientation, 12 + 4 + 12 leads to byte 28; of the 10 bytes after it
    // w and x use 8, so y fails. At 72 + 12 the second pair has its key but no value.
    const std::vector<std::tuple<const char*, std::vector<std::uint8_t>, std::vector<std::string>>> cases = {
        {"id", first(objects, 3), {"While parsing field 'id' in LandblockInfo"}},
        {"num_cells", first(objects, 4), {"While parsing field 'num_cells' in LandblockInfo"}},
        {"num_objects", first(objects, 11), {"While parsing field 'num_objects' in LandblockInfo"}},
        {"object id", first(objects, 14),
         {"While parsing field 'id' in Stab", "While parsing field 'objects' in LandblockInfo"}},
        {"object orientation", first(objects, 12 + 4 + 12 + 10),
         {"While parsing field 'y' in Quaternion", "While parsing field 'orientation' in Frame",
          "While parsing field 'frame' in Stab", "While parsing field 'objects' in LandblockInfo"}},
        {"num_buildings", first(buildings, 12), {"While parsing field 'num_buildings' in LandblockInfo"}},
        {"pack_mask", first(buildings, 15), {"While parsing field 'pack_mask' in LandblockInfo"}},
        {"model id", first(buildings, 16), {"While parsing field 'model_id' in BuildInfo", in_buildings}},
        {"building frame", first(buildings, 20 + 11),
         {"While parsing field 'z' in Vector3", "While parsing field 'origin' in Frame",
          "While parsing field 'frame' in BuildInfo", in_buildings}},
        {"num_leaves", first(buildings, 48 + 2), {"While parsing field 'num_leaves' in BuildInfo", in_buildings}},
        {"num_portals", first(buildings, 52 + 3), {"While parsing field 'num_portals' in BuildInfo", in_buildings}},
        {"portal flags", first(buildings, 56 + 1),
         {"While parsing field 'flags' in PortalInternal", "While parsing field 'portals' in BuildInfo",
          in_buildings}},
        {"other_cell_id", first(buildings, 58),
         {"While parsing field 'other_cell_id' in PortalInternal", "While parsing field 'portals' in BuildInfo",
          in_buildings}},
        {"other_portal_id", first(buildings, 60),
         {"While parsing field 'other_portal_id' in PortalInternal", "While parsing field 'portals' in BuildInfo",
          in_buildings}},
        {"num_stabs", first(buildings, 62),
         {"While parsing field 'num_stabs' in PortalInternal", "While parsing field 'portals' in BuildInfo",
          in_buildings}},
        {"stab list", first(buildings, 64 + 3),
         {"While parsing field 'stab_list' in PortalInternal", "While parsing field 'portals' in BuildInfo",
          in_buildings}},
        {"restriction count", first(buildings, 68 + 1),
         {"While parsing field 'count' in RestrictionTable", in_restrictions}},
        {"bucket size", first(buildings, 70),
         {"While parsing field '_bucket_size' in RestrictionTable", in_restrictions}},
        {"restriction pairs", first(buildings, 72 + 12),
         {"While parsing field 'tables' in RestrictionTable", in_restrictions}},
    };
    for (const auto& [name, bytes, contexts] : cases) {
        SCOPED_TRACE(name);
        auto failed = LandblockInfo::unpack(bytes);
        ASSERT_FALSE(failed);
        ASSERT_EQ(failed.error().kind(), DatError::Kind::RecordRead);
        EXPECT_EQ(record_error_of(failed).message(), "failed to fill whole buffer");
        EXPECT_EQ(context_messages(record_error_of(failed)), contexts);
    }
    // The uncut records decode, which shows that the errors above come from the cuts and not from
    // the records themselves.
    ASSERT_TRUE(LandblockInfo::unpack(objects.bytes()));
    ASSERT_TRUE(LandblockInfo::unpack(buildings.bytes()));
}

TEST(LandblockInfo, HugeObjectCountEndsInAnErrorNotAnAllocation) {
    ByteWriter out;
    // The 40 zeros hold one object of 32 bytes and the start of a second, where reading fails.
    // Room reserved for the declared count would be enormous, so the count may not be taken at its
    // word before the bytes are read.
    out.u32(1).u32(0).u32(0xFFFFFFFF).zeros(40);
    auto failed = LandblockInfo::unpack(out.bytes());
    ASSERT_FALSE(failed);
    // The last context is the outermost one; which inner field ran short is left open.
    EXPECT_EQ(context_messages(record_error_of(failed)).back(), "While parsing field 'objects' in LandblockInfo");
}

}  // namespace
}  // namespace pak::dat::landblock
