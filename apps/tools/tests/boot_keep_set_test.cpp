#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "dat_testing/fixture_bytes.hpp"
#include "boot/keep_set.hpp"

namespace pak::dat {

// Readable keys in failure messages.
[[maybe_unused]] static void PrintTo(const KeepKey& key, std::ostream* out) {
    *out << key.label << ':' << std::hex << key.file_id;
}

}  // namespace pak::dat

namespace pak::tools {
namespace {

using dat::testing::ByteWriter;

// A landblock info record placing `objects` and `buildings` (no portals, no restrictions).
std::vector<std::uint8_t> landblock_info(const std::vector<std::uint32_t>& objects,
                                         const std::vector<std::uint32_t>& buildings) {
    // The record's own id is fixed, whatever key the tests store it under. An object takes 32
    // bytes and a building 40, so one of each gives 12 + 32 + 4 + 40 = 88 bytes.
    ByteWriter out;
    out.u32(0xA9B4FFFE).u32(0).u32(static_cast<std::uint32_t>(objects.size()));
    for (const auto id : objects) out.u32(id).zeros(28);
    out.u16(static_cast<std::uint16_t>(buildings.size())).u16(0);
    for (const auto id : buildings) out.u32(id).zeros(28).u32(0).u32(0);
    return out.bytes();
}

// A setup model listing `part_ids` and nothing else.
std::vector<std::uint8_t> setup_model(const std::vector<std::uint32_t>& part_ids) {
    // The header id is fixed here as well; the key a test stores the record under decides which
    // model it stands for.
    ByteWriter out;
    out.u32(0x02000000).u32(0).u32(static_cast<std::uint32_t>(part_ids.size()));
    for (const auto id : part_ids) out.u32(id);
    out.u32(0).u32(0).i32(0).u32(0).u32(0).zeros(16 + 32).u32(0).zeros(20);
    return out.bytes();
}

// 0xA9B4 gives 0xA9B4FFFE; bits above the low 16 of `landblock` are shifted out.
std::uint32_t info_id(std::uint32_t landblock) { return (landblock << 16) | 0xFFFE; }

dat::KeepKey portal(std::uint32_t file_id) { return {PORTAL_NAMESPACE, file_id}; }
dat::KeepKey cell(std::uint32_t file_id) { return {CELL_NAMESPACE, file_id}; }

// Every key a walk-free computation around `landblock` yields.
dat::KeepSet base_keys(std::uint32_t landblock) {
    // Two cell keys per neighbour on top of the fixed ids: nine neighbours give 18 keys, a corner
    // landblock's four give 8.
    dat::KeepSet keys;
    for (const auto id : BOOT_FIXED_PORTAL_IDS) keys.insert(portal(id));
    for (const auto number : spawn_neighborhood_cells(landblock)) {
        keys.insert(cell((number << 16) | 0xFFFF));
        keys.insert(cell((number << 16) | 0xFFFE));
    }
    return keys;
}

dat::KeepSet with(dat::KeepSet keys, const std::vector<std::uint32_t>& portal_ids) {
    for (const auto id : portal_ids) keys.insert(portal(id));
    return keys;
}

// Reads through the bundle and logs every fetch.
class CountingSource final : public dat::ResourceSource {
public:
    explicit CountingSource(const BundleEntries& entries) : bundle_(entries) {}
    dat::DatResult<std::vector<std::uint8_t>> get_file_by_key(const dat::ResourceKey& key) const override {
        // Counted before the lookup, so a fetch of a file the bundle lacks shows up too. The count
        // goes by file id alone: equal ids in two namespaces would add up.
        ++fetches_[key.file_id];
        return bundle_.get_file_by_key(key);
    }
    const std::map<std::uint32_t, int>& fetches() const { return fetches_; }

private:
    BundleSource bundle_;
    mutable std::map<std::uint32_t, int> fetches_;
};

// The low 16 bits hold two byte-wide coordinates, and the neighbours lie one step each way in
// both. 0x00B4 has nothing below its high byte, so two high bytes times three low ones leave 6
// cells; 0xFFFF00FF counts as 0x00FF, a corner, and leaves 4. The order is checked too, since the
// walk depends on it.
TEST(SpawnNeighborhoodCells, ClipsAtTheGridEdgesWithoutWrapping) {
    const std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> cases = {
        {0xA9B4, {0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3, 0xAAB4, 0xAAB5}},
        {(1u << 16) | 0xA9B4, {0xA8B3, 0xA8B4, 0xA8B5, 0xA9B3, 0xA9B4, 0xA9B5, 0xAAB3, 0xAAB4, 0xAAB5}},
        {0x0000, {0x0000, 0x0001, 0x0100, 0x0101}},
        {0xFFFF, {0xFEFE, 0xFEFF, 0xFFFE, 0xFFFF}},
        {0x00B4, {0x00B3, 0x00B4, 0x00B5, 0x01B3, 0x01B4, 0x01B5}},
        {0xFFFF00FF, {0x00FE, 0x00FF, 0x01FE, 0x01FF}},
    };
    for (const auto& [landblock, expected] : cases) {
        SCOPED_TRACE(landblock);
        EXPECT_EQ(spawn_neighborhood_cells(landblock), expected);
    }
}

// Labels match exactly, case included, and the message pads the id to eight hex digits, as 0xABCD
// shows.
TEST(BundleSource, CopiesStoredBytesOrReportsTheMissingKey) {
    BundleEntries entries;
    entries[{PORTAL_NAMESPACE, 0x0E000002}] = {1, 2, 3};
    const BundleSource source(entries);
    EXPECT_EQ(source.get_file_by_key({"eor/portal", 0x0E000002}).value(), (std::vector<std::uint8_t>{1, 2, 3}));

    const std::vector<std::pair<dat::ResourceKey, std::string>> missing = {
        {{"eor/portal", 0x0E000003}, "BundleSource: missing eor/portal:0x0E000003"},
        {{"eor/Portal", 0x0E000002}, "BundleSource: missing eor/Portal:0x0E000002"},
        {{"eor/cell", 0xABCD}, "BundleSource: missing eor/cell:0x0000ABCD"},
    };
    for (const auto& [key, message] : missing) {
        auto failed = source.get_file_by_key(key);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), dat::DatError::Kind::Other);
        EXPECT_EQ(failed.error().display(), "Other error: " + message);
    }
}

