/*
 * Builds setup records and animation frames byte by byte and checks what the parser makes of them,
 * where it stops and how it fails. A setup is read front to back with no offsets, so each count or
 * flag decides where all later fields lie, and a wrong size early on shifts everything after it.
 * The builders therefore write fields in exact record order. Failure tests cut or corrupt one
 * field and then compare the error's kind, position and context messages, which are listed from
 * the innermost record outwards.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "dat_testing/fixture_bytes.hpp"
#include "dat/file_type/setup_model.hpp"

namespace pak::dat {
namespace {

using testing::ByteWriter;
using testing::context_messages;
// Everything after the placements of a setup with no shapes and no lights:
// 80 bytes, ending with the five reference ids.
ByteWriter& write_tail(ByteWriter& out, std::uint32_t ref_id_3 = 0) {
    // The tail is 8 + 16 + 32 + 4 + 20 = 80 bytes, with 16 bytes for each sphere. Callers must
    // already have written the placements, since nothing in these bytes marks where the tail
    // begins.
    out.u32(0).u32(0);                                  // cylinder-sphere and sphere counts
    out.f32(1.5f).f32(2.5f).f32(3.5f).f32(4.5f);        // scalars
    out.zeros(Sphere::SIZE * 2);                        // sphere_1, sphere_2
    out.u32(0);                                         // light count
    return out.u32(0).u32(0).u32(ref_id_3).u32(0).u32(0);
}

// A setup with the given parts and nothing else.
ByteWriter minimal_setup(std::uint32_t id, const std::vector<std::uint32_t>& part_ids) {
    ByteWriter out;
    // Flags are 0, so no per-part lists follow the ids. The part count comes from the vector and
    // can't disagree with the ids written.
    out.u32(id).u32(0).u32(static_cast<std::uint32_t>(part_ids.size()));
    for (const auto part_id : part_ids) out.u32(part_id);
    out.u32(0).u32(0).i32(0);  // two location tables, placements
    write_tail(out);
    return out;
}

RecordResult<SetupModel> unpack(const std::vector<std::uint8_t>& bytes) {
    // The cursor is local, so tests that check how far parsing went create their own instead of
    // calling this.
    ByteCursor cursor(bytes);
    return SetupModel::unpack(cursor);
}

TEST(SetupModel, DecodesEveryTableInOrder) {
    ByteWriter out;
    out.u32(0x02000010).u32(0x3).u32(2);             // id, flags, P
    out.u32(0x01000001).u32(0x01000002);             // part_ids
    out.u32(7).u32(8);                               // per_part_words
    // Each part has one vector of three floats, so the second part's z is the sixth value.
    out.f32(1).f32(2).f32(3).f32(4).f32(5).f32(6);   // per_part_vectors
    // The table holds its entry count, then for each entry the key, the part id and the frame.
    out.u32(1).u32(9).u32(0x11).zeros(Frame::SIZE);  // locations_1: key 9
    out.u32(0);                                      // locations_2
    out.i32(1).u32(4);                               // one placement, key 4
    // The number of frames is not stored in the placement: it equals the part count, here 2. Only
    // the hooks carry a count of their own.
    out.zeros(Frame::SIZE * 2).u32(1);               // two frames, one hook
    // A hook is its type, an auxiliary word and a payload whose size depends on the type. The
    // payload is kept as raw bytes, so the little-endian word reads back as EF BE AD DE.
    out.u32(1).u32(0xAA).u32(0xDEADBEEF);            // hook type 1, 4-byte payload
    out.u32(1).f32(1).f32(2).f32(3).f32(0.5f).f32(9);  // cylinder sphere
    out.u32(1).zeros(Sphere::SIZE);                  // sphere
    out.f32(1).f32(2).f32(3).f32(4).zeros(Sphere::SIZE * 2);
    // When a key repeats, the later light replaces the earlier one, leaving a single entry with
    // colour 0x222.
    out.u32(2);                                      // two lights sharing key 3
    out.u32(3).zeros(Frame::SIZE).u32(0x111).f32(1).f32(2).f32(3);
    out.u32(3).zeros(Frame::SIZE).u32(0x222).f32(1).f32(2).f32(3);
    // A zero reference id reads back as absent, any other value as present.
    out.u32(0).u32(0).u32(5).u32(0).u32(0x0A000001);
    out.u32(0xFFFFFFFF);                             // trailing bytes are ignored

    auto setup = unpack(out.bytes());
    // The assertion leaves the test on failure, so the accesses below run only on a parsed setup.
    // The error is streamed only when the check fails.
    ASSERT_TRUE(setup) << setup.error().display();
    EXPECT_EQ(setup->id, 0x02000010u);
    EXPECT_EQ(setup->part_ids, (std::vector<std::uint32_t>{0x01000001, 0x01000002}));
    EXPECT_EQ(setup->per_part_words, (std::vector<std::uint32_t>{7, 8}));
    ASSERT_EQ(setup->per_part_vectors.size(), 2u);
    EXPECT_EQ(setup->per_part_vectors[1].z, 6.0f);
    ASSERT_EQ(setup->locations_1.size(), 1u);
    EXPECT_EQ(setup->locations_1.at(9).part_id, 0x11u);
    EXPECT_TRUE(setup->locations_2.empty());
    ASSERT_EQ(setup->placements.size(), 1u);
    const AnimationFrame& frame = setup->placements.at(4).animation_frame;
    EXPECT_EQ(frame.frames.size(), 2u);
    ASSERT_EQ(frame.hooks.size(), 1u);
    EXPECT_EQ(frame.hooks[0].aux_word, 0xAAu);
    EXPECT_EQ(frame.hooks[0].payload, (std::vector<std::uint8_t>{0xEF, 0xBE, 0xAD, 0xDE}));
    ASSERT_EQ(setup->cyl_spheres.size(), 1u);
    EXPECT_EQ(setup->cyl_spheres[0].radius, 0.5f);
    EXPECT_EQ(setup->cyl_spheres[0].height, 9.0f);
    EXPECT_EQ(setup->spheres.size(), 1u);
    EXPECT_EQ(setup->scalar_4, 4.0f);
    ASSERT_EQ(setup->lights.size(), 1u);
    EXPECT_EQ(setup->lights.at(3).color, 0x222u);
    EXPECT_EQ(setup->ref_id_1, std::nullopt);
    EXPECT_EQ(setup->ref_id_3, std::optional<std::uint32_t>(5));
    EXPECT_EQ(setup->ref_id_5, std::optional<std::uint32_t>(0x0A000001));
}

TEST(SetupModel, FlagsSelectThePerPartLists) {
    struct Case {
        std::uint32_t flags;
        std::size_t per_part_bytes;  // between the part ids and the first location count
        std::size_t words;
        std::size_t vectors;
    };
    // Bit 0x1 adds a 4-byte word per part and bit 0x2 a 12-byte vector per part. With two parts,
    // 0x3 gives 2 * 4 + 2 * 12 = 32 bytes. Flag 0x4 adds no list.
    for (const Case& test : {Case{0x3, 32, 2, 2}, Case{0x1, 8, 2, 0}, Case{0x2, 24, 0, 2}, Case{0x4, 0, 0, 0}}) {
        SCOPED_TRACE(test.flags);
        ByteWriter out;
        out.u32(0x02000001).u32(test.flags).u32(2).u32(0x01000001).u32(0x01000002);
        out.zeros(test.per_part_bytes).u32(0).u32(0).i32(0);
        write_tail(out);
        ByteCursor cursor(out.bytes());
        auto setup = SetupModel::unpack(cursor);
        ASSERT_TRUE(setup) << setup.error().display();
        EXPECT_EQ(setup->per_part_words.size(), test.words);
        EXPECT_EQ(setup->per_part_vectors.size(), test.vectors);
        // The filler is all zeros, so a reader that skipped the wrong amount could still find
        // plausible zero counts. Ending exactly at the last byte rules that out.
        EXPECT_EQ(cursor.position(), out.size());
    }
}

TEST(SetupModel, ReferenceIdsEndTheRecord) {
    ByteWriter out = minimal_setup(0x02000001, {0x01000005});
    auto setup = unpack(out.bytes());
    ASSERT_TRUE(setup) << setup.error().display();
    EXPECT_EQ(setup->part_ids, std::vector<std::uint32_t>{0x01000005});
    EXPECT_EQ(setup->ref_id_3, std::nullopt);

    auto shorter = out.bytes();
    // Losing a single byte leaves the fifth id with three, and the whole record fails instead of
    // returning a partial setup.
    shorter.pop_back();
    auto failed = unpack(shorter);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "failed to fill whole buffer");
}

// An animation frame with no part frames and one hook of `hook_type`, then a sentinel word.
ByteWriter single_hook_frame(std::uint32_t hook_type, const std::vector<std::uint8_t>& payload) {
    ByteWriter out;
    // The sentinel gives a reader that takes too much something to consume, so the mistake shows
    // up as a wrong cursor position and not as an end-of-input error.
    out.u32(1).u32(hook_type).u32(0x77).append(payload).u32(0x5E5E5E5E);
    return out;
}

// Each listed type must take exactly its own payload size and leave the cursor on the sentinel.
// The table covers types 0 to 26 except 5, whose size depends on its content and is tested
// separately.
TEST(AnimationFrame, HookPayloadSizesFollowTheTypeTable) {
    const std::vector<std::pair<std::vector<std::uint32_t>, std::size_t>> sizes = {
        {{0, 4, 17}, 0},
        {{1, 2, 6, 14, 15, 16, 18, 25}, 4},
        {{12, 19, 23}, 8},
        {{8, 10, 20, 22, 24}, 12},
        {{7, 9, 11, 21}, 16},
        {{3}, 28},
        {{13, 26}, 40},
    };
    for (const auto& [types, size] : sizes) {
        for (const std::uint32_t type : types) {
            SCOPED_TRACE(type);
            std::vector<std::uint8_t> payload(size);
            // Bytes count up from 1, so a shifted or zero-filled payload can't compare equal.
            for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<std::uint8_t>(i + 1);
            const auto bytes = single_hook_frame(type, payload).bytes();
            ByteCursor cursor(bytes);
            // The second argument is the number of part frames to read before the hooks, here
            // none.
            auto frame = AnimationFrame::read(cursor, 0);
            ASSERT_TRUE(frame) << frame.error().display();
            EXPECT_TRUE(frame->frames.empty());
            ASSERT_EQ(frame->hooks.size(), 1u);
            EXPECT_EQ(frame->hooks[0].hook_type, type);
            EXPECT_EQ(frame->hooks[0].payload, payload);
            // The hook count, type and auxiliary word take 12 bytes, so a type 13 hook ends at 12
            // + 40 = 52.
            EXPECT_EQ(cursor.position(), 12 + size);
        }
    }
}

TEST(AnimationFrame, VariableHookIsPaddedFromItsOwnStart) {
    struct Case {
        std::uint16_t word;
        std::size_t hook_size;
        std::vector<std::uint8_t> payload;
    };
    // The two words lie on either side of the top bit. With it clear the hook is 8 + 1 + 2 = 11
    // bytes and gets one byte of padding to reach 12. With it set, two more bytes follow the word,
    // making 13, and three bytes pad it to 16. The padding stays part of the payload.
    const std::vector<Case> cases = {
        {0x7FFF, 12, {0x42, 0xFF, 0x7F, 0xEE}},
        {0x8000, 16, {0x42, 0x00, 0x80, 0x34, 0x12, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.word);
        // One leading byte: the hook does not start 4-aligned in the buffer.
        ByteWriter out;
        // The hook starts at offset 5. Padding by buffer offset would add nothing in the first
        // case, since 5 + 11 is already 16, so the expected single byte proves that the hook's own
        // start is used.
        out.u8(0xCC).u32(1).u32(5).u32(0).append(test.payload).u32(0x5E5E5E5E);
        ByteCursor cursor(out.bytes(), 1);
        auto frame = AnimationFrame::read(cursor, 0);
        ASSERT_TRUE(frame) << frame.error().display();
        EXPECT_EQ(frame->hooks.at(0).payload, test.payload);
        EXPECT_EQ(cursor.position(), 1 + 4 + test.hook_size);
    }

    // A type-5 hook whose padding is missing runs out of input like any direct value.
    ByteWriter cut;
    cut.u32(1).u32(5).u32(0).u8(0x42).u16(0x7FFF);
    ByteCursor cursor(cut.bytes());
    auto failed = AnimationFrame::read(cursor, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "failed to fill whole buffer");
    EXPECT_FALSE(failed.error().has_context());
}

TEST(AnimationFrame, HookTypeAbove26IsUnsupported) {
    const auto bytes = single_hook_frame(27, {}).bytes();
    ByteCursor cursor(bytes);
    auto failed = AnimationFrame::read(cursor, 0);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), RecordError::Kind::Custom);
    EXPECT_EQ(failed.error().position(), 12u);  // just after aux_word
    EXPECT_EQ(failed.error().message(), "Unsupported AnimationHook type: 0x0000001B");
    EXPECT_FALSE(failed.error().has_context());
    // The error keeps the position where reading stopped, while the caller's cursor stays where it
    // was before the call.
    EXPECT_EQ(cursor.position(), 0u);
}

TEST(AnimationFrame, FramesComeFirstAndFailWithFrameContextsAlone) {
    ByteWriter out;
    // Three missing bytes leave the last float of the frame, the orientation's z, incomplete.
    // Parsing fails before it gets to the hook count, and the animation frame adds no context of
    // its own.
    out.zeros(Frame::SIZE - 3);
    ByteCursor cursor(out.bytes());
    auto failed = AnimationFrame::read(cursor, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(context_messages(failed.error()),
              (std::vector<std::string>{"While parsing field 'z' in Quaternion",
                                        "While parsing field 'orientation' in Frame"}));
}

// A setup with one part whose placement count field holds `count`.
std::vector<std::uint8_t> setup_with_placement_count(std::uint32_t id, std::int32_t count) {
    ByteWriter out;
    // Five 4-byte words come before the count, so it ends at byte 24, the position the error must
    // report.
    out.u32(id).u32(0).u32(0).u32(0).u32(0).i32(count);
    write_tail(out);
    return out.bytes();
}

// A negative count is rejected as soon as it is read, before any placement. INT32_MIN is included
// because it has no positive counterpart in 32 bits, so a message built by negating the count
// would go wrong.
TEST(SetupModel, NegativePlacementCountIsACustomError) {
    const std::vector<std::tuple<std::uint32_t, std::int32_t, std::string>> cases = {
        {0x02000001, -1, "SetupModel 0x02000001 declared negative placement count -1"},
        {0x0200ABCD, INT32_MIN, "SetupModel 0x0200ABCD declared negative placement count -2147483648"},
    };
    for (const auto& [id, count, message] : cases) {
        auto failed = unpack(setup_with_placement_count(id, count));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), RecordError::Kind::Custom);
        EXPECT_EQ(failed.error().position(), 24u);  // just after the count
        EXPECT_EQ(failed.error().message(), message);
        EXPECT_FALSE(failed.error().has_context());
    }
}

TEST(SetupModel, UnsupportedHookInAPlacementFailsTheWholeRecord) {
    ByteWriter out;
    out.u32(0x02000001).u32(0).u32(0).u32(0).u32(0).i32(1);
    // The setup has no parts, so the hook count follows the key directly. The error position is
    // the 24 bytes up to the placement count plus key, hook count, type and auxiliary word: 24 +
    // 16 = 40.
    out.u32(0).u32(1).u32(27).u32(0);  // key, one hook of type 27
    write_tail(out);
    auto failed = unpack(out.bytes());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Unsupported AnimationHook type: 0x0000001B");
    EXPECT_EQ(failed.error().position(), 40u);
}

// Each case ends the input inside one nested record. The contexts must name that record and the
// ones around it, but the setup itself adds none.
TEST(SetupModel, NestedRecordsReportTheirOwnContexts) {
    const std::vector<std::string> location_frame = {"While parsing field 'y' in Vector3",
                                                     "While parsing field 'origin' in Frame",
                                                     "While parsing field 'frame' in LocationType"};
    struct Case {
        const char* name;
        ByteWriter bytes;
        std::vector<std::string> contexts;
    };
    std::vector<Case> cases;
    {
        ByteWriter out;
        // Five bytes of frame cover x and one byte of y, so the failure lies in y, three records
        // deep.
        out.u32(0x02000001).u32(0).u32(0).u32(1).u32(9).u32(0x11).zeros(5);
        cases.push_back({"location frame", out, location_frame});
    }
    {
        ByteWriter out;
        out.u32(0x02000001).u32(0).u32(0).u32(0).u32(1).u32(9).u8(1);
        cases.push_back({"location part id", out, {"While parsing field 'part_id' in LocationType"}});
    }
    {
        ByteWriter out;
        // Sixteen bytes hold the origin and the radius, leaving nothing for the height.
        out.u32(0x02000001).u32(0).u32(0).u32(0).u32(0).i32(0).u32(1).zeros(16);
        cases.push_back({"cylinder height", out, {"While parsing field 'height' in CylSphere"}});
    }
    {
        ByteWriter out;
        // Flag 0x2 with one part calls for a 12-byte vector, and the 8 bytes given end before z.
        out.u32(0x02000001).u32(0x2).u32(1).u32(0x01000001).zeros(8);
        cases.push_back({"per-part vector", out, {"While parsing field 'z' in Vector3"}});
    }
    {
        ByteWriter out;
        out.u32(0x02000001).u32(0).u32(0).u32(0).u32(0).i32(0).u32(0).u32(1).zeros(12);
        cases.push_back({"sphere radius", out, {"While parsing field 'radius' in Sphere"}});
    }
    {
        ByteWriter out;
        // These 48 bytes are the four scalars and the two fixed spheres that sit between the
        // sphere table and the light count.
        out.u32(0x02000001).u32(0).u32(0).u32(0).u32(0).i32(0).u32(0).u32(0).zeros(48);
        // After the light's key come the frame, the colour and one float. The single byte left
        // over belongs to the falloff.
        out.u32(1).u32(3).zeros(Frame::SIZE + 4 + 4).u8(0);
        cases.push_back({"light falloff", out, {"While parsing field 'falloff' in LightInfo"}});
    }
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto failed = unpack(test.bytes.bytes());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), RecordError::Kind::EndOfInput);
        EXPECT_EQ(context_messages(failed.error()), test.contexts);
    }
}

TEST(SetupModel, HugeCountsOnShortInputEndInARecordError) {
    // Each count promises far more entries than the input holds, and parsing must stop with an
    // ordinary end-of-input error. Reserving room for the declared count up front would break
    // this: 0xFFFFFFFF part ids alone would ask for about 16 GiB. The placement case uses
    // INT32_MAX, the largest count that is not negative.
    const std::vector<std::pair<const char*, ByteWriter>> cases = {
        {"part count", ByteWriter().u32(0x02000001).u32(0x3).u32(0xFFFFFFFF).u32(1)},
        {"placement count", ByteWriter().u32(0x02000001).u32(0).u32(0).u32(0).u32(0).i32(INT32_MAX).u32(1)},
        {"hook count", ByteWriter().u32(0x02000001).u32(0).u32(0).u32(0).u32(0).i32(1).u32(0).u32(0xFFFFFFFF)},
        {"light count",
         ByteWriter().u32(0x02000001).u32(0).u32(0).u32(0).u32(0).i32(0).u32(0).u32(0).zeros(48).u32(0xFFFFFFFF)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        auto failed = unpack(bytes.bytes());
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), RecordError::Kind::EndOfInput);
    }
}

}  // namespace
}  // namespace pak::dat
