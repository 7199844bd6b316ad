/*
 * Decodes a setup model record from a byte cursor into a SetupModel, in the order the fields lie
 * in the data. SetupModel::unpack runs the helpers in sequence over one shared RecordReader, and
 * nested records open their own readers on the same cursor. Values read early steer what follows:
 * the flags select optional lists, and the part count sets the length of the part lists and of the
 * frame list in each placement. Placements lead to animation frames and those to hooks, whose
 * payload length depends on the hook type.
 */
#include "dat/file_type/setup_model.hpp"

#include <array>
#include <fmt/format.h>

#include "common/record_reader.hpp"
#include "common/try.hpp"

namespace pak::dat {
namespace {

// Hook type whose payload length depends on its own contents.
constexpr std::uint32_t VARIABLE_HOOK_TYPE = 5;

// Payload bytes of each hook type, indexed by type; type 5 is computed.
constexpr std::array<std::uint8_t, AnimationHook::MAX_TYPE + 1> HOOK_PAYLOAD_SIZES = {
    0, 4, 4, 28, 0, 0, 4, 16, 12, 16, 12, 16, 8, 40, 4, 4, 4, 0, 4, 8, 12, 16, 12, 8, 12, 4, 40,
};

// Bit of a type-5 hook's u16 that says a second u16 follows.
constexpr std::uint16_t HOOK_EXTENDED_BIT = 0x8000;

// Smallest wire size of a hook (its header) and of a placement (key and hook count).
constexpr std::uint64_t MIN_HOOK_SIZE = 8;
constexpr std::uint64_t MIN_PLACEMENT_SIZE = 8;

// `count` raw bytes, failing like any directly read value when they are not all there.
RecordResult<std::vector<std::uint8_t>> read_exact(ByteCursor& cursor, std::uint64_t count) {
    // Tested before the block read so that a short input is reported as end of input here.
    if (cursor.remaining() < count) return std::unexpected(RecordError::end_of_input());
    return cursor.read_block(count);
}

// Length of a type-5 payload: one byte, a u16, and a second u16 when the first has bit 15 set.
RecordResult<std::uint64_t> variable_payload_length(const ByteCursor& cursor) {
    // The probe is a copy, so the caller's cursor stays at the start of the payload and the bytes
    // measured here are still returned as part of it.
    ByteCursor probe = cursor;
    PAK_TRY(read_u8(probe));
    auto word = read_u16(probe);
    if (!word) return std::unexpected(std::move(word.error()));
    if (*word & HOOK_EXTENDED_BIT) {
        PAK_TRY(read_u16(probe));
    }
    // Gives 3 without the second u16 and 5 with it.
    return probe.position() - cursor.position();
}

// The payload and the padding that brings the hook, counted from `hook_start`, to a multiple of 4.
auto hook_payload(std::uint32_t hook_type, std::uint64_t hook_start) {
    return [hook_type, hook_start](ByteCursor& cursor) -> RecordResult<std::vector<std::uint8_t>> {
        // The array index is unchecked, so AnimationHook::read has to reject types above MAX_TYPE
        // before this runs.
        std::uint64_t length = HOOK_PAYLOAD_SIZES[hook_type];
        if (hook_type == VARIABLE_HOOK_TYPE) {
            auto variable = variable_payload_length(cursor);
            if (!variable) return std::unexpected(std::move(variable.error()));
            length = *variable;
        }
        const std::uint64_t end = cursor.position() + length;
        // Unsigned wraparound does no harm because 4 divides 2^64. A hook starting at 100 with an
        // 8-byte header and a 3-byte payload ends at 111, so (100 - 111) & 3 gives 1 and the next
        // hook starts at 112.
        const std::uint64_t padding = (hook_start - end) & 3;
        // The padding stays at the tail of the returned vector, so its size can exceed the payload
        // proper.
        return read_exact(cursor, length + padding);
    };
}

// Zero stands for no id and becomes an empty optional; the four bytes are consumed either way.
RecordResult<std::optional<std::uint32_t>> read_optional_id(ByteCursor& cursor) {
    auto id = read_u32(cursor);
    if (!id) return std::unexpected(std::move(id.error()));
    return *id == 0 ? std::nullopt : std::optional<std::uint32_t>(*id);
}

// A u32 count, then that many (u32 key, record) entries; a repeated key keeps the later record.
template <class Record>
RecordResult<std::unordered_map<std::uint32_t, Record>> read_keyed_table(ByteCursor& cursor) {
    auto count = read_u32(cursor);
    if (!count) return std::unexpected(std::move(count.error()));
    // Nothing is reserved from the count, so an oversized one costs no memory up front and the
    // loop stops at the first failed read.
    std::unordered_map<std::uint32_t, Record> table;
    for (std::uint32_t i = 0; i < *count; ++i) {
        auto key = read_u32(cursor);
        if (!key) return std::unexpected(std::move(key.error()));
        auto record = Record::read(cursor);
        if (!record) return std::unexpected(std::move(record.error()));
        table.insert_or_assign(*key, std::move(*record));
    }
    return table;
}

// Builds a reader for `count` placements, each a u32 key and an animation frame. The part count is
// captured because the frame data does not carry it. A repeated key keeps the later placement.
auto placement_table(std::int32_t count, std::uint32_t part_count) {
    return [count, part_count](ByteCursor& cursor)
               -> RecordResult<std::unordered_map<std::uint32_t, PlacementType>> {
        std::unordered_map<std::uint32_t, PlacementType> table;
        // A negative count would become a huge unsigned value in this cast, which is why
        // read_placements rejects it first.
        table.reserve(bounded_capacity(cursor, static_cast<std::uint64_t>(count), MIN_PLACEMENT_SIZE));
        for (std::int32_t i = 0; i < count; ++i) {
            auto key = read_u32(cursor);
            if (!key) return std::unexpected(std::move(key.error()));
            auto frame = AnimationFrame::read(cursor, part_count);
            if (!frame) return std::unexpected(std::move(frame.error()));
            table.insert_or_assign(*key, PlacementType{std::move(*frame)});
        }
        return table;
    };
}

// The flags must have been read already. The lists carry no counts of their own: with 3 parts the
// ids take 12 bytes, the words 12 and the vectors 36, and an optional list whose flag is clear
// takes none.
void read_part_lists(RecordReader& reader, SetupModel& model, std::uint32_t part_count) {
    reader.value(model.part_ids, list_of(part_count, read_u32, 4));
    if (model.flags & SetupModel::FLAG_PER_PART_WORDS) {
        reader.value(model.per_part_words, list_of(part_count, read_u32, 4));
    }
    if (model.flags & SetupModel::FLAG_PER_PART_VECTORS) {
        reader.value(model.per_part_vectors, list_of(part_count, Vector3::read, Vector3::SIZE));
    }
}

void read_placements(RecordReader& reader, SetupModel& model, std::uint32_t part_count) {
    std::int32_t count = 0;
    reader.value(count, read_i32);
    // The ok() test comes first so that only a count that was really read is judged.
    if (reader.ok() && count < 0) {
        reader.fail(RecordError::custom(
            reader.cursor().position(),
            fmt::format("SetupModel 0x{:08X} declared negative placement count {}", model.id, count)));
    }
    reader.value(model.placements, placement_table(count, part_count));
}

// Each list has its own u32 count right before it, so `count` is reused and must be read in a
// separate statement before list_of takes it. The 48 bytes after the lists are fixed: four f32
// values and two 16-byte spheres.
void read_collision_shapes(RecordReader& reader, SetupModel& model) {
    std::uint32_t count = 0;
    reader.value(count, read_u32);
    reader.value(model.cyl_spheres, list_of(count, CylSphere::read, CylSphere::SIZE));
    reader.value(count, read_u32);
    reader.value(model.spheres, list_of(count, Sphere::read, Sphere::SIZE));
    reader.value(model.scalar_1, read_f32);
    reader.value(model.scalar_2, read_f32);
    reader.value(model.scalar_3, read_f32);
    reader.value(model.scalar_4, read_f32);
    reader.value(model.sphere_1, Sphere::read);
    reader.value(model.sphere_2, Sphere::read);
}

void read_reference_ids(RecordReader& reader, SetupModel& model) {
    reader.value(model.ref_id_1, read_optional_id);
    reader.value(model.ref_id_2, read_optional_id);
    reader.value(model.ref_id_3, read_optional_id);
    reader.value(model.ref_id_4, read_optional_id);
    reader.value(model.ref_id_5, read_optional_id);
}

}  // namespace

RecordResult<AnimationHook> AnimationHook::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "AnimationHook");
    AnimationHook hook;
    reader.value(hook.hook_type, read_u32);
    reader.value(hook.aux_word, read_u32);
    // The type has to be checked before hook_payload uses it as a table index.
    if (reader.ok() && hook.hook_type > MAX_TYPE) {
        reader.fail(RecordError::custom(cursor.position(),
                                        fmt::format("Unsupported AnimationHook type: 0x{:08X}", hook.hook_type)));
    }
    // The hook's own start is passed, header included, since the padding is relative to the hook
    // and not to the file.
    reader.value(hook.payload, hook_payload(hook.hook_type, reader.start()));
    return reader.finish(std::move(hook));
}

