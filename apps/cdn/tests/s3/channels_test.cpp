// Channels in a bucket: a channel's root published beside the default one
// over the same shards and release directories, and promoted from one
// channel to another by one upload.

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

// A signed store of the immutable layout whose default channel serves the
// first world and whose beta channel the second, in the bucket.
struct BucketWithBeta {
    std::string bucket = fresh_bucket("channels");
    tools::testing::TempDir directory;
    fs::path out = directory / "out";
    fs::path public_key = directory / "release.pub";
    fs::path secret_key = directory / "release.key";
    std::vector<std::string> ids;

    std::string release_of(const std::string& root) const {
        const std::string boot = Json::parse(slurp(out / root))["boot_pack"]["url"];
        return boot.substr(std::string("releases/").size(), 32);
    }

    // Bakes world `variant` into the directory; the release it names.
    std::string bake(std::uint32_t variant) const {
        const fs::path world = tools::testing::write_changing_world(directory / fmt::format("world{}.tma", variant), variant);
        const RunResult baked = tools::testing::run_pak_slice({"--input", world.string(), "--output", out.string(),
                                                               "--layout", "immutable", "--sign-key", secret_key.string()});
        if (baked.status != 0) throw std::runtime_error(baked.err);
        return release_of("manifest.json");
    }

    RunResult verify(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"verify", "--trusted-key", public_key.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(target(bucket));
        return run_pak_cdn(args);
    }

    // The first release published to the default channel, the second to beta.
    void publish_both() {
        S3Cluster::endpoint();
        make_bucket(bucket);
        if (std::system(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1", public_key.string(),
                                    secret_key.string()).c_str()) != 0) {
            throw std::runtime_error("minisign -G failed");
        }
        ids.push_back(bake(0));
        expect_success(run_pak_cdn({"publish", out.string(), target(bucket)}));
        // The directory's next release goes to its beta channel; its default root moves on too.
        ids.push_back(bake(1));
        expect_success(run_pak_cdn({"promote", "--from", "default", "--to", "beta", "--sign-key", secret_key.string(),
                                    out.string()}));
        expect_success(run_pak_cdn({"publish", "--channel", "beta", out.string(), target(bucket)}));
    }

    static void expect_success(const RunResult& run) {
        if (run.status != 0) throw std::runtime_error(run.err);
    }
};

TEST(BucketChannels, PublishesABetaRootBesideTheDefaultOne) {
    BucketWithBeta store;
    store.publish_both();
    const RunResult verified = store.verify({"--channel", "beta", "--min-sequence", "3"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("release 3 signed by key"), std::string::npos) << verified.out;
    EXPECT_EQ(run_s3_check({"headers", store.bucket, "release/channels/beta/manifest.json"}).out,
              "application/json|public, max-age=60\n");
    // The default root, its fixed-name copies and links still serve the first release.
    const RunResult served_default = store.verify({});
    EXPECT_EQ(served_default.status, 0) << served_default.out << served_default.err;
    EXPECT_NE(served_default.out.find("release 1 signed by key"), std::string::npos) << served_default.out;
    EXPECT_EQ(run_s3_check({"root-release", store.bucket, "release/"}).out, store.ids[0] + "\n");

    const RunResult listed = run_pak_cdn({"releases", "--json", "--channel", "beta", target(store.bucket)});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Json newest = Json::parse(listed.out)["releases"][0];
    EXPECT_EQ(newest["action"], "publish") << listed.out;
    EXPECT_EQ(newest["release"], store.ids[1]) << listed.out;

    // A channel with no root in the directory sends nothing.
    const RunResult absent = run_pak_cdn({"publish", "--channel", "gamma", store.out.string(), target(store.bucket)});
    EXPECT_EQ(absent.status, 1);
    EXPECT_NE(absent.err.find("channels/gamma/manifest.json"), std::string::npos) << absent.err;
}

TEST(BucketChannels, PromotesBetaToTheDefaultChannelAsANewerRelease) {
    BucketWithBeta store;
    store.publish_both();
    const std::string bucket_store = target(store.bucket);

    const RunResult unsigned_promote = run_pak_cdn({"promote", "--from", "beta", "--to", "default", bucket_store});
    EXPECT_EQ(unsigned_promote.status, 1);
    EXPECT_NE(unsigned_promote.err.find("is a signed store: promote needs its secret key"), std::string::npos)
        << unsigned_promote.err;
    const RunResult promoted = run_pak_cdn({"promote", "--from", "beta", "--to", "default", "--sign-key",
                                            store.secret_key.string(), bucket_store});
    ASSERT_EQ(promoted.status, 0) << promoted.err;
    EXPECT_EQ(promoted.out.substr(0, promoted.out.find(';')),
              fmt::format("promote: channel default (manifest.json) serves release {} of channel beta, in place of {}",
                          store.ids[1], store.ids[0]));

    // A client pinned at beta's sequence takes the new default root; an independent reader agrees.
    const RunResult verified = store.verify({"--min-sequence", "3", "--links", "none"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("release 4 signed by key"), std::string::npos) << verified.out;
    EXPECT_EQ(run_s3_check({"root-release", store.bucket, "release/"}).out, store.ids[1] + "\n");
    EXPECT_EQ(store.verify({"--channel", "beta", "--min-sequence", "3"}).status, 0);
    const RunResult listed = run_pak_cdn({"releases", "--json", "--channel", "default", bucket_store});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Json newest = Json::parse(listed.out)["releases"][0];
    EXPECT_EQ(newest["action"], "promote") << listed.out;
    EXPECT_EQ(newest["sequence"], 4) << listed.out;

    // Beta's release with its shards gone is refused before anything is sent.
    ASSERT_EQ(run_s3_check({"delete-prefix", store.bucket, "release/shards/"}).status, 0);
    const RunResult pruned = run_pak_cdn({"promote", "--from", "beta", "--to", "live", "--sign-key",
                                          store.secret_key.string(), bucket_store});
    EXPECT_EQ(pruned.status, 1);
    EXPECT_NE(pruned.err.find(fmt::format("release {} cannot be served again: ", store.ids[1])), std::string::npos)
        << pruned.err;
    EXPECT_NE(run_s3_check({"headers", store.bucket, "release/channels/live/manifest.json"}).status, 0);
}

}  // namespace
}  // namespace pak::cdn
