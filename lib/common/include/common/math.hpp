#pragma once

#include "common/byte_cursor.hpp"

namespace pak {

// Fixed-size geometry records of the game's asset files. They are decoded so
// that the records around them can be walked; nothing computes with them.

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

}  // namespace pak
