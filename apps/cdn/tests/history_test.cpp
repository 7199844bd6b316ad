// A store's history as its tools meet it: three releases baked in the
// immutable layout, listed by `releases` on disk and over HTTP, then pruned
// to the last two.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "history_testing.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::slurp;
using Json = nlohmann::ordered_json;

Json releases_json(const std::string& source) {
    const RunResult listed = run_pak_cdn({"releases", "--json", source});
    if (listed.status != 0) throw std::runtime_error(listed.err);
    return Json::parse(listed.out)["releases"];
}

TEST(StoreHistory, EachBakeThatSwitchesTheRootAddsOneEntry) {
    ThreeReleases releases;
    std::set<std::string> names;
    for (const auto& file : fs::directory_iterator(releases.store / "history")) names.insert(file.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"00000000000000000001.json", "00000000000000000002.json",
                                            "00000000000000000003.json"}));
    const Json last = Json::parse(slurp(releases.store / "history" / "00000000000000000003.json"));
    EXPECT_EQ(last["release"], releases.ids[2]);
    EXPECT_EQ(last["action"], "bake");
    EXPECT_EQ(last["channel"], "");
    EXPECT_TRUE(last["sequence"].is_null());
    // Baking the same inputs again, in full, switches to the same release: no entry.
    std::vector<std::string> same = inputs_with_terrain(releases.baked, "cell2", TERRAINS[2]);
    same.insert(same.end(), {"--layout", "immutable", "--full"});
    bake(same, releases.store);
    EXPECT_FALSE(fs::exists(releases.store / "history" / "00000000000000000004.json"));
    // Going back to the first release's inputs is a new entry naming it again.
    std::vector<std::string> first = inputs_with_terrain(releases.baked, "cell0", TERRAINS[0]);
    first.insert(first.end(), {"--layout", "immutable"});
    bake(first, releases.store);
    const Json back = Json::parse(slurp(releases.store / "history" / "00000000000000000004.json"));
    EXPECT_EQ(back["release"], releases.ids[0]);
    EXPECT_EQ(back["counter"], 4);
}

TEST(StoreHistory, ReleasesListsThemNewestFirstOnDiskAndOverHttp) {
    ThreeReleases releases;
    StoreServer server(releases.store);
    for (const std::string& source : {releases.store.string(), server.url()}) {
        SCOPED_TRACE(source);
        const Json listed = releases_json(source);
        ASSERT_EQ(listed.size(), 3u);
        for (std::size_t index = 0; index < 3; ++index) {
            const Json& line = listed[index];
            EXPECT_EQ(line["counter"], 3 - index);
            EXPECT_EQ(line["release"], releases.ids[2 - index]);
            EXPECT_EQ(line["current"], index == 0);
            EXPECT_EQ(line["pruned"], false);
        }
        // One entry changed between releases: its new bytes are all a client fetches.
        EXPECT_EQ(listed[0]["changes"], Json({{"added", 0}, {"removed", 0}, {"changed", 1},
                                              {"fetch_bytes", TERRAINS[2].size()}}));
        EXPECT_EQ(listed[0]["previous"], 2);
        EXPECT_EQ(listed[2]["previous"], nullptr);
        EXPECT_EQ(listed[2]["changes"]["removed"], 0);
        // Sizes: the second release's entries differ from the first's by the terrain's length only.
        const std::int64_t first = listed[2]["bytes"], second = listed[1]["bytes"];
        EXPECT_EQ(second - first, std::int64_t(TERRAINS[1].size()) - std::int64_t(TERRAINS[0].size()));
        EXPECT_EQ(listed[0]["entries"], listed[2]["entries"]);
    }
    const RunResult text = run_pak_cdn({"releases", releases.store.string()});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(fmt::format("#3 ")), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(fmt::format("{} bake", releases.ids[2])), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(fmt::format("0 added, 0 removed, 1 changed since #2, {} bytes to fetch (current)\n",
                                        TERRAINS[2].size())),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("releases: 3 in the history\n"), std::string::npos) << text.out;
}

TEST(StoreHistory, PruneKeepsExactlyWhatTheLastReleasesNeed) {
    ThreeReleases releases;
    const std::string first_shard = shard_path(tools::testing::text_bytes(TERRAINS[0]));
    const std::string second_shard = shard_path(tools::testing::text_bytes(TERRAINS[1]));
    ASSERT_TRUE(fs::exists(releases.store / first_shard));
    ASSERT_TRUE(fs::exists(releases.store / second_shard));
    const std::set<std::string> before = store_files(releases.store);

    const RunResult dry = run_pak_cdn({"prune", "--dry-run", "--keep-releases", "2", releases.store.string()});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(store_files(releases.store), before);
    // What goes, release by release: the oldest one's files say why.
    EXPECT_NE(dry.out.find(fmt::format("releases/{}/boot.tma: file of a release older than the last ones its history keeps\n",
                                       releases.ids[0])),
              std::string::npos)
        << dry.out;

    const RunResult pruned = run_pak_cdn({"prune", "--keep-releases", "2", releases.store.string()});
    ASSERT_EQ(pruned.status, 0) << pruned.out << pruned.err;
    // Gone: the oldest release directory and the one shard only it used; nothing else.
    std::set<std::string> gone;
    const std::set<std::string> after = store_files(releases.store);
    for (const std::string& path : before) {
        if (!after.contains(path)) gone.insert(path);
    }
    std::set<std::string> expected = {first_shard};
    for (const std::string& path : before) {
        if (path.starts_with("releases/" + releases.ids[0])) expected.insert(path);
    }
    EXPECT_EQ(gone, expected) << pruned.out;
    std::string as_dry = pruned.out;
    as_dry.replace(as_dry.find("prune: removed"), 14, "prune: would remove");
    EXPECT_EQ(dry.out, as_dry);
    // The second release stays whole: a client reading through its catalogs finds every shard.
    EXPECT_TRUE(fs::exists(releases.store / second_shard));
    const Json listed = releases_json(releases.store.string());
    EXPECT_EQ(listed[2]["pruned"], true);
    EXPECT_EQ(listed[2]["changes"], nullptr);
    EXPECT_EQ(listed[1]["pruned"], false);
    EXPECT_EQ(listed[1]["changes"], nullptr);  // its predecessor is gone
    EXPECT_EQ(listed[0]["changes"]["changed"], 1);

    // Keeping one: the second release goes as well, and a young grace keeps it.
    const RunResult young = run_pak_cdn({"prune", "--keep-releases", "1", "--keep-younger-than", "1d", releases.store.string()});
    ASSERT_EQ(young.status, 0) << young.err;
    EXPECT_TRUE(fs::exists(releases.store / second_shard));
    const RunResult one = run_pak_cdn({"prune", "--keep-releases", "1", releases.store.string()});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_FALSE(fs::exists(releases.store / second_shard));
    EXPECT_FALSE(fs::exists(releases.store / "releases" / releases.ids[1]));
    EXPECT_TRUE(fs::exists(releases.store / "releases" / releases.ids[2]));
    const RunResult verified = run_pak_cdn({"verify", releases.store.string()});
    EXPECT_EQ(verified.status, 0) << verified.out;
}

}  // namespace
}  // namespace pak::cdn
