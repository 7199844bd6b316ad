#include "naming.hpp"

#include <chrono>
#include <fmt/format.h>

#include "common/hex.hpp"

namespace pak::tools {
namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
// The Gregorian calendar repeats every 400 years, which have this many days.
constexpr std::int64_t DAYS_PER_400_YEARS = 146097;

}  // namespace

void hex_encode_16_into(const manifest::Digest16& digest, std::span<char, 32> out) {
    hex_encode_into(digest, out.data());
}

std::string hex_encode_16(const manifest::Digest16& digest) { return hex_encode(digest); }

std::string iso_8601_from_seconds(std::int64_t seconds) {
    using namespace std::chrono;
    if (seconds < 0) seconds = 0;
    // std::chrono's years end at 32767; whole 400-year cycles are taken off
    // first, so that every count up to INT64_MAX has its date.
    const std::int64_t days = seconds / SECONDS_PER_DAY;
    const std::int64_t cycles = days / DAYS_PER_400_YEARS;
    const year_month_day date{sys_days{std::chrono::days{days % DAYS_PER_400_YEARS}}};
    const hh_mm_ss time{std::chrono::seconds{seconds % SECONDS_PER_DAY}};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()) + 400 * cycles,
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                       time.minutes().count(), time.seconds().count());
}

std::string iso_8601_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return iso_8601_from_seconds(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace pak::tools
