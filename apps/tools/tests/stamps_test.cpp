#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fmt/format.h>

#include "run/stamps.hpp"

namespace pak::tools {
namespace {

TEST(HexEncode16, LowerCaseHighNibbleFirst) {
    const manifest::Digest16 empty_prefix = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14,
                                             0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24};
    EXPECT_EQ(hex_encode_16(empty_prefix), "e3b0c44298fc1c149afbf4c8996fb924");
    const manifest::Digest16 edges = {0x00, 0x01, 0x0F, 0x10, 0xF0, 0xFF, 0xA5, 0x5A};
    EXPECT_EQ(hex_encode_16(edges), "00010f10f0ffa55a0000000000000000");
}

TEST(Iso8601, StampsOfChosenSeconds) {
    struct Case {
        std::int64_t seconds;
        const char* stamp;
    };
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1970-01-01T00:00:00Z"},
        {INT64_MIN, "1970-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},
        {1835440496, "2028-02-29T12:34:56Z"},
        {4107542399, "2100-02-28T23:59:59Z"},
        {4107542400, "2100-03-01T00:00:00Z"},
        {1798761599, "2026-12-31T23:59:59Z"},
        {1798761600, "2027-01-01T00:00:00Z"},
        {1797024899, "2026-12-11T21:34:59Z"},
        {INT64_MAX, "292277026596-12-04T15:30:07Z"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.seconds);
        EXPECT_EQ(iso_8601_from_seconds(test.seconds), test.stamp);
    }
}

// Every day of the first five centuries, and a sparser walk beyond, against
// the standard library's calendar.
TEST(Iso8601, CalendarAgreesWithTheStandardLibrary) {
    using namespace std::chrono;
    for (std::int64_t days = 0; days < 3'000'000; days += days < 200'000 ? 1 : 997) {
        const year_month_day date{sys_days{std::chrono::days{days}}};
        const std::string expected =
            fmt::format("{:04}-{:02}-{:02}T23:59:59Z", static_cast<int>(date.year()),
                        static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
        ASSERT_EQ(iso_8601_from_seconds(days * 86400 + 86399), expected) << "day " << days;
    }
}

TEST(Iso8601, NowIsTheClockToTheSecond) {
    const std::int64_t before = std::time(nullptr);
    const std::string now = iso_8601_now();
    const std::int64_t after = std::time(nullptr);
    EXPECT_TRUE(now == iso_8601_from_seconds(before) || now == iso_8601_from_seconds(after)) << now;
}

}  // namespace
}  // namespace pak::tools