// `part_count` comes from the enclosing setup model; with a wrong value the hook count would be
// read from the wrong offset.
RecordResult<AnimationFrame> AnimationFrame::read(ByteCursor& cursor, std::uint32_t part_count) {
    RecordReader reader(cursor, "AnimationFrame");
    AnimationFrame frame;
    reader.value(frame.frames, list_of(part_count, Frame::read, Frame::SIZE));
    std::uint32_t hook_count = 0;
    reader.value(hook_count, read_u32);
    reader.value(frame.hooks, list_of(hook_count, AnimationHook::read, MIN_HOOK_SIZE));
    return reader.finish(std::move(frame));
}

RecordResult<LocationType> LocationType::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "LocationType");
    LocationType location;
    reader.field("part_id", location.part_id, read_u32);
    reader.field("frame", location.frame, Frame::read);
    return reader.finish(location);
}

RecordResult<CylSphere> CylSphere::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "CylSphere");
    CylSphere cyl_sphere;
    reader.field("origin", cyl_sphere.origin, Vector3::read);
    reader.field("radius", cyl_sphere.radius, read_f32);
    reader.field("height", cyl_sphere.height, read_f32);
    return reader.finish(cyl_sphere);
}

RecordResult<LightInfo> LightInfo::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "LightInfo");
    LightInfo light;
    reader.field("viewer_space_location", light.viewer_space_location, Frame::read);
    reader.field("color", light.color, read_u32);
    reader.field("intensity", light.intensity, read_f32);
    reader.field("falloff", light.falloff, read_f32);
    reader.field("cone_angle", light.cone_angle, read_f32);
    return reader.finish(light);
}

// The id, flags and part count come first because the helpers depend on them: the flags and part
// count shape the lists, and the id appears in the message for a negative placement count.
RecordResult<SetupModel> SetupModel::unpack(ByteCursor& cursor) {
    RecordReader reader(cursor, "SetupModel");
    SetupModel model;
    std::uint32_t part_count = 0;
    reader.value(model.id, read_u32);
    reader.value(model.flags, read_u32);
    reader.value(part_count, read_u32);
    read_part_lists(reader, model, part_count);
    reader.value(model.locations_1, read_keyed_table<LocationType>);
    reader.value(model.locations_2, read_keyed_table<LocationType>);
    read_placements(reader, model, part_count);
    read_collision_shapes(reader, model);
    reader.value(model.lights, read_keyed_table<LightInfo>);
    read_reference_ids(reader, model);
    return reader.finish(std::move(model));
}

}  // namespace pak::dat
