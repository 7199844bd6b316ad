#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/byte_cursor.hpp"
#include "dat/geometry.hpp"

namespace pak::dat {

// A timed event attached to an animation frame. Its payload is kept raw, with
// the padding that aligns the hook to 4 bytes from its first byte.
struct AnimationHook {
    std::vector<std::uint8_t> payload;
    std::uint32_t hook_type = 0;
    std::uint32_t aux_word = 0;

    // Highest hook type whose payload size is known.
    static constexpr std::uint32_t MAX_TYPE = 26;
    static RecordResult<AnimationHook> read(ByteCursor& cursor);
};

// One frame per part of the enclosing setup, then the frame's hooks.
struct AnimationFrame {
    std::vector<Frame> frames;
    std::vector<AnimationHook> hooks;

    // The frame list carries no count: `part_count` is the setup's.
    static RecordResult<AnimationFrame> read(ByteCursor& cursor, std::uint32_t part_count);
};

// A placement of the whole setup, as one animation frame.
struct PlacementType {
    AnimationFrame animation_frame;
};

// A named attachment point of a setup.
struct LocationType {
    std::uint32_t part_id = 0;
    Frame frame;

    static constexpr std::uint64_t SIZE = 32;
    static RecordResult<LocationType> read(ByteCursor& cursor);
};

// A vertical collision cylinder.
struct CylSphere {
    Vector3 origin;
    float radius = 0;
    float height = 0;

    static constexpr std::uint64_t SIZE = 20;
    static RecordResult<CylSphere> read(ByteCursor& cursor);
};

// A light carried by a setup. The three trailing values are kept as stored.
struct LightInfo {
    Frame viewer_space_location;
    std::uint32_t color = 0;
    float intensity = 0;
    float falloff = 0;
    float cone_angle = 0;

    static constexpr std::uint64_t SIZE = 44;
    static RecordResult<LightInfo> read(ByteCursor& cursor);
};

// The game's composite model (portal ids 0x02xxxxxx): part models plus
// location, placement, collision and light data. Only `part_ids` is used by
// the dependency walk; the rest is decoded so that a malformed record fails.
struct SetupModel {
    std::uint32_t id = 0;
    std::uint32_t flags = 0;
    std::vector<std::uint32_t> part_ids;
    std::vector<std::uint32_t> per_part_words;
    std::vector<Vector3> per_part_vectors;
    std::unordered_map<std::uint32_t, LocationType> locations_1;
    std::unordered_map<std::uint32_t, LocationType> locations_2;
    std::unordered_map<std::uint32_t, PlacementType> placements;
    std::vector<CylSphere> cyl_spheres;
    std::vector<Sphere> spheres;
    float scalar_1 = 0;
    float scalar_2 = 0;
    float scalar_3 = 0;
    float scalar_4 = 0;
    Sphere sphere_1;
    Sphere sphere_2;
    std::unordered_map<std::uint32_t, LightInfo> lights;
    std::optional<std::uint32_t> ref_id_1;
    std::optional<std::uint32_t> ref_id_2;
    std::optional<std::uint32_t> ref_id_3;
    std::optional<std::uint32_t> ref_id_4;
    std::optional<std::uint32_t> ref_id_5;

    // `flags` bits that add a per-part list.
    static constexpr std::uint32_t FLAG_PER_PART_WORDS = 0x1;
    static constexpr std::uint32_t FLAG_PER_PART_VECTORS = 0x2;

    // Decodes a whole setup file from the cursor's position. Adds no context
    // of its own: nested records carry theirs.
    static RecordResult<SetupModel> unpack(ByteCursor& cursor);
};

}  // namespace pak::dat