// These keys do not depend on the bundle: an empty one yields the same set. The landblock record
// under another label must not start a walk, so 0x0D000001 stays out.
TEST(ComputeBootKeepSet, FixedAndLandblockKeysAlwaysGoIn) {
    BundleEntries entries;
    entries[{PORTAL_NAMESPACE, 0x0E000002}] = {1};
    entries[{"tessmarrow/core", 0xA9B4FFFE}] = landblock_info({0x0D000001}, {});
    // The sizes are written out because base_keys() itself uses spawn_neighborhood_cells() and
    // BOOT_FIXED_PORTAL_IDS and would follow a change in either. 28 is 10 fixed ids plus 2 x 9
    // cell keys; 18 and 22 come from 4 and 6 neighbours.
    const std::vector<std::pair<std::uint32_t, std::size_t>> cases = {
        {0xA9B4, 28}, {(1u << 16) | 0xA9B4, 28}, {0x0000, 18}, {0x00B4, 22}};
    for (const auto& [landblock, size] : cases) {
        SCOPED_TRACE(landblock);
        const auto keep = compute_boot_keep_set(entries, landblock);
        EXPECT_EQ(keep.size(), size);
        EXPECT_EQ(keep, base_keys(landblock));
    }
    const auto keep = compute_boot_keep_set(entries, 0xA9B4);
    EXPECT_TRUE(keep.contains(cell(0xA9B4FFFF)));
    EXPECT_TRUE(keep.contains(cell(0xA9B4FFFE)));
    EXPECT_TRUE(keep.contains(cell(0xA8B3FFFE)));
    EXPECT_TRUE(keep.contains(portal(0x14000000)));
    EXPECT_EQ(compute_boot_keep_set({}, 0xA9B4), base_keys(0xA9B4));
}

