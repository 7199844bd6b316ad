#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fmt/format.h>

#include "common/utc_stamp.hpp"

namespace pak {
namespace {

TEST(UtcStamp, StampsOfChosenSeconds) {
    struct Case {
        std::int64_t seconds;
        const char* stamp;
    };
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1970-01-01T00:00:00Z"},
        {INT64_MIN, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1700000000, "2023-11-14T22:13:20Z"},
        {1835440496, "2028-02-29T12:34:56Z"},
        {4107542399, "2100-02-28T23:59:59Z"},
        {4107542400, "2100-03-01T00:00:00Z"},
        {1798761599, "2026-12-31T23:59:59Z"},
        {1798761600, "2027-01-01T00:00:00Z"},
        {1797024899, "2026-12-11T21:34:59Z"},
        {LATEST_STAMP_SECONDS, "9999-12-31T23:59:59Z"},
        {INT64_MAX, "292277026596-12-04T15:30:07Z"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.seconds);
        EXPECT_EQ(utc_stamp(test.seconds), test.stamp);
    }
}

// Every day of the first five centuries, and a sparser walk beyond, against
// the standard library's calendar; each stamp up to 9999 reads back as itself.
TEST(UtcStamp, CalendarAgreesWithTheStandardLibrary) {
    using namespace std::chrono;
    for (std::int64_t days = 0; days < 3'000'000; days += days < 200'000 ? 1 : 997) {
        const year_month_day date{sys_days{std::chrono::days{days}}};
        const std::string expected =
            fmt::format("{:04}-{:02}-{:02}T23:59:59Z", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        const std::int64_t seconds = days * 86400 + 86399;
        ASSERT_EQ(utc_stamp(seconds), expected) << "day " << days;
        if (seconds <= LATEST_STAMP_SECONDS) {
            ASSERT_EQ(parse_utc_stamp(expected), seconds) << expected;
        }
    }
}

TEST(UtcStamp, NowIsTheClockToTheSecond) {
    const std::int64_t before = std::time(nullptr);
    const std::int64_t now = seconds_now();
    const std::int64_t after = std::time(nullptr);
    EXPECT_TRUE(before <= now && now <= after) << now;
}

// The exact form of the files' stamps, and the looser one of listings.
TEST(UtcStamp, ParsedInTheirTwoForms) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> exact;
        std::optional<std::int64_t> listed;
    };
    const std::optional<std::int64_t> none;
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z", 0, 0},
        {"2023-11-14T22:13:20Z", 1700000000, 1700000000},
        {"2024-02-29T00:00:00Z", 1709164800, 1709164800},
        {"9999-12-31T23:59:59Z", LATEST_STAMP_SECONDS, LATEST_STAMP_SECONDS},
        {"2026-12-15T07:30:00.000Z", none, 1797319800},
        {"2026-12-15T07:30:00.123456789Z", none, 1797319800},
        {"2026-12-15T07:30:00.1234567890Z", none, none},  // ten digits of fraction
        {"2026-12-15T07:30:00.x0Z", none, none},
        {"2026-12-15T07:30:00,000Z", none, none},
        {"2016-12-31T23:59:60Z", none, 1483228800},  // a leap second
        {"1969-12-31T23:59:59Z", none, -1},
        {"2023-02-29T00:00:00Z", none, none},
        {"2023-11-14T24:00:00Z", none, none},
        {"2023-11-14T22:60:00Z", none, none},
        {"2023-11-14T22:13:20", none, none},
        {"2023-11-14T22:13:2OZ", none, none},
        {"+023-11-14T22:13:20Z", none, none},
        {"2026-12-15 07:30:00Z", none, none},
        {"2023-11-14T22:13:20ZZ", none, none},
        {"", none, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_utc_stamp(c.text), c.exact);
        EXPECT_EQ(parse_listed_stamp(c.text), c.listed);
    }
}

TEST(UtcStamp, SourceDateEpochIsAWholeNumberWithinTheStamps) {
    struct Case {
        const char* value;
        std::optional<std::int64_t> seconds;  // when valid
    };
    const std::vector<Case> valid = {
        {nullptr, std::nullopt}, {"0", 0}, {"1700000000", 1700000000}, {"0001700000000", 1700000000},
        {"253402300799", LATEST_STAMP_SECONDS},
    };
    for (const Case& c : valid) {
        SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
        const auto parsed = parse_source_date_epoch(c.value);
        ASSERT_TRUE(parsed) << parsed.error();
        EXPECT_EQ(*parsed, c.seconds);
    }
    for (const char* bad : {"", "17e8", "-1", " 1", "253402300800", "99999999999999999999999"}) {
        SCOPED_TRACE(bad);
        const auto parsed = parse_source_date_epoch(bad);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(),
                  fmt::format("SOURCE_DATE_EPOCH \"{}\" is not a whole number of seconds from 0 to 253402300799", bad));
    }
}

}  // namespace
}  // namespace pak
