#include "common/utc_stamp.hpp"

#include <algorithm>
#include <chrono>
#include <fmt/format.h>

#include "common/quoted.hpp"

namespace pak {
namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
// The Gregorian calendar repeats every 400 years, which have this many days.
constexpr std::int64_t DAYS_PER_400_YEARS = 146097;
// Where the digits and separators of every stamp stand.
constexpr std::string_view DATE_AND_TIME_FORM = "0000-00-00T00:00:00";
constexpr std::size_t FRACTION_DIGITS_LIMIT = 9;

// The fields of "YYYY-MM-DDTHH:MM:SS", read from the start of a text whose
// digits and separators are where the form has them.
struct StampFields {
    int year, month, day, hour, minute, second;
};

bool all_digits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<StampFields> read_fields(std::string_view text) {
    if (text.size() < DATE_AND_TIME_FORM.size()) return std::nullopt;
    for (std::size_t index = 0; index < DATE_AND_TIME_FORM.size(); ++index) {
        const bool digit = text[index] >= '0' && text[index] <= '9';
        if (DATE_AND_TIME_FORM[index] == '0' ? !digit : text[index] != DATE_AND_TIME_FORM[index]) return std::nullopt;
    }
    auto number = [text](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t index = at; index < at + length; ++index) value = value * 10 + (text[index] - '0');
        return value;
    };
    return StampFields{number(0, 4), number(5, 2), number(8, 2), number(11, 2), number(14, 2), number(17, 2)};
}

// The seconds of fields that name a real date and time, with seconds up to `last_second`.
std::optional<std::int64_t> seconds_of(const StampFields& fields, int last_second) {
    using namespace std::chrono;
    const year_month_day date{year{fields.year}, month{static_cast<unsigned>(fields.month)},
                              day{static_cast<unsigned>(fields.day)}};
    if (!date.ok() || fields.hour > 23 || fields.minute > 59 || fields.second > last_second) return std::nullopt;
    return sys_days{date}.time_since_epoch().count() * SECONDS_PER_DAY + fields.hour * 3600 + fields.minute * 60 +
           fields.second;
}

}  // namespace

std::string utc_stamp(std::int64_t seconds) {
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

std::int64_t seconds_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

std::optional<std::int64_t> parse_utc_stamp(std::string_view text) {
    const auto fields = read_fields(text);
    if (!fields || text.size() != DATE_AND_TIME_FORM.size() + 1 || text.back() != 'Z' || fields->year < 1970) {
        return std::nullopt;
    }
    return seconds_of(*fields, 59);
}

std::optional<std::int64_t> parse_listed_stamp(std::string_view text) {
    const auto fields = read_fields(text);
    if (!fields || text.size() < DATE_AND_TIME_FORM.size() + 1 || text.back() != 'Z') return std::nullopt;
    const std::string_view fraction = text.substr(DATE_AND_TIME_FORM.size(), text.size() - DATE_AND_TIME_FORM.size() - 1);
    if (!fraction.empty() && (fraction.front() != '.' || fraction.size() > FRACTION_DIGITS_LIMIT + 1 ||
                              !all_digits(fraction.substr(1)))) {
        return std::nullopt;
    }
    return seconds_of(*fields, 60);
}

std::expected<std::optional<std::int64_t>, std::string> parse_source_date_epoch(const char* value) {
    if (value == nullptr) return std::nullopt;
    const std::string_view text = value;
    std::int64_t seconds = 0;
    // Any number of digits (leading zeros too): the bound is checked as they come.
    bool valid = !text.empty();
    for (const char digit : text) {
        if (digit < '0' || digit > '9') {
            valid = false;
            break;
        }
        seconds = seconds * 10 + (digit - '0');
        if (seconds > LATEST_STAMP_SECONDS) {
            valid = false;
            break;
        }
    }
    if (!valid) {
        return std::unexpected(fmt::format("{} {} is not a whole number of seconds from 0 to {}", SOURCE_DATE_EPOCH,
                                           quote_text(text), LATEST_STAMP_SECONDS));
    }
    return seconds;
}

}  // namespace pak
