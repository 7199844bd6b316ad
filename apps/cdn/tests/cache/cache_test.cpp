// Releases read through a real cache (Varnish) while they switch: on a
// directory served by the test web server (a re-bake) and in a bucket of a
// real radosgw (a publish). With fixed names the cache hands out sets that
// mix two releases, which proves it caches; with the immutable layout no set
// mixes and a signed client is never refused.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "cache/cache_testing.hpp"
#include "s3/s3_testing.hpp"

namespace pak::cdn {
namespace {

using namespace testing;

const auto* const cluster_environment = ::testing::AddGlobalTestEnvironment(new S3ClusterEnvironment);

// The short max-age of every mutable name, in seconds.
constexpr int MAX_AGE = 3;

// A key pair made by minisign without a password, and what a client trusts with it.
struct SigningKey {
    fs::path secret_key;
    client::TrustOptions trust;

    explicit SigningKey(const fs::path& directory) : secret_key(directory / "release.key") {
        const fs::path public_key = directory / "release.pub";
        const std::string command = fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1", public_key.string(),
                                                secret_key.string());
        if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -G failed");
        trust.trusted_key = signing::load_public_key(public_key).value();
    }
};

// The layout flags a bake of `layout` is given ("fixed" is the default: no flag at all).
std::vector<std::string> layout_options(const std::string& layout) {
    if (layout == "fixed") return {};
    return {"--layout", layout};
}

void bake_signed(std::vector<std::string> inputs, const fs::path& out, const std::string& layout, const SigningKey& key) {
    inputs.insert(inputs.end(), {"--sign-key", key.secret_key.string()});
    const auto flags = layout_options(layout);
    inputs.insert(inputs.end(), flags.begin(), flags.end());
    bake(inputs, out);
}

struct SwitchFigures {
    ReadFigures unsigned_clients, signed_clients;
    bool last_sets_new = false;  // every client's last set was the new release, whole
};

// The schedule of every run: the cache filled with the old release's files at
// different moments over one max-age, then clients reading whole sets through
// it; half a max-age later the release switches at the origin, and the
// clients read on for two max-ages more. The figures count the sets begun
// once the switch began.
SwitchFigures read_through_a_switch(const std::string& origin_url, const std::string& cache_url,
                                    const client::TrustOptions& trust, const std::function<void()>& switch_release) {
    const std::vector<FileRead> old_set = release_set(origin_url, trust);
    fill_at_different_moments(cache_url, old_set, std::chrono::seconds(MAX_AGE));
    SetReaders readers(cache_url, 2, 2, trust);
    std::this_thread::sleep_for(std::chrono::milliseconds(MAX_AGE * 500));
    const Clock::time_point switched = Clock::now();
    switch_release();
    const std::vector<FileRead> new_set = release_set(origin_url, trust);
    std::this_thread::sleep_for(std::chrono::seconds(2 * MAX_AGE + 1));
    const std::vector<SetRead> reads = readers.stop();

    const ReleaseMarks marks(old_set, new_set);
    SwitchFigures figures{figures_of(reads, marks, false, switched), figures_of(reads, marks, true, switched),
                           true};
    for (const bool signed_client : {false, true}) {
        const auto last = std::find_if(reads.rbegin(), reads.rend(),
                                       [&](const SetRead& read) { return read.signed_client == signed_client; });
        figures.last_sets_new = figures.last_sets_new && last != reads.rend() && marks.whole_new(*last);
    }
    return figures;
}

struct CacheCase {
    std::string origin;  // "disk" or "bucket"
    std::string layout;  // "fixed" or "immutable"
};

void PrintTo(const CacheCase& run, std::ostream* out) { *out << run.origin << " origin, " << run.layout << " layout"; }

class ReadThroughACache : public ::testing::TestWithParam<CacheCase> {};

// A directory served by the test web server, re-baked in place.
SwitchFigures switch_on_disk(BakedWorld& baked, const SigningKey& key, const std::string& layout) {
    const fs::path served = baked.directory / "served";
    bake_signed(world_inputs(baked.world), served, layout, key);
    StoreServer origin(served, {"--max-age", std::to_string(MAX_AGE)});
    EXPECT_NE(origin.url(), "");
    Varnish cache(port_of(origin.url()), MAX_AGE);
    return read_through_a_switch(origin.url(), cache.url(), key.trust,
                                 [&] { bake_signed(baked.changed_inputs(), served, layout, key); });
}

RunResult publish_to(const fs::path& directory, const std::string& bucket) {
    return run_pak_cdn({"publish", "--mutable-max-age", std::to_string(MAX_AGE), directory.string(),
                        fmt::format("s3://{}/release/", bucket)});
}

// A bucket of radosgw that anyone may read, published into.
SwitchFigures switch_in_a_bucket(BakedWorld& baked, const SigningKey& key, const std::string& layout) {
    const S3Endpoint& endpoint = S3Cluster::endpoint();
    const std::string bucket = fresh_bucket("cache");
    make_bucket(bucket);
    EXPECT_EQ(run_s3_check({"make-public", bucket}).status, 0);
    const fs::path old_release = baked.directory / "old", new_release = baked.directory / "new";
    bake_signed(world_inputs(baked.world), old_release, layout, key);
    bake_signed(baked.changed_inputs(), new_release, layout, key);
    const RunResult first = publish_to(old_release, bucket);
    EXPECT_EQ(first.status, 0) << first.err;

    Varnish cache(port_of(endpoint.url), MAX_AGE);
    return read_through_a_switch(fmt::format("{}/{}/release/", endpoint.url, bucket),
                                 fmt::format("{}{}/release/", cache.url(), bucket), key.trust, [&] {
                                     const RunResult published = publish_to(new_release, bucket);
                                     EXPECT_EQ(published.status, 0) << published.err;
                                 });
}

TEST_P(ReadThroughACache, ASwitchMixesSetsOnlyWithFixedNames) {
    const CacheCase& run = GetParam();
    BakedWorld baked;
    const SigningKey key(baked.directory.path());
    const SwitchFigures figures =
        run.origin == "disk" ? switch_on_disk(baked, key, run.layout) : switch_in_a_bucket(baked, key, run.layout);
    const std::string name = fmt::format("{} origin, {} layout", run.origin, run.layout);
    std::printf("%s\n%s\n", describe(name + ", unsigned clients", figures.unsigned_clients).c_str(),
                describe(name + ", signed clients", figures.signed_clients).c_str());

    // The cache let the new root through in the end.
    EXPECT_TRUE(figures.last_sets_new);
    if (run.layout == "fixed") {
        // The cache really caches: it keeps names of two releases side by side.
        EXPECT_GT(figures.unsigned_clients.mixed, 0u);
        EXPECT_GT(figures.signed_clients.refused, 0u);
    } else {
        EXPECT_EQ(figures.unsigned_clients.mixed, 0u);
        EXPECT_EQ(figures.unsigned_clients.refused, 0u) << figures.unsigned_clients.first_refusal;
        EXPECT_EQ(figures.signed_clients.mixed, 0u);
        EXPECT_EQ(figures.signed_clients.refused, 0u) << figures.signed_clients.first_refusal;
    }
}

INSTANTIATE_TEST_SUITE_P(OriginsAndLayouts, ReadThroughACache,
                         ::testing::Values(CacheCase{"disk", "fixed"}, CacheCase{"disk", "immutable"},
                                           CacheCase{"bucket", "fixed"}, CacheCase{"bucket", "immutable"}),
                         [](const auto& info) { return info.param.origin + "_" + info.param.layout; });

// A publish into the bucket behind the cache, killed at moments spread over
// its run, switching between two releases: after each kill the bucket's root
// names only objects that are there, so every set read, through the cache or
// not, is one release whole.
TEST(ReadThroughACache, APublishKilledAnywhereLeavesOnlyWholeSets) {
    const S3Endpoint& endpoint = S3Cluster::endpoint();
    BakedWorld baked;
    const SigningKey key(baked.directory.path());
    const std::string bucket = fresh_bucket("killed");
    make_bucket(bucket);
    ASSERT_EQ(run_s3_check({"make-public", bucket}).status, 0);
    const fs::path old_release = baked.directory / "old", new_release = baked.directory / "new";
    bake_signed(world_inputs(baked.world), old_release, "immutable", key);
    bake_signed(baked.changed_inputs(), new_release, "immutable", key);
    const std::string origin_url = fmt::format("{}/{}/release/", endpoint.url, bucket);

    // Each publish sends its release directory again, as a new release's
    // publish does: the one the root does not name is taken out first.
    const auto publish_anew = [&](const fs::path& release) {
        const std::string boot_url = nlohmann::json::parse(tools::testing::slurp(release / "manifest.json"))["boot_pack"]["url"];
        const std::string directory = boot_url.substr(0, boot_url.rfind('/') + 1);
        EXPECT_EQ(run_s3_check({"delete-prefix", bucket, "release/" + directory}).status, 0);
        return std::vector<std::string>{"publish", "--mutable-max-age", std::to_string(MAX_AGE), release.string(),
                                        fmt::format("s3://{}/release/", bucket)};
    };
    // Whole publishes first: each release's set, and how long a switch takes.
    ASSERT_EQ(publish_to(new_release, bucket).status, 0);
    const std::vector<FileRead> new_set = release_set(origin_url, key.trust);
    const auto old_publish = publish_anew(old_release);
    const Clock::time_point switch_started = Clock::now();
    ASSERT_EQ(run_pak_cdn(old_publish).status, 0);
    const auto switch_time = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - switch_started);
    const std::vector<FileRead> old_set = release_set(origin_url, key.trust);
    const ReleaseMarks marks(old_set, new_set);

