// pak-cdn diff: what changed between two bakes and what shipping the new one costs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cdn_testing.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::text_bytes;
using tools::testing::TempDir;

// Two archive-only bakes that differ in a few entries; the second adds a file
// the boot pack always takes, so its boot pack differs too.
struct TwoBakes {
    TempDir directory;
    fs::path before = directory / "before";
    fs::path after = directory / "after";

    explicit TwoBakes(int before_schema = 2) {
        const std::vector<dat::testing::TmaFileSpec> old_files = {
            {"a", 1, text_bytes("one")}, {"a", 2, text_bytes("two")}, {"a", 3, text_bytes("three")},
            {"b", 1, text_bytes("shared")}};
        const std::vector<dat::testing::TmaFileSpec> new_files = {
            {"a", 1, text_bytes("one")},   {"a", 2, text_bytes("TWO!")},  {"a", 4, text_bytes("four")},
            {"b", 1, text_bytes("shared")}, {"c", 7, text_bytes("seven")}, {"eor/portal", 0x0E000002, text_bytes("boot")}};
        (void)dat::testing::write_tma(directory / "old.tma", old_files).value();
        (void)dat::testing::write_tma(directory / "new.tma", new_files).value();
        bake({"--input", (directory / "old.tma").string()}, before, before_schema);
        bake({"--input", (directory / "new.tma").string()}, after);
    }
};

TEST(Diff, CountsEntriesAndTheShardsAnUpdateCosts) {
    const TwoBakes bakes;
    const RunResult result = run_pak_cdn({"diff", bakes.before.string(), bakes.after.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.out,
              "a:0x00000004: added\n"
              "a:0x00000003: removed\n"
              "a:0x00000002: changed\n"
              "a: 1 added, 1 removed, 1 changed\n"
              "c:0x00000007: added\n"
              "c: 1 added, 0 removed, 0 changed\n"
              "eor/portal:0x0E000002: added\n"
              "eor/portal: 1 added, 0 removed, 0 changed\n"
              // TWO!, four, seven, boot; and two, three.
              "diff: 3 entries added, 1 removed, 1 changed; NEW needs 4 shards (17 bytes) that OLD lacks; "
              "2 shards of OLD (8 bytes) no longer referenced; boot pack changed\n");

    const RunResult json = run_pak_cdn({"diff", "--json", bakes.before.string(), bakes.after.string()});
    EXPECT_EQ(json.status, 0);
    const auto report = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << json.out;
    EXPECT_EQ(report["namespaces"], nlohmann::json::parse(R"({
        "a": {"added": ["0x00000004"], "removed": ["0x00000003"], "changed": ["0x00000002"]},
        "c": {"added": ["0x00000007"], "removed": [], "changed": []},
        "eor/portal": {"added": ["0x0E000002"], "removed": [], "changed": []}})"));
    EXPECT_EQ(report["shards_needed"], nlohmann::json::parse(R"({"count": 4, "bytes": 17})"));
    EXPECT_EQ(report["shards_unreferenced"], nlohmann::json::parse(R"({"count": 2, "bytes": 8})"));
    EXPECT_EQ(report["boot_pack_changed"], true);
}

TEST(Diff, ComparesEntriesAcrossSchemasAndSources) {
    // The same bundle as schema 1 on disk and schema 2 over HTTP: no entry
    // differs, but every shard file has another name.
    const TwoBakes bakes(1);
    bake({"--input", (bakes.directory / "old.tma").string()}, bakes.directory / "old-v2");
    const StoreServer server(bakes.directory / "old-v2");
    ASSERT_NE(server.url(), "");
    const RunResult result = run_pak_cdn({"diff", bakes.before.string(), server.url()});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out,
              "diff: 0 entries added, 0 removed, 0 changed; NEW needs 4 shards (17 bytes) that OLD lacks; "
              "4 shards of OLD (17 bytes) no longer referenced; boot pack unchanged\n");
}

}  // namespace
}  // namespace pak::cdn