// 0x0D000002 is placed nowhere and can only come in through the part list of 0x02000001. None of
// the 0x0D files is in the bundle, so a reached id is kept even when its file is missing.
TEST(ComputeBootKeepSet, WalksObjectsAndBuildingsOfEveryNeighbour) {
    BundleEntries entries;
    entries[{CELL_NAMESPACE, info_id(0xA9B4)}] = landblock_info({0x0D000001, 0x02000001}, {0x0D000003});
    entries[{CELL_NAMESPACE, info_id(0xAAB5)}] = landblock_info({}, {0x0D000004});
    entries[{CELL_NAMESPACE, info_id(0xABB6)}] = landblock_info({0x0D000005}, {});  // outside the neighbourhood
    entries[{PORTAL_NAMESPACE, 0x02000001}] = setup_model({0x0D000002});
    EXPECT_EQ(compute_boot_keep_set(entries, 0xA9B4),
              with(base_keys(0xA9B4), {0x0D000001, 0x02000001, 0x0D000002, 0x0D000003, 0x0D000004}));
}

// A re-bake lets go of the bytes of entries the boot pack does not read
// from memory. Walked files it reads back from the output, but the landblock
// files the walk starts from must stay.
TEST(BootPackReadsFromMemory, CoversEveryKeptFileNotWalkedAndNothingElse) {
    BundleEntries entries;
    entries[{CELL_NAMESPACE, info_id(0xA9B4)}] = landblock_info({0x0D000001, 0x02000001}, {0x0D000003});
    entries[{PORTAL_NAMESPACE, 0x02000001}] = setup_model({0x0D000002});
    for (const std::uint32_t landblock : {0xA9B4u, 0x0000u, (1u << 16) | 0xA9B4u}) {
        SCOPED_TRACE(landblock);
        // This loop catches a kept file that the predicate would let go; the table below also
        // catches files held in memory without need.
        for (const auto& key : compute_boot_keep_set(entries, landblock)) {
            if (key.label == dat::WALK_NAMESPACE) continue;
            EXPECT_TRUE(boot_pack_reads_from_memory(key.label, key.file_id, landblock)) << key.file_id;
        }
    }
    const struct {
        const char* label;
        std::uint32_t file_id;
        bool reads_from_memory;
    } cases[] = {
        {PORTAL_NAMESPACE, 0x0E000002, false},   // walked files are read back
        {CELL_NAMESPACE, 0xA8B3FFFE, true},      // a neighbour's info file
        {CELL_NAMESPACE, 0xAAB5FFFF, true},      // a neighbour's landblock file
        {CELL_NAMESPACE, 0xA9B40100, false},     // an interior cell of the spawn landblock
        {CELL_NAMESPACE, 0xABB4FFFE, false},     // two landblocks away
        {LOCAL_NAMESPACE, 0x0E000002, false},
        {"tessmarrow/core", 0xA9B4FFFE, false},  // only the cell namespace holds landblocks
    };
    for (const auto& c : cases) {
        EXPECT_EQ(boot_pack_reads_from_memory(c.label, c.file_id, 0xA9B4), c.reads_from_memory)
            << c.label << " " << c.file_id;
    }
}

TEST(ComputeBootKeepSet, TruncatedBuildingsListContributesNoWalks) {
    BundleEntries entries;
    auto info = landblock_info({0x0D000001}, {0x0D000002});
    // One byte short, the last building cannot be read, and the whole record then counts for
    // nothing: 0x0D000001 stays out although its own entry is complete.
    info.pop_back();
    entries[{CELL_NAMESPACE, info_id(0xA9B4)}] = info;
    EXPECT_EQ(compute_boot_keep_set(entries, 0xA9B4), base_keys(0xA9B4));
}

