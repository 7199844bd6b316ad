#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "manifest/catalog.hpp"

namespace pak::tools {

// The 32 lower-case hexadecimal digits of a 16-byte digest: the name of a
// schema 2 shard.
std::string hex_encode_16(const manifest::Digest16& digest);

// The same digits written into a caller's buffer, for loops that name one
// file per bundle entry and keep their buffers.
void hex_encode_16_into(const manifest::Digest16& digest, std::span<char, 32> out);

// "YYYY-MM-DDTHH:MM:SSZ" for a count of seconds since 1970-01-01T00:00:00Z;
// a negative count is taken as 0.
std::string iso_8601_from_seconds(std::int64_t seconds);

// The stamp of the real-time clock, to the second.
std::string iso_8601_now();

}  // namespace pak::tools
