#pragma once

// UTC time stamps as the files of a bake and of a store write them, and the
// SOURCE_DATE_EPOCH variable that fixes them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pak {

// 9999-12-31T23:59:59Z: the last stamp with a four-digit year, and the
// latest instant SOURCE_DATE_EPOCH may name.
inline constexpr std::int64_t LATEST_STAMP_SECONDS = 253402300799;

// The environment variable that fixes the stamps of a run, so that two runs
// over the same input give byte-identical files.
inline constexpr std::string_view SOURCE_DATE_EPOCH = "SOURCE_DATE_EPOCH";

// "YYYY-MM-DDTHH:MM:SSZ" for a count of seconds since 1970-01-01T00:00:00Z;
// a negative count is taken as 0, and years past 9999 take more digits.
std::string utc_stamp(std::int64_t seconds);

// Seconds since 1970-01-01T00:00:00Z by the real-time clock.
std::int64_t seconds_now();

// A stamp of exactly utc_stamp's form, from 1970 to 9999, back to seconds;
// nothing for any other text or for a date that does not exist.
std::optional<std::int64_t> parse_utc_stamp(std::string_view text);

// A stamp as object storage lists it ("2026-12-15T07:30:00.000Z"): that
// form with up to nine digits of a second's fraction before the Z (which
// are dropped), any four-digit year and a leap second allowed.
std::optional<std::int64_t> parse_listed_stamp(std::string_view text);

// The value of SOURCE_DATE_EPOCH (`value` is the variable's text; null when
// unset): a whole number of seconds from 0 to LATEST_STAMP_SECONDS, decimal
// digits only. Anything else gives a message naming the variable.
std::expected<std::optional<std::int64_t>, std::string> parse_source_date_epoch(const char* value);

}  // namespace pak
