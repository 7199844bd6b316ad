#pragma once

#include "common/byte_cursor.hpp"
#include "common/math.hpp"

namespace pak::dat {

// Placement of a model part: where it sits and how it is turned. Used by the
// setup-model records; decoded only to keep the reading position right.
struct Frame {
    Vector3 origin;
    Quaternion orientation;

    static constexpr std::uint64_t SIZE = 28;
    static RecordResult<Frame> read(ByteCursor& cursor);
};

}  // namespace pak::dat
