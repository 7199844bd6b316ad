#pragma once

// Fixture bytes for record decoder tests, written field by field.

#include <string>
#include <vector>

#include "common/byte_writer.hpp"
#include "common/record_error.hpp"

namespace pak::dat::testing {

using pak::ByteWriter;

// A placement frame: origin then orientation (w first).
inline Bytes placement_frame(float seed) {
    return ByteWriter().f32(seed).f32(seed + 1).f32(seed + 2).f32(1).f32(0).f32(0).f32(0).bytes();
}

// A sphere at the origin.
inline Bytes bounding_sphere(float radius) { return ByteWriter().f32(0).f32(0).f32(0).f32(radius).bytes(); }

// The context messages of a record error, innermost first.
inline std::vector<std::string> context_messages(const RecordError& error) {
    std::vector<std::string> messages;
    for (const auto& context : error.contexts()) messages.push_back(context.message);
    return messages;
}

}  // namespace pak::dat::testing
