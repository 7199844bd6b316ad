// A bucket's history: three releases published from one directory are
// listed by `releases` with their sizes, and `prune --keep-releases 2`
// keeps exactly what the two newest need.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "history_testing.hpp"
#include "s3_testing.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using Json = nlohmann::json;

std::string history_target(const std::string& bucket) { return fmt::format("s3://{}/history/", bucket); }

std::set<std::string> bucket_keys(const std::string& bucket) {
    const RunResult result = run_s3_check({"keys", bucket, "history/"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::set<std::string> keys;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) keys.insert(line);
    return keys;
}

TEST(BucketHistory, PublishesListsAndPrunesToTheLastReleases) {
    S3Cluster::endpoint();
    const std::string bucket = fresh_bucket("history");
    make_bucket(bucket);
    ThreeReleases releases([&](const fs::path& store) {
        const RunResult published = run_pak_cdn({"publish", store.string(), history_target(bucket)});
        ASSERT_EQ(published.status, 0) << published.out << published.err;
    });
    // Publishing again switches nothing and adds nothing.
    ASSERT_EQ(run_pak_cdn({"publish", releases.store.string(), history_target(bucket)}).status, 0);

    const RunResult listed = run_pak_cdn({"releases", "--json", history_target(bucket)});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Json lines = Json::parse(listed.out)["releases"];
    // Each release: the bake copied from the directory, then its publish.
    ASSERT_EQ(lines.size(), 6u) << listed.out;
    const Json on_disk = Json::parse(run_pak_cdn({"releases", "--json", releases.store.string()}).out)["releases"];
    for (std::size_t index = 0; index < 6; ++index) {
        SCOPED_TRACE(index);
        const Json& line = lines[index];
        EXPECT_EQ(line["counter"], 6 - index);
        EXPECT_EQ(line["action"], index % 2 == 0 ? "publish" : "bake");
        EXPECT_EQ(line["release"], releases.ids[2 - index / 2]);
        // The sizes a publish records are the release's, as the bake gave them.
        EXPECT_EQ(line["entries"], on_disk[index / 2]["entries"]);
        EXPECT_EQ(line["bytes"], on_disk[index / 2]["bytes"]);
        EXPECT_EQ(line["current"], index == 0);
    }
    EXPECT_EQ(lines[0]["changes"]["changed"], 0);  // the bake before it named the same release
    EXPECT_EQ(lines[1]["changes"]["changed"], 1);

    const std::string first_shard = shard_path(tools::testing::text_bytes(TERRAINS[0]));
    const std::string second_shard = shard_path(tools::testing::text_bytes(TERRAINS[1]));
    const std::set<std::string> before = bucket_keys(bucket);
    ASSERT_TRUE(before.contains(first_shard));
    // Young objects stay, whatever the history says.
    ASSERT_EQ(run_pak_cdn({"prune", "--keep-releases", "2", history_target(bucket)}).status, 0);
    EXPECT_EQ(bucket_keys(bucket), before);

    std::this_thread::sleep_for(std::chrono::seconds(2));
    const RunResult dry = run_pak_cdn({"prune", "--dry-run", "--keep-releases", "2", "--keep-younger-than", "1s", history_target(bucket)});
    ASSERT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find(fmt::format("releases/{}/boot.tma: object of a release older than the last ones its history keeps\n",
                                       releases.ids[0])),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(bucket_keys(bucket), before);
    const RunResult pruned = run_pak_cdn({"prune", "--keep-releases", "2", "--keep-younger-than", "1s", history_target(bucket)});
    ASSERT_EQ(pruned.status, 0) << pruned.out << pruned.err;
    std::set<std::string> gone;
    const std::set<std::string> after = bucket_keys(bucket);
    for (const std::string& key : before) {
        if (!after.contains(key)) gone.insert(key);
    }
    std::set<std::string> expected = {first_shard};
    for (const std::string& key : before) {
        if (key.starts_with("releases/" + releases.ids[0] + "/")) expected.insert(key);
    }
    EXPECT_EQ(gone, expected) << pruned.out;
    EXPECT_TRUE(after.contains(second_shard));
    const Json relisted = Json::parse(run_pak_cdn({"releases", "--json", history_target(bucket)}).out)["releases"];
    EXPECT_EQ(relisted[4]["pruned"], true);
    EXPECT_EQ(relisted[3]["pruned"], false);
    EXPECT_EQ(run_pak_cdn({"verify", history_target(bucket)}).status, 0);
}

}  // namespace
}  // namespace pak::cdn
