// Time stamps (SOURCE_DATE_EPOCH and the clock) and the hex names of shards.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"

namespace pak::tools {

// The 32 lower-case hexadecimal digits of a 16-byte digest: the name of a
// schema 2 shard.
std::string hex_encode_16(const manifest::Digest16& digest);

// "YYYY-MM-DDTHH:MM:SSZ" for a count of seconds since 1970-01-01T00:00:00Z;
// a negative count is taken as 0.
std::string iso_8601_from_seconds(std::int64_t seconds);

// The stamp of the real-time clock, to the second.
std::string iso_8601_now();

// The environment variable that fixes the manifests' stamp, so that two
// bakes of the same input give byte-identical directories.
inline constexpr std::string_view SOURCE_DATE_EPOCH = "SOURCE_DATE_EPOCH";
// 9999-12-31T23:59:59Z: the last stamp with a four-digit year.
inline constexpr std::int64_t LATEST_SOURCE_DATE_EPOCH = 253402300799;

// The value of SOURCE_DATE_EPOCH (null when unset): a whole number of
// seconds from 0 to LATEST_SOURCE_DATE_EPOCH, decimal digits only.
// Anything else gives a message naming the variable.
std::expected<std::optional<std::int64_t>, std::string> parse_source_date_epoch(const char* value);

// The stamp of a run: the fixed instant when there is one, else the clock.
std::string generation_stamp(const std::optional<std::int64_t>& source_date_epoch);

}  // namespace pak::tools
