// Rollback in a bucket: three signed releases published, the first served
// again as a newer release that a pinned client and an independent reader
// accept, and a rollback to a release whose objects are gone refused.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "killed_bake.hpp"
#include "s3_testing.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::slurp;
using Json = nlohmann::json;

std::string target(const std::string& bucket) { return fmt::format("s3://{}/release/", bucket); }

TEST(BucketRollback, ServesTheFirstOfThreePublishedReleasesAsANewerRelease) {
    S3Cluster::endpoint();
    const std::string bucket = fresh_bucket("rollback");
    make_bucket(bucket);
    tools::testing::TempDir directory;
    const fs::path out = directory / "out";
    const fs::path public_key = directory / "release.pub";
    const fs::path secret_key = directory / "release.key";
    ASSERT_EQ(std::system(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1", public_key.string(),
                                      secret_key.string()).c_str()),
              0);
    std::vector<std::string> ids;
    for (std::uint32_t variant = 0; variant < 3; ++variant) {
        const fs::path world = tools::testing::write_changing_world(directory / fmt::format("world{}.tma", variant), variant);
        ASSERT_EQ(tools::testing::run_pak_slice({"--input", world.string(), "--output", out.string(), "--layout",
                                                 "immutable", "--sign-key", secret_key.string()}).status,
                  0);
        const RunResult published = run_pak_cdn({"publish", out.string(), target(bucket)});
        ASSERT_EQ(published.status, 0) << published.err;
        const std::string boot = Json::parse(slurp(out / "manifest.json"))["boot_pack"]["url"];
        ids.push_back(boot.substr(std::string("releases/").size(), 32));
    }
    const fs::path third_root = directory / "third-root.json";
    fs::copy_file(out / "manifest.json", third_root);

    EXPECT_EQ(run_pak_cdn({"rollback", "--to", ids[0], target(bucket)}).status, 1);
    const RunResult rolled = run_pak_cdn({"rollback", "--to", ids[0].substr(0, 6), "--sign-key", secret_key.string(), target(bucket)});
    ASSERT_EQ(rolled.status, 0) << rolled.err;
    EXPECT_NE(rolled.out.find("; release 4 signed by key"), std::string::npos) << rolled.out;

    const RunResult verified = run_pak_cdn({"verify", "--trusted-key", public_key.string(), "--min-sequence", "3",
                                            "--links", "none", target(bucket)});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("release 4 signed by key"), std::string::npos) << verified.out;
    const RunResult independent = run_s3_check({"root-release", bucket, "release/"});
    EXPECT_EQ(independent.out, ids[0] + "\n") << independent.err;
    const RunResult listed = run_pak_cdn({"releases", "--json", target(bucket)});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(Json::parse(listed.out)["releases"][0]["action"], "rollback") << listed.out;

    // The third release's root served again is refused by a client that saw release 4.
    ASSERT_EQ(run_s3_check({"put", bucket, "release/manifest.json", third_root.string(), "application/json",
                            "public, max-age=60"}).status,
              0);
    const RunResult stale = run_pak_cdn({"verify", "--trusted-key", public_key.string(), "--min-sequence", "4", target(bucket)});
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("release 3 is older than the lowest sequence accepted, 4"), std::string::npos) << stale.err;

    // A rollback to a release whose objects are gone is refused and names them.
    ASSERT_EQ(run_s3_check({"delete-prefix", bucket, "release/releases/" + ids[1] + "/boot.tma"}).status, 0);
    const RunResult pruned = run_pak_cdn({"rollback", "--to", ids[1], "--sign-key", secret_key.string(), target(bucket)});
    EXPECT_EQ(pruned.status, 1);
    EXPECT_NE(pruned.err.find(fmt::format("release {} cannot be served again: 1 of its objects are gone (pruned): "
                                          "releases/{}/boot.tma",
                                          ids[1], ids[1])),
              std::string::npos)
        << pruned.err;
}

}  // namespace
}  // namespace pak::cdn