    Varnish cache(port_of(endpoint.url), MAX_AGE);
    const std::string cache_url = fmt::format("{}{}/release/", cache.url(), bucket);
    fill_at_different_moments(cache_url, old_set, std::chrono::seconds(MAX_AGE));
    SetReaders readers(cache_url, 2, 2, key.trust);
    bool serving_new = false;
    int kills_before_it = 0, kills_after_the_switch = 0;
    for (const double share : {0.1, 0.3, 0.5, 0.7, 0.9, 1.2}) {
        SCOPED_TRACE(share);
        Child publish(pak_cdn_binary(), publish_anew(serving_new ? old_release : new_release),
                      baked.directory / "publish.log");
        std::this_thread::sleep_for(switch_time * share);
        publish.kill_now();
        // The origin serves one release whole, whichever the kill left.
        SetRead direct;
        direct.files = release_set(origin_url, key.trust);
        const bool switched = marks.whole_new(direct) != serving_new;
        serving_new = marks.whole_new(direct);
        (switched ? kills_after_the_switch : kills_before_it) += 1;
        // Long enough for the cache to let a new root through.
        std::this_thread::sleep_for(std::chrono::seconds(MAX_AGE + 1));
    }
    const std::vector<SetRead> reads = readers.stop();
    std::printf("a switch publish took %lld ms; %d kills left the release as it was, %d after its switch\n",
                static_cast<long long>(switch_time.count()), kills_before_it, kills_after_the_switch);
    for (const bool signed_client : {false, true}) {
        const ReadFigures figures = figures_of(reads, marks, signed_client, Clock::time_point{});
        std::printf("%s\n", describe(fmt::format("killed publishes, {} clients", signed_client ? "signed" : "unsigned"),
                                     figures).c_str());
        EXPECT_GT(figures.sets, 0u);
        EXPECT_EQ(figures.mixed, 0u);
        EXPECT_EQ(figures.refused, 0u) << figures.first_refusal;
    }
}

}  // namespace
}  // namespace pak::cdn
