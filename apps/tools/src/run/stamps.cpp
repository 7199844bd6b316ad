#include "run/stamps.hpp"

#include <chrono>
#include <fmt/format.h>

#include "common/quoted.hpp"

#include "common/hex.hpp"

namespace pak::tools {
namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
// The Gregorian calendar repeats every 400 years, which have this many days.
constexpr std::int64_t DAYS_PER_400_YEARS = 146097;

}  // namespace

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

std::expected<std::optional<std::int64_t>, std::string> parse_source_date_epoch(const char* value) {
    if (value == nullptr) return std::nullopt;
    const std::string_view text = value;
    std::int64_t seconds = 0;
    // At most twelve digits (with leading zeros, any number): the bound is checked as they come.
    bool valid = !text.empty();
    for (const char digit : text) {
        if (digit < '0' || digit > '9') {
            valid = false;
            break;
        }
        seconds = seconds * 10 + (digit - '0');
        if (seconds > LATEST_SOURCE_DATE_EPOCH) {
            valid = false;
            break;
        }
    }
    if (!valid) {
        return std::unexpected(fmt::format("{} {} is not a whole number of seconds from 0 to {}", SOURCE_DATE_EPOCH,
                                           quote_text(text), LATEST_SOURCE_DATE_EPOCH));
    }
    return seconds;
}

std::string generation_stamp(const std::optional<std::int64_t>& source_date_epoch) {
    return source_date_epoch ? iso_8601_from_seconds(*source_date_epoch) : iso_8601_now();
}

}  // namespace pak::tools
