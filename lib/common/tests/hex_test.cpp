#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/hex.hpp"

namespace pak {
namespace {

TEST(Hex, NumbersTakeTheAcceptedCaseAndReportTheFirstProblemInOrder) {
    struct Case {
        const char* digits;
        std::uint64_t limit;
        HexCase accepted;
        std::optional<std::uint64_t> value;
        // Compared only when value is empty, so rows that expect a number leave it at the default.
        HexNumberError error = HexNumberError::Empty;
    };
    // The limit is inclusive: FFFFFFFF passes under UINT32_MAX, while 100000000, one more, is
    // TooLarge. A single digit can exceed it too, as F is 15 against a limit of 9.
    const std::vector<Case> cases = {
        {"0", 0xFF, HexCase::Either, 0},
        {"aB", 0xFF, HexCase::Either, 0xAB},
        {"FFFFFFFF", UINT32_MAX, HexCase::Upper, 0xFFFFFFFF},
        {"", UINT32_MAX, HexCase::Either, std::nullopt, HexNumberError::Empty},
        {"0A", UINT32_MAX, HexCase::Lower, std::nullopt, HexNumberError::InvalidDigit},
        {"0a", UINT32_MAX, HexCase::Upper, std::nullopt, HexNumberError::InvalidDigit},
        {"+1", UINT32_MAX, HexCase::Either, std::nullopt, HexNumberError::InvalidDigit},
        {"100000000", UINT32_MAX, HexCase::Either, std::nullopt, HexNumberError::TooLarge},
        // The overflow comes before the bad digit after it.
        {"100000000g", UINT32_MAX, HexCase::Either, std::nullopt, HexNumberError::TooLarge},
        {"10", 0xF, HexCase::Either, std::nullopt, HexNumberError::TooLarge},
        {"F", 0x9, HexCase::Either, std::nullopt, HexNumberError::TooLarge},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.digits);
        const auto parsed = parse_hex_number(test.digits, test.limit, test.accepted);
        if (test.value) {
            ASSERT_TRUE(parsed);
            EXPECT_EQ(*parsed, *test.value);
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), test.error);
        }
    }
}

TEST(Hex, DecodingWantsExactlyTwoDigitsPerByteOfTheAcceptedCase) {
    struct Case {
        std::string_view digits;
        HexCase accepted;
        bool decodes;
    };
    using namespace std::string_view_literals;
    const std::vector<Case> cases = {
        {"0aff", HexCase::Lower, true},
        {"0AFF", HexCase::Upper, true},
        {"0aFF", HexCase::Either, true},
        {"0AFF", HexCase::Lower, false},
        {"0aff", HexCase::Upper, false},
        // A bad digit is found wherever it stands, the last one included.
        {"g0ff", HexCase::Either, false},
        {"0af/", HexCase::Either, false},
        {"0a\xc3\xa9"sv, HexCase::Either, false},
        {"0a\0f"sv, HexCase::Either, false},
        {"0aff0", HexCase::Lower, false},
        {"0af", HexCase::Either, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.digits);
        std::array<std::uint8_t, 2> bytes{};
        EXPECT_EQ(hex_decode(test.digits, bytes, test.accepted), test.decodes);
        if (test.decodes) {
            EXPECT_EQ(bytes, (std::array<std::uint8_t, 2>{0x0A, 0xFF}));
            EXPECT_EQ(hex_encode(bytes), "0aff");
        }
    }
}

TEST(Hex, PercentEncodingKeepsOnlyUnreservedBytes) {
    EXPECT_EQ(percent_encode("a-b._~/Z9", true), "a-b._~/Z9");
    // In UTF-8 é is the two bytes C3 A9, and each gets its own escape.
    EXPECT_EQ(percent_encode("a b/é", false), "a%20b%2F%C3%A9");
}

}  // namespace
}  // namespace pak
