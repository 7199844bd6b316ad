#include "naming.hpp"

#include <chrono>
#include <fmt/format.h>

namespace pak::tools {
namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
// The Gregorian calendar repeats every 400 years, which have this many days.
constexpr std::int64_t DAYS_PER_400_YEARS = 146097;

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

struct Date {
    std::int64_t year;
    int month;  // 1 to 12
    int day;    // 1 to 31
};

// Walks years and then months from 1970-01-01, skipping whole 400-year
// cycles first so that even the largest count takes at most 400 steps.
Date date_from_days(std::int64_t days) {
    std::int64_t year = 1970 + 400 * (days / DAYS_PER_400_YEARS);
    days %= DAYS_PER_400_YEARS;
    while (days >= (is_leap_year(year) ? 366 : 365)) {
        days -= is_leap_year(year) ? 366 : 365;
        ++year;
    }
    const int month_lengths[] = {31, is_leap_year(year) ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int month = 0;
    while (month < 11 && days >= month_lengths[month]) {
        days -= month_lengths[month];
        ++month;
    }
    return Date{year, month + 1, static_cast<int>(days) + 1};
}

}  // namespace

void hex_encode_16_into(const manifest::Digest16& digest, std::span<char, 32> out) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    for (std::size_t index = 0; index < digest.size(); ++index) {
        out[2 * index] = DIGITS[digest[index] >> 4];
        out[2 * index + 1] = DIGITS[digest[index] & 0x0F];
    }
}

std::string hex_encode_16(const manifest::Digest16& digest) {
    std::string text(32, '0');
    hex_encode_16_into(digest, std::span<char, 32>(text.data(), 32));
    return text;
}

std::string iso_8601_from_seconds(std::int64_t seconds) {
    if (seconds < 0) seconds = 0;
    const Date date = date_from_days(seconds / SECONDS_PER_DAY);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                       seconds / 3600 % 24, seconds / 60 % 60, seconds % 60);
}

std::string iso_8601_now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    return iso_8601_from_seconds(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

}  // namespace pak::tools
