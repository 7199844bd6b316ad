/*
 * Reads the basic geometric records as consecutive f32 values, with the larger ones built from the
 * smaller: a sphere is a vector and a radius, a frame a vector and a quaternion.
 */
#include "dat/geometry.hpp"

#include "common/record_reader.hpp"

namespace pak::dat {

RecordResult<Vector3> Vector3::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "Vector3");
    Vector3 vector;
    reader.field("x", vector.x, read_f32);
    reader.field("y", vector.y, read_f32);
    reader.field("z", vector.z, read_f32);
    return reader.finish(vector);
}

// The scalar part w comes first in the data, before x, y and z; reading them in another order
// would silently give a different rotation.
RecordResult<Quaternion> Quaternion::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "Quaternion");
    Quaternion quaternion;
    reader.field("w", quaternion.w, read_f32);
    reader.field("x", quaternion.x, read_f32);
    reader.field("y", quaternion.y, read_f32);
    reader.field("z", quaternion.z, read_f32);
    return reader.finish(quaternion);
}

RecordResult<Sphere> Sphere::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "Sphere");
    Sphere sphere;
    reader.field("center", sphere.center, Vector3::read);
    reader.field("radius", sphere.radius, read_f32);
    return reader.finish(sphere);
}

// Takes 28 bytes, 12 for the origin and 16 for the orientation.
RecordResult<Frame> Frame::read(ByteCursor& cursor) {
    RecordReader reader(cursor, "Frame");
    Frame frame;
    reader.field("origin", frame.origin, Vector3::read);
    reader.field("orientation", frame.orientation, Quaternion::read);
    return reader.finish(frame);
}

}  // namespace pak::dat
