#include <gtest/gtest.h>

#include <sched.h>

#include "bake.hpp"
#include "run/error.hpp"
#include "options.hpp"
#include "run_binary.hpp"

namespace pak::tools {
namespace {

using testing::run_pak_slice;
using testing::TempDir;

// One 0x or 0X prefix is dropped, then one plus sign may stand before the digits. So "0x+a9b4"
// gives 0xA9B4, while "0x0x1" leaves "0x1" after the first prefix and fails on the x.
TEST(ParseHexU32, AcceptsPrefixesAndPlusAndReportsLikeTheIntegerParser) {
    struct Case {
        std::string text;
        std::expected<std::uint32_t, std::string> result;
    };
    auto fail = [](std::string message) { return std::unexpected(std::move(message)); };
    // Overflow goes by value, not by digit count: sixteen digits ending in FFFFFFFF still fit.
    // Digits are taken from the left, so "1FFFFFFFFz" is too large at its ninth digit, before the
    // z is met. Nothing after the prefix counts as an empty string, but a lone plus is an invalid
    // digit.
    const std::vector<Case> cases = {
        {"0xA9B4", 0xA9B4},
        {"0XA9B4", 0xA9B4},
        {"A9B4", 0xA9B4},
        {"+A9B4", 0xA9B4},
        {"0x+a9b4", 0xA9B4},
        {"000000001", 1},
        {"0x00000000FFFFFFFF", 0xFFFFFFFF},
        {"0x", fail("invalid hex u32 \"0x\": cannot parse integer from empty string")},
        {"", fail("invalid hex u32 \"\": cannot parse integer from empty string")},
        {"0x0x1", fail("invalid hex u32 \"0x0x1\": invalid digit found in string")},
        {"-1", fail("invalid hex u32 \"-1\": invalid digit found in string")},
        {"+", fail("invalid hex u32 \"+\": invalid digit found in string")},
        {"0x+", fail("invalid hex u32 \"0x+\": invalid digit found in string")},
        {" 1", fail("invalid hex u32 \" 1\": invalid digit found in string")},
        {"1FFFFFFFF", fail("invalid hex u32 \"1FFFFFFFF\": number too large to fit in target type")},
        {"1FFFFFFFFz", fail("invalid hex u32 \"1FFFFFFFFz\": number too large to fit in target type")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.text);
        EXPECT_EQ(parse_hex_u32(test.text), test.result);
    }
}

TEST(ToolError, DebugFormQuotesEveryItem) {
    EXPECT_EQ(ToolError::validation("unsupported manifest version 3: this build supports 1 or 2").debug(),
              R"(Validation("unsupported manifest version 3: this build supports 1 or 2"))");
    // The input holds the single byte 0xFF, whereas the raw string expects the four characters of
    // its escape. Quotes inside an item gain a backslash, so the item's end stays recognisable.
    EXPECT_EQ(ToolError::dat_open("in\xFF.tma", "IO error: \"x\"").debug(),
              R"(DatOpen("in\xFF.tma", "IO error: \"x\""))");
    EXPECT_EQ(ToolError::tma_write("out/boot.tma", "a\tb").debug(), R"(TmaWrite("out/boot.tma", "a\tb"))");
}

TEST(CommandLine, HelpListsEveryOptionInOrderOnStandardOutput) {
    const auto result = run_pak_slice({"--help"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    const std::vector<std::string> in_order = {
        "--input TMA", "Existing TMA bundle to shard. Can be combined with `--eor-portal`",
        "--eor-portal DAT", "Canonical retail `client_portal.dat`. Read into the `eor/portal` namespace",
        "--eor-cell DAT", "Canonical retail `client_cell_1.dat`. Read into the `eor/cell` namespace",
        "--eor-local DAT", "Canonical retail `client_local_English.dat`. Read into the `eor/local` namespace",
        "--boot-landblock BOOT_LANDBLOCK=0xA9B4", "flows through `parse_hex_u32` once \u2014",
        "--manifest-version VERSION=2", "produces a \u2248" "2 KB top-level JSON",
        "--output DIR", "(v2 only) `manifest/<namespace>.bin` per-namespace catalogs",
        "--layout LAYOUT:{fixed,immutable}=fixed", "a cache in front of the directory never mixes two releases",
        "--channel NAME", "`channels/NAME/manifest.json` (layout `immutable` only)",
        "--full", "compare every shard file already there byte for byte",
        "-j,--jobs N", "default: the cores this process may run on", "-h,--help",
        "-V,--version", "PAK_SLICE_LOG"};
    std::size_t position = 0;
    for (const auto& text : in_order) {
        const auto found = result.out.find(text, position);
        ASSERT_NE(found, std::string::npos) << text << "\n" << result.out;
        position = found + text.size();
    }
}

TEST(CommandLine, VersionPrintsCommandNameAndVersion) {
    for (const char* flag : {"--version", "-V"}) {
        const auto result = run_pak_slice({flag});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, "tessmarrow-tools 0.1.0\n");
    }
}

TEST(CommandLine, RejectionsEndWithStatusTwoBeforeTheStartLine) {
    struct Case {
        std::vector<std::string> args;
        std::string in_report;
    };
    const std::vector<Case> cases = {
        {{}, "--output"},
        {{"--output", "o", "--output", "p"}, "--output"},
        {{"--output", ""}, "--output"},
        {{"--output="}, "--output"},
        {{"--output", "o", "--input", ""}, "--input"},
        {{"--output", "o", "--bogus", "1"}, "--bogus"},
        {{"--output", "o", "--manifest-version", "-1"}, ""},
        {{"--output", "o", "--manifest-version=4294967296"}, "4294967296"},
        {{"--output", "o", "--manifest-version", "two"}, "two"},
        {{"--output", "o", "--layout", "mutable"}, "--layout: mutable not in {fixed,immutable}"},
        {{"--output", "o", "--layout", "immutable", "--manifest-version=+1"},
         "--layout immutable needs schema 2: a schema 1 manifest.json lists every shard itself"},
        // A channel's name becomes a directory: only a plain name passes.
        {{"--output", "o", "--channel", "beta"}, "--channel needs --layout immutable"},
        {{"--output", "o", "--layout", "immutable", "--channel", "../beta"}, "\"../beta\" is not a channel's name"},
        {{"--output", "o", "--layout", "immutable", "--channel", "a/b"}, "is not a channel's name"},
        {{"--output", "o", "--layout", "immutable", "--channel", "Beta"}, "is not a channel's name"},
        {{"--output", "o", "--layout", "immutable", "--channel", std::string(65, 'b')}, "is not a channel's name"},
        {{"--output", "o", "--boot-landblock", "zz"},
         "--boot-landblock: invalid hex u32 \"zz\": invalid digit found in string"},
        {{"--output", "o", "--boot-landblock=1FFFFFFFF"},
         "invalid hex u32 \"1FFFFFFFF\": number too large to fit in target type"},
        {{"--output", "o", "--boot-landblock", "0x"}, "cannot parse integer from empty string"},
        {{"--output", "o", "--boot-landblock", "\xFF"}, "--boot-landblock"},
        // "--name=" is the empty value of every option; the argument after it
        // (here always another option) must never be taken instead.
        {{"--input=", "--output", "o"}, "--input"},
        {{"--eor-portal=", "--output", "o"}, "--eor-portal"},
        {{"--eor-cell=", "--output", "o"}, "--eor-cell"},
        {{"--eor-local=", "--output", "o"}, "--eor-local"},
        {{"--output=", "--input", "a.tma"}, "--output"},
        {{"--input=a.tma", "--output", "o", "--boot-landblock=", "--manifest-version=1"},
         "--boot-landblock: invalid hex u32 \"\": cannot parse integer from empty string"},
        {{"--input=a.tma", "--output=o", "--manifest-version=", "--boot-landblock=0x1"},
         "--manifest-version: \"\" is not a decimal number"},
        {{"--output", "o", "--jobs", "0"}, "--jobs"},
        {{"--output", "o", "-j", "257"}, "-j"},
        {{"--output", "o", "--jobs", "two"}, "--jobs"},
        {{"--jobs=", "--output", "o"}, "--jobs"},
    };
    TempDir directory;
    for (const auto& test : cases) {
        SCOPED_TRACE(::testing::PrintToString(test.args));
        const auto result = run_pak_slice(test.args, directory.path());
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find(test.in_report), std::string::npos) << result.err;
        EXPECT_NE(result.err.find("Usage: pak-slice"), std::string::npos) << result.err;
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
}

// 0, 3 and 4294967295 all fit in 32 bits, so the parser lets them through and the version check of
// the run itself refuses them, with status 1 instead of 2.
TEST(CommandLine, UnsupportedSchemaFailsAfterTheStartLineAndCreatesNothing) {
    TempDir directory;
    for (const char* version : {"0", "3", "4294967295"}) {
        const auto result = run_pak_slice({"--output", "out", "--manifest-version", version}, directory.path());
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, std::string("pak-slice: starting (manifest v") + version + ")...\n");
        EXPECT_EQ(result.err, std::string("Error: Validation(\"unsupported manifest version ") + version +
                                  ": this build supports 1 or 2\")\n");
    }
    EXPECT_FALSE(std::filesystem::exists(directory / "out"));
}

TEST(CommandLine, OptionsAcceptEqualsFormAndRawPathBytes) {
    // Landblock and version differ from their defaults, 0xA9B4 and 2, so an option that was
    // ignored would show.
    const char* argv[] = {"pak-slice", "--output=out\xFF", "--input", "a.tma", "--eor-cell=c.dat",
                          "--boot-landblock=0x+a9b5", "--manifest-version", "+1"};
    const auto parsed = parse_command_line(8, argv);
    // std::get would throw on the other alternative, so the test stops here instead.
    ASSERT_TRUE(std::holds_alternative<PakSliceOptions>(parsed));
    const auto& options = std::get<PakSliceOptions>(parsed);
    // Compared as native bytes, since 0xFF alone is not valid UTF-8 and must come through
    // unchanged.
    EXPECT_EQ(options.output.native(), "out\xFF");
    EXPECT_EQ(options.input, std::filesystem::path("a.tma"));
    EXPECT_EQ(options.eor_cell, std::filesystem::path("c.dat"));
    EXPECT_FALSE(options.eor_portal.has_value());
    EXPECT_EQ(options.boot_landblock, 0xA9B5u);
    EXPECT_EQ(options.manifest_version, 1u);

    const char* defaults[] = {"pak-slice", "--output", "o"};
    const auto plain = std::get<PakSliceOptions>(parse_command_line(3, defaults));
    EXPECT_EQ(plain.boot_landblock, 0xA9B4u);
    EXPECT_EQ(plain.manifest_version, 2u);
}

TEST(CommandLine, JobsDefaultToTheCoresTheProcessMayRunOn) {
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    // As `taskset -c` leaves it: the parser sees one core.
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const char* defaults[] = {"pak-slice", "--output", "o"};
    const auto narrowed = std::get<PakSliceOptions>(parse_command_line(3, defaults));
    ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
    EXPECT_EQ(narrowed.jobs, 1u);
    EXPECT_EQ(narrowed.reader_threads, 1u);
    const auto plain = std::get<PakSliceOptions>(parse_command_line(3, defaults));
    EXPECT_EQ(plain.jobs, static_cast<unsigned>(CPU_COUNT(&allowed)));

    for (const char* jobs : {"-j3", "--jobs=3"}) {
        const char* argv[] = {"pak-slice", "--output", "o", jobs};
        const auto options = std::get<PakSliceOptions>(parse_command_line(4, argv));
        EXPECT_EQ(options.jobs, 3u) << jobs;
        EXPECT_EQ(options.reader_threads, 3u) << jobs;
    }
}

}  // namespace
}  // namespace pak::tools
