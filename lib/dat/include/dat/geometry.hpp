#pragma once

#include "common/byte_cursor.hpp"

namespace pak::dat {

// Fixed-size geometry records of the game's asset files: models and
// landblocks. They are decoded so that the records around them can be
// walked; nothing computes with them.

struct Vector3 {
    float x = 0;
    float y = 0;
    float z = 0;

    static constexpr std::uint64_t SIZE = 12;
    static RecordResult<Vector3> read(ByteCursor& cursor);
};

// The scalar part comes first on the wire.
struct Quaternion {
    float w = 0;
    float x = 0;
    float y = 0;
    float z = 0;

    static constexpr std::uint64_t SIZE = 16;
    static RecordResult<Quaternion> read(ByteCursor& cursor);
};

struct Sphere {
    Vector3 center;
    float radius = 0;

    static constexpr std::uint64_t SIZE = 16;
    static RecordResult<Sphere> read(ByteCursor& cursor);
};

// Placement of a model part, an object or a building: where it sits and how
// it is turned.
struct Frame {
    Vector3 origin;
    Quaternion orientation;

    static constexpr std::uint64_t SIZE = 28;
    static RecordResult<Frame> read(ByteCursor& cursor);
};

}  // namespace pak::dat
