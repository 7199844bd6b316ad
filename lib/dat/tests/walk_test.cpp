/*
 * Checks which file ids walk_model collects from a model and which files it fetches on the way,
 * and how read_gfx_obj_surfaces decodes its surface list. The small builders write just enough
 * bytes for each kind of file, and MemorySource serves them and logs the requests. Most walk tests
 * compare two results: the keep set, which has no order, and the fetch log, which shows the order
 * of the walk and that nothing was read twice. An id can be kept without being fetched, so the two
 * often differ on purpose.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "dat/geometry.hpp"
#include "dat/walk.hpp"
#include "dat_testing/fixture_bytes.hpp"

namespace pak::dat {

// Readable keys in failure messages.
[[maybe_unused]] static void PrintTo(const KeepKey& key, std::ostream* out) {
    *out << key.label << ':' << std::hex << key.file_id;
}

namespace {

using testing::ByteWriter;

// Files by (label, id), with a log of every fetch in order.
class MemorySource final : public ResourceSource {
public:
    // Adding the same label and id again replaces the earlier bytes.
    void add(std::uint32_t file_id, const ByteWriter& bytes, std::string label = std::string(WALK_NAMESPACE)) {
        files_[{std::move(label), file_id}] = bytes.bytes();
    }

    DatResult<std::vector<std::uint8_t>> get_file_by_key(const ResourceKey& key) const override {
        // Logged before the lookup, so requests for missing files count as fetches too; several
        // expected logs depend on that.
        fetches_.push_back(key.file_id);
        const auto found = files_.find({std::string(key.namespace_label), key.file_id});
        if (found == files_.end()) return missing(key.file_id);
        return found->second;
    }

    const std::vector<std::uint32_t>& fetches() const { return fetches_; }

private:
    // Out of line: inlined into get_file_by_key, g++ 12 at -O3 takes the
    // moved error's vector for uninitialised (-Wmaybe-uninitialized).
    [[gnu::noinline]] static DatResult<std::vector<std::uint8_t>> missing(std::uint32_t file_id) {
        return std::unexpected(DatError::not_found(file_id));
    }

    std::map<std::pair<std::string, std::uint32_t>, std::vector<std::uint8_t>> files_;
    // Mutable because the interface's get_file_by_key is const, yet each call has to be recorded.
    mutable std::vector<std::uint32_t> fetches_;
};

ByteWriter graphics_object(const std::vector<std::uint32_t>& surface_ids) {
    ByteWriter out;
    // The count is written in its one-byte form, so this builder suits lists of up to 127 ids; a
    // byte with the top bit set would begin a longer form, as CountEncodings shows.
    out.zeros(8).u8(static_cast<std::uint8_t>(surface_ids.size()));
    for (const auto id : surface_ids) out.u32(id);
    return out;
}

// A setup with the given parts and nothing else; `hook_type` adds one placement with one hook.
ByteWriter setup_model(const std::vector<std::uint32_t>& part_ids, std::optional<std::uint32_t> hook_type = {}) {
    ByteWriter out;
    // The id inside the bytes stays 0x02000000 whatever id the file is added under. The walk is
    // expected to report the id it asked for, so this one must not turn up in a keep set by way of
    // the contents.
    out.u32(0x02000000).u32(0).u32(static_cast<std::uint32_t>(part_ids.size()));
    for (const auto id : part_ids) out.u32(id);
    out.u32(0).u32(0);
    if (hook_type) {
        // The placement needs one frame for each part, so the zero block grows with the list; with
        // a fixed size the hook fields after it would be read from the wrong offset.
        out.i32(1).u32(0).zeros(Frame::SIZE * part_ids.size()).u32(1).u32(*hook_type).u32(0);
    } else {
        out.i32(0);
    }
    out.u32(0).u32(0).zeros(16 + 32).u32(0).zeros(20);
    return out;
}

// A surface with no ids to follow: the colour takes the place of the two ids a textured surface
// has, and the walk must not take it for one.
ByteWriter colour_surface() {
    ByteWriter out;
    out.u32(0x1).u32(0xFF0000FF).zeros(12);
    return out;
}

// A `palette_id` of 0 means no palette here: the walk leaves it out of the keep set.
ByteWriter textured_surface(std::uint32_t surface_texture_id, std::uint32_t palette_id) {
    ByteWriter out;
    out.u32(0x2).u32(surface_texture_id).u32(palette_id).zeros(12);
    return out;
}

ByteWriter surface_texture(const std::vector<std::uint32_t>& texture_ids) {
    ByteWriter out;
    out.u32(0x05000000).u32(0).u8(0).i32(static_cast<std::int32_t>(texture_ids.size()));
    for (const auto id : texture_ids) out.u32(id);
    return out;
}

ByteWriter texture(std::uint32_t format, std::uint32_t palette_id) {
    ByteWriter out;
    // The single u32 at the end is the whole image, four bytes to match the length of 4.
    out.u32(0x06000000).u32(0).u32(2).u32(2).u32(format).i32(4).u32(0x01020304);
    // Only these two formats store a palette id; for others the argument is dropped and the record
    // ends with the image.
    if (format == 41 || format == 101) out.u32(palette_id);
    return out;
}

KeepSet portal_keys(const std::vector<std::uint32_t>& file_ids) {
    KeepSet keys;
    for (const auto id : file_ids) keys.insert(KeepKey{std::string(WALK_NAMESPACE), id});
    return keys;
}

// Takes `keep` by value, so the ids known beforehand are a starting point and the caller's set
// stays as it was. The walk starts at depth 0.
KeepSet walk(const MemorySource& source, std::uint32_t model_id, KeepSet keep = {}) {
    walk_model(source, model_id, keep, 0);
    return keep;
}

TEST(ReadGfxObjSurfaces, CountEncodings) {
    // Puts a raw count encoding after the 8 leading bytes, then `count` consecutive ids. The head
    // and the number of ids are independent, so a case can promise more ids than it holds.
    const auto with_ids = [](std::vector<std::uint8_t> head, std::size_t count) {
        ByteWriter out;
        out.zeros(8);
        for (const auto byte : head) out.u8(byte);
        for (std::size_t i = 0; i < count; ++i) out.u32(0x08000000 + static_cast<std::uint32_t>(i));
        return out.bytes();
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<std::size_t> count;
    };
    // The top bits of the first byte choose the form. 0x81 0x02 drops the 0x80 and gives 0x01 *
    // 256 + 0x02 = 0x102. In the four-byte form 0xC0 0x01 0x01 0x00, the first two bytes without
    // 0xC0 give the high half 0x0001 and the last two, low byte first, the low half 0x0001:
    // together 0x10001.
    const std::vector<Case> cases = {
        {"8 bytes", std::vector<std::uint8_t>(8), std::nullopt},
        {"one-byte count 0", with_ids({0x00}, 0), 0},
        {"one-byte count 5", with_ids({0x05}, 5), 5},
        {"one-byte count 5, 28 bytes", with_ids({0x05}, 4), std::nullopt},
        {"one-byte count 127", with_ids({0x7F}, 127), 127},
        {"two-byte form, 9 bytes", with_ids({0x81}, 0), std::nullopt},
        {"two-byte count 0x102", with_ids({0x81, 0x02}, 0x102), 0x102},
        {"two-byte count 0x102, one id short", with_ids({0x81, 0x02}, 0x101), std::nullopt},
        {"two-byte count 0 in the long form", with_ids({0x80, 0x00}, 0), 0},
        {"four-byte form, 11 bytes", with_ids({0xC0, 0x00, 0x03}, 0), std::nullopt},
        {"four-byte count 3", with_ids({0xC0, 0x00, 0x03, 0x00}, 3), 3},
        {"four-byte low half is little-endian", with_ids({0xC0, 0x00, 0x00, 0x01}, 0x100), 0x100},
        {"four-byte high half is big-endian", with_ids({0xC0, 0x01, 0x01, 0x00}, 0x10001), 0x10001},
        // 12 + 4 * 0x3FFFFFFF passes 2^32: a 32-bit end offset would wrap to 8.
        {"largest count", with_ids({0xFF, 0xFF, 0xFF, 0xFF}, 0), std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const auto surfaces = read_gfx_obj_surfaces(test.bytes);
        ASSERT_EQ(surfaces.has_value(), test.count.has_value());
        if (!surfaces) continue;
        ASSERT_EQ(surfaces->size(), *test.count);
        // front and back need a non-empty list. As the ids are consecutive, the right first and
        // last id show that reading began and ended at the right offsets.
        if (!surfaces->empty()) {
            EXPECT_EQ(surfaces->front(), 0x08000000u);
            EXPECT_EQ(surfaces->back(), 0x08000000u + *test.count - 1);
        }
    }
}

TEST(WalkModel, LeavesMissingFilesAndKnownIdsEndTheirBranch) {
    MemorySource source;
    // The contents look like a model id. It must not show up in the keep set, since a file of this
    // kind is a leaf whose bytes are not followed.
    source.add(0x0D000001, ByteWriter().u32(0x01000099));
    source.add(0x01000005, graphics_object({0x08000001}), "eor/cell");

    EXPECT_EQ(walk(source, 0x0D000001), portal_keys({0x0D000001}));
    EXPECT_EQ(walk(source, 0x02000404), portal_keys({0x02000404}));
    // Only the portal namespace is read: a file under another label is missing.
    EXPECT_EQ(walk(source, 0x01000005), portal_keys({0x01000005}));
    // The three walks share one source, so the log adds up. The missing files were asked for once
    // each and their ids kept all the same.
    EXPECT_EQ(source.fetches(), (std::vector<std::uint32_t>{0x0D000001, 0x02000404, 0x01000005}));

    const KeepSet known = portal_keys({0x0D000001});
    // An id that is already in the set ends the walk before any fetch, so the log stays at three.
    EXPECT_EQ(walk(source, 0x0D000001, known), known);
    EXPECT_EQ(source.fetches().size(), 3u);

    KeepSet untouched;
    // Past the depth limit the id is neither inserted nor fetched.
    walk_model(source, 0x0D000001, untouched, MAX_WALK_DEPTH + 1);
    EXPECT_TRUE(untouched.empty());
    EXPECT_EQ(source.fetches().size(), 3u);
}

TEST(WalkModel, SetupPartsStopAtDepthFour) {
    MemorySource source;
    // Each setup names the next as its only part, giving a chain longer than the limit. The root
    // is depth 0, so 0x02000004 is walked at depth 4, while its part 0x02000005 would be depth 5
    // and is not even kept.
    for (std::uint32_t level = 0; level < 7; ++level) source.add(0x02000000 + level, setup_model({0x02000001 + level}));
    EXPECT_EQ(walk(source, 0x02000000), portal_keys({0x02000000, 0x02000001, 0x02000002, 0x02000003, 0x02000004}));
    EXPECT_EQ(source.fetches().size(), 5u);
}

TEST(WalkModel, CyclesAndSelfReferencesEndAtTheInsert) {
    MemorySource source;
    // The leaf comes after the cycle and the self-reference, so finding it shows that a repeated
    // id ends only its own branch and the remaining parts are still visited.
    source.add(0x02000001, setup_model({0x02000002, 0x02000001, 0x0D000001}));
    source.add(0x02000002, setup_model({0x02000001, 0x02000002}));
    EXPECT_EQ(walk(source, 0x02000001), portal_keys({0x02000001, 0x02000002, 0x0D000001}));
    EXPECT_EQ(source.fetches(), (std::vector<std::uint32_t>{0x02000001, 0x02000002, 0x0D000001}));
}

TEST(WalkModel, UndecodableSetupContributesOnlyItself) {
    MemorySource source;
    // The two setups differ only in the hook type. With 27 decoding fails, and the part is lost
    // although its id stands earlier in the bytes: parts are collected from a fully decoded setup,
    // not while reading it.
    source.add(0x02000001, setup_model({0x0D000001}, 27));
    source.add(0x02000002, setup_model({0x0D000001}, 0));
    EXPECT_EQ(walk(source, 0x02000001), portal_keys({0x02000001}));
    EXPECT_EQ(walk(source, 0x02000002), portal_keys({0x02000002, 0x0D000001}));
}

TEST(WalkModel, SurfaceChainCollectsPalettesAndTheLastTexture) {
    MemorySource source;
    source.add(0x01000001, graphics_object({0x08000001, 0x08000002}));
    source.add(0x08000001, textured_surface(0x05000001, 0x04000001));
    source.add(0x08000002, colour_surface());
    source.add(0x05000001, surface_texture({0x06000001, 0x06000002, 0x06000003}));
    // Format 41 with palette id 0: the 0 is kept like any other id, which is why it appears in the
    // expected set, unlike a 0 in a surface's palette field.
    source.add(0x06000003, texture(41, 0));

    EXPECT_EQ(walk(source, 0x01000001),
              portal_keys({0x01000001, 0x08000001, 0x04000001, 0x05000001, 0x06000003, 0, 0x08000002}));
    // Depth first in list order; palettes and the other textures are never fetched.
    EXPECT_EQ(source.fetches(),
              (std::vector<std::uint32_t>{0x01000001, 0x08000001, 0x05000001, 0x06000003, 0x08000002}));
}

TEST(WalkModel, EachChainStepEndsTheSurfaceOnItsOwnCondition) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint32_t, ByteWriter>> files;
        std::vector<std::uint32_t> known;  // in the keep set before the walk
        std::vector<std::uint32_t> expected;
        std::vector<std::uint32_t> fetches;
    };
    const std::uint32_t model = 0x01000001, surface = 0x08000001, surface_texture_id = 0x05000001;
    const std::uint32_t texture_id = 0x06000001, palette = 0x04000001;
    const auto gfx = graphics_object({surface});
    // Each case stops the chain of surface, surface texture, texture and palette at another step.
    // A known surface, surface texture or texture is not fetched and nothing behind it is
    // collected, whereas a known palette stops nothing. The undecodable surface ends after its
    // first id, and that id must not be kept. Where the surface texture is known, the surface's
    // palette is still expected, since it is collected regardless.
    const std::vector<Case> cases = {
        {"surface missing", {{model, gfx}}, {}, {model, surface}, {model, surface}},
        {"surface undecodable", {{model, gfx}, {surface, ByteWriter().u32(2).u32(1)}}, {}, {model, surface},
         {model, surface}},
        {"no palette, surface texture missing", {{model, gfx}, {surface, textured_surface(surface_texture_id, 0)}},
         {}, {model, surface, surface_texture_id}, {model, surface, surface_texture_id}},
        {"surface already known", {{model, gfx}}, {surface}, {model, surface}, {model}},
        {"palette already known changes nothing",
         {{model, gfx}, {surface, textured_surface(surface_texture_id, palette)}}, {palette},
         {model, surface, palette, surface_texture_id}, {model, surface, surface_texture_id}},
        {"surface texture already known", {{model, gfx}, {surface, textured_surface(surface_texture_id, palette)}},
         {surface_texture_id}, {model, surface, palette, surface_texture_id}, {model, surface}},
        {"empty surface texture",
         {{model, gfx}, {surface, textured_surface(surface_texture_id, 0)}, {surface_texture_id, surface_texture({})}},
         {}, {model, surface, surface_texture_id}, {model, surface, surface_texture_id}},
        {"texture already known",
         {{model, gfx}, {surface, textured_surface(surface_texture_id, 0)},
          {surface_texture_id, surface_texture({texture_id})}, {texture_id, texture(41, palette)}},
         {texture_id}, {model, surface, surface_texture_id, texture_id}, {model, surface, surface_texture_id}},
        {"texture without palette format",
         {{model, gfx}, {surface, textured_surface(surface_texture_id, 0)},
          {surface_texture_id, surface_texture({texture_id})}, {texture_id, texture(21, palette)}},
         {}, {model, surface, surface_texture_id, texture_id}, {model, surface, surface_texture_id, texture_id}},
        {"texture palette of format 101",
         {{model, gfx}, {surface, textured_surface(surface_texture_id, 0)},
          {surface_texture_id, surface_texture({texture_id})}, {texture_id, texture(101, palette)}},
         {}, {model, surface, surface_texture_id, texture_id, palette},
         {model, surface, surface_texture_id, texture_id}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // A fresh source for each case keeps the fetch log from carrying over.
        MemorySource source;
        for (const auto& [id, bytes] : test.files) source.add(id, bytes);
        EXPECT_EQ(walk(source, model, portal_keys(test.known)), portal_keys(test.expected));
        EXPECT_EQ(source.fetches(), test.fetches);
    }
}

TEST(WalkModel, SharedFilesAreFetchedOnce) {
    MemorySource source;
    // The first part is listed twice, and both graphics objects use surface 0x08000001, so sharing
    // is tested at two levels.
    source.add(0x02000001, setup_model({0x01000001, 0x01000002, 0x01000001}));
    source.add(0x01000001, graphics_object({0x08000001}));
    source.add(0x01000002, graphics_object({0x08000001, 0x08000002}));
    source.add(0x08000001, textured_surface(0x05000001, 0));
    // Shares its surface texture with the surface above but has a palette of its own, which must
    // be kept although the rest of the chain is already known. That surface texture is missing
    // from the source, and it is still requested just once.
    source.add(0x08000002, textured_surface(0x05000001, 0x04000002));
    EXPECT_EQ(walk(source, 0x02000001), portal_keys({0x02000001, 0x01000001, 0x01000002, 0x08000001, 0x08000002,
                                                     0x05000001, 0x04000002}));
    EXPECT_EQ(source.fetches(), (std::vector<std::uint32_t>{0x02000001, 0x01000001, 0x08000001, 0x05000001,
                                                            0x01000002, 0x08000002}));
}

TEST(KeepSet, LooksUpByBorrowedKey) {
    const KeepSet keep = portal_keys({7});
    EXPECT_TRUE(keep.contains(KeepKeyView{"eor/portal", 7}));
    // Labels are compared exactly, including case.
    EXPECT_FALSE(keep.contains(KeepKeyView{"eor/Portal", 7}));
    EXPECT_FALSE(keep.contains(KeepKeyView{"eor/portal", 8}));
}

}  // namespace
}  // namespace pak::dat
