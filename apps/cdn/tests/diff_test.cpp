// pak-cdn diff: what changed between two bakes and what shipping the new one costs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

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

    // What shipping NEW over OLD uploads: the shards of TWO!, four, seven and
    // boot, the boot pack and manifest, and the catalogs of the namespaces
    // whose entries changed.
    std::set<std::string> upload() const {
        return {shard_path(text_bytes("TWO!")),  shard_path(text_bytes("four")), shard_path(text_bytes("seven")),
                shard_path(text_bytes("boot")),  "boot.tma",                      "manifest.json",
                "manifest/a.bin",                "manifest/c.bin",                "manifest/eor-portal.bin"};
    }

    std::uint64_t upload_bytes() const {
        std::uint64_t bytes = 0;
        for (const auto& path : upload()) bytes += fs::file_size(after / path);
        return bytes;
    }
};

// The paths of a file list of the JSON report, each checked to have the
// size of the file in `store`.
std::set<std::string> paths_of(const nlohmann::json& list, const fs::path& store) {
    std::set<std::string> paths;
    std::uint64_t bytes = 0;
    for (const auto& file : list["files"]) {
        const std::string path = file["path"];
        paths.insert(path);
        EXPECT_EQ(file["size"], fs::file_size(store / path)) << path;
        bytes += file["size"].get<std::uint64_t>();
    }
    EXPECT_EQ(list["count"], paths.size());
    EXPECT_EQ(list["bytes"], bytes);
    return paths;
}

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
              "2 shards of OLD (8 bytes) no longer referenced; boot pack changed; " +
                  fmt::format("upload 9 files ({} bytes)\n", bakes.upload_bytes()));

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
    EXPECT_EQ(paths_of(report["upload"], bakes.after), bakes.upload());
    EXPECT_EQ(paths_of(report["no_longer_needed"], bakes.before),
              (std::set<std::string>{shard_path(text_bytes("two")), shard_path(text_bytes("three"))}));
}

TEST(Diff, ExitCodeSaysWhetherAnythingButTheManifestDiffers) {
    const TwoBakes bakes;
    const RunResult differs = run_pak_cdn({"diff", "--exit-code", bakes.before.string(), bakes.after.string()});
    EXPECT_EQ(differs.status, 1) << differs.err;
    EXPECT_EQ(differs.err, "");
    EXPECT_TRUE(differs.out.ends_with("boot pack changed; " +
                                      fmt::format("upload 9 files ({} bytes)\n", bakes.upload_bytes())))
        << differs.out;

    // The same input baked again: only manifest.json's time stamp differs.
    const fs::path again = bakes.directory / "again";
    bake({"--input", (bakes.directory / "new.tma").string()}, again);
    const RunResult same = run_pak_cdn({"diff", "--exit-code", "--json", again.string(), bakes.after.string()});
    EXPECT_EQ(same.status, 0) << same.out << same.err;
    const auto report = nlohmann::json::parse(same.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << same.out;
    EXPECT_EQ(report["namespaces"], nlohmann::json::object());
    EXPECT_EQ(report["no_longer_needed"]["count"], 0);
    EXPECT_LE(report["upload"]["count"], 1);  // manifest.json, unless both bakes fell in one second

    const RunResult plain = run_pak_cdn({"diff", bakes.before.string(), bakes.after.string()});
    EXPECT_EQ(plain.status, 0);
}

TEST(Diff, AFirstReleaseIsComparedWithAnEmptyOrMissingDirectory) {
    const TwoBakes bakes;
    fs::create_directories(bakes.directory / "empty");
    std::set<std::string> everything;
    for (const auto& entry : fs::recursive_directory_iterator(bakes.after)) {
        const std::string path = fs::relative(entry.path(), bakes.after).string();
        // The convention links are no files to upload; a host that follows
        // them serves them. The re-bake state is the bake's own, not the release's.
        if (entry.is_regular_file() && !entry.is_symlink() && path != ".pak-slice-state") everything.insert(path);
    }
    for (const fs::path& old : {bakes.directory / "missing", bakes.directory / "empty"}) {
        SCOPED_TRACE(old.string());
        const RunResult json = run_pak_cdn({"diff", "--json", "--exit-code", old.string(), bakes.after.string()});
        EXPECT_EQ(json.status, 1) << json.err;
        const auto report = nlohmann::json::parse(json.out, nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << json.out;
        EXPECT_EQ(report["namespaces"]["a"]["added"], nlohmann::json::parse(R"(["0x00000001", "0x00000002", "0x00000004"])"));
        EXPECT_EQ(report["shards_unreferenced"]["count"], 0);
        EXPECT_EQ(report["boot_pack_changed"], true);
        EXPECT_EQ(paths_of(report["upload"], bakes.after), everything);
        EXPECT_EQ(report["no_longer_needed"]["files"], nlohmann::json::array());
        EXPECT_FALSE(fs::exists(bakes.directory / "missing"));
    }
    // NEW must be a release.
    const RunResult reversed = run_pak_cdn({"diff", bakes.after.string(), (bakes.directory / "empty").string()});
    EXPECT_EQ(reversed.status, 1);
    EXPECT_TRUE(reversed.err.starts_with("Error: "));
}

// The four shards, manifest.json and the two catalogs: a schema 1 store has
// no catalog, and the boot pack holds the same entries.
std::uint64_t upload_size(const fs::path& store) {
    std::uint64_t bytes = 17 + fs::file_size(store / "manifest.json");
    for (const auto& catalog : fs::directory_iterator(store / "manifest")) bytes += fs::file_size(catalog.path());
    return bytes;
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
              "4 shards of OLD (17 bytes) no longer referenced; boot pack unchanged; " +
                  fmt::format("upload {} files ({} bytes)\n", 7, upload_size(bakes.directory / "old-v2")));
}

}  // namespace
}  // namespace pak::cdn
