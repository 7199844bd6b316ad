/*
 * Reads a frame as an origin vector followed by an orientation quaternion, using the readers of
 * those two types.
 */
#include "dat/graphics.hpp"

#include "common/record_reader.hpp"

namespace pak::dat {

RecordResult<Frame> Frame::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "Frame");
    Frame frame;
    reader.field("origin", frame.origin, Vector3::read);
    reader.field("orientation", frame.orientation, Quaternion::read);
    return reader.finish(frame);
}

}  // namespace pak::dat