TEST(ComputeBootKeepSet, FixedKeyReachedLaterIsNotExpanded) {
    BundleEntries entries;
    entries[{CELL_NAMESPACE, info_id(0xA9B4)}] = landblock_info({0x01000001}, {});
    // Each record names the next: 0x01000001, 0x08000001, 0x05000001 and then 0x06005EE5, which is
    // already in the set as a fixed id.
    entries[{PORTAL_NAMESPACE, 0x01000001}] = ByteWriter().zeros(8).u8(1).u32(0x08000001).bytes();
    entries[{PORTAL_NAMESPACE, 0x08000001}] = ByteWriter().u32(0x2).u32(0x05000001).u32(0).zeros(12).bytes();
    entries[{PORTAL_NAMESPACE, 0x05000001}] = ByteWriter().u32(0x05000001).u32(0).u8(0).i32(1).u32(0x06005EE5).bytes();
    // A paletted texture: walked, it would add its default palette 0x04000001.
    entries[{PORTAL_NAMESPACE, 0x06005EE5}] =
        ByteWriter().u32(0x06005EE5).u32(0).u32(1).u32(1).u32(41).i32(1).u8(0).u32(0x04000001).bytes();
    const CountingSource counting(entries);
    const auto keep = compute_boot_keep_set(entries, 0xA9B4, counting);
    EXPECT_EQ(keep, with(base_keys(0xA9B4), {0x01000001, 0x08000001, 0x05000001}));
    // The missing 0x04000001 shows that the texture was not expanded; this shows that it was not
    // even read.
    EXPECT_FALSE(counting.fetches().contains(0x06005EE5));
}

TEST(ComputeBootKeepSet, ObjectsComeBeforeBuildingsAndEachModelIsWalkedOnce) {
    BundleEntries entries;
    // The object reaches 0x02000005 at depth 4, so its part 0x0D000009 is out of reach; the
    // building places 0x02000005 directly but finds it already walked.
    for (std::uint32_t level = 1; level < 5; ++level) {
        // Level 1 makes 0x02000001 list 0x02000002, and so on up to 0x02000004 listing 0x02000005.
        entries[{PORTAL_NAMESPACE, 0x02000000 + level}] = setup_model({0x02000001 + level});
    }
    entries[{PORTAL_NAMESPACE, 0x02000005}] = setup_model({0x0D000009});
    // 0x02000005 must stand before 0x02000001 here: the other way round the chain would reach it
    // first, at depth 4, and 0x0D000009 would be left out.
    entries[{CELL_NAMESPACE, info_id(0xA9B3)}] = landblock_info({}, {0x02000005, 0x02000001});
    entries[{CELL_NAMESPACE, info_id(0xA9B4)}] = landblock_info({0x02000001, 0x02000001}, {0x02000005});
    entries[{CELL_NAMESPACE, info_id(0xA9B5)}] = landblock_info({0x02000001}, {});
    const CountingSource counting(entries);
    const auto keep = compute_boot_keep_set(entries, 0xA9B4, counting);
    // 0xA9B3 comes first in the neighbourhood: its building walks 0x02000005 at depth 0.
    EXPECT_EQ(keep, with(base_keys(0xA9B4),
                         {0x02000001, 0x02000002, 0x02000003, 0x02000004, 0x02000005, 0x0D000009}));
    for (const auto& [file_id, count] : counting.fetches()) {
        SCOPED_TRACE(file_id);
        // 0x02000001 is placed four times across the three landblocks and still fetched once, so
        // the memory of walked models spans landblocks.
        EXPECT_EQ(count, 1);
    }

    // Alone, the landblock walks its objects first: 0x0D000009 stays out.
    entries.erase({CELL_NAMESPACE, info_id(0xA9B3)});
    // With buildings first, 0x02000005 would be walked at depth 0 and bring in 0x0D000009, so this
    // result pins the order.
    EXPECT_EQ(compute_boot_keep_set(entries, 0xA9B4),
              with(base_keys(0xA9B4), {0x02000001, 0x02000002, 0x02000003, 0x02000004, 0x02000005}));
}

}  // namespace
}  // namespace pak::tools
