// pak-cdn publish, verify, get, diff and prune against a real radosgw, with
// boto3 checking what arrived.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "s3_testing.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::text_bytes;

// The variable itself is never read. Its initialiser registers the environment before main starts,
// so that the environment is in place by the time the tests run. GoogleTest takes ownership of the
// pointer and deletes it, so nothing here may.
const auto* const cluster_environment = ::testing::AddGlobalTestEnvironment(new S3ClusterEnvironment);

// The release/ prefix is part of the target given to pak-cdn, while the boto3 helper takes bucket
// and prefix as separate arguments. Change it here and the "release/" literals in the run_s3_check
// calls must change with it.
std::string target(const std::string& bucket) { return fmt::format("s3://{}/release/", bucket); }

// Options go between the subcommand and the two positional arguments. The result is returned
// unjudged, so that the failure tests can use this helper too.
RunResult publish(const fs::path& directory, const std::string& bucket, std::vector<std::string> options = {}) {
    std::vector<std::string> args = {"publish"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {directory.string(), target(bucket)});
    return run_pak_cdn(args);
}

// The options are taken by value because --json is appended to them. A failed run is recorded but
// does not stop the test, and output that is not JSON gives a discarded value rather than an
// exception from the parse.
nlohmann::json publish_json(const fs::path& directory, const std::string& bucket, std::vector<std::string> options = {}) {
    options.push_back("--json");
    const RunResult result = publish(directory, bucket, options);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return nlohmann::json::parse(result.out, nullptr, false);
}

// Callers judge the status themselves, since several tests expect a bucket that does not verify.
RunResult verify_bucket(const std::string& bucket, const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"verify"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(target(bucket));
    return run_pak_cdn(args);
}

// Lists what the bucket holds through boto3 rather than through the tool under test. Keys come
// back relative to release/, one per line, so they compare directly with paths inside a store
// directory. An empty set can also mean that the listing failed, which is why the status is
// checked here.
std::set<std::string> keys_of(const std::string& bucket) {
    const RunResult result = run_s3_check({"keys", bucket, "release/"});
    EXPECT_EQ(result.status, 0) << result.err;
    std::set<std::string> keys;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) keys.insert(line);
    return keys;
}

fs::path bake_changed(BakedWorld& baked, const std::string& name) {
    const fs::path out = baked.directory / name;
    fs::remove_all(out);
    bake(baked.changed_inputs(), out);
    return out;
}

TEST(Publish, AFirstPublishArrivesWholeWithItsHeadersAndVerifies) {
    S3Cluster::endpoint();
    BakedWorld baked;
    // Each schema gets a bucket of its own, so the second pass cannot find shards or links left by
    // the first.
    for (const int schema : {2, 1}) {
        SCOPED_TRACE(schema);
        const std::string bucket = fresh_bucket("first");
        make_bucket(bucket);
        const fs::path store = baked.store(schema);
        // 30 differs from the default of 60, so the comparison below, which is told to expect 30,
        // shows that the option really reaches the stored headers.
        const RunResult published = publish(store, bucket, {"--mutable-max-age", "30"});
        ASSERT_EQ(published.status, 0) << published.out << published.err;
        EXPECT_EQ(published.err, "");

        const RunResult verified = verify_bucket(bucket);
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        // boto3 reads every file of the directory back, links as their shards' bytes.
        const RunResult compared = run_s3_check({"compare", store.string(), bucket, "release/", "30"});
        EXPECT_EQ(compared.status, 0) << compared.out << compared.err;

        // Looks a record up by archive and id through the bucket. The output must be the record's
        // bare bytes, without a newline added.
        const RunResult got = run_pak_cdn({"get", target(bucket), "eor/cell", "0xA9B4FFFF"});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, "landblock terrain");
        const RunResult diffed = run_pak_cdn({"diff", store.string(), target(bucket)});
        EXPECT_EQ(diffed.status, 0) << diffed.err;
        EXPECT_TRUE(diffed.out.starts_with("diff: 0 entries added, 0 removed, 0 changed;")) << diffed.out;
        // A bucket as OLD is read, not taken for an empty directory.
        const RunResult reversed = run_pak_cdn({"diff", target(bucket), store.string()});
        EXPECT_EQ(reversed.status, 0) << reversed.err;
        EXPECT_TRUE(reversed.out.starts_with("diff: 0 entries added, 0 removed, 0 changed;")) << reversed.out;
    }
}

TEST(Publish, ARepublishSendsNothingAndAReBakeSendsOnlyWhatChanged) {
    S3Cluster::endpoint();
    BakedWorld baked;
    const std::string bucket = fresh_bucket("again");
    make_bucket(bucket);
    const fs::path first = baked.store(2);
    const auto initial = publish_json(first, bucket);
    // Shards are counted by distinct content, links by entry: two entries with equal bytes share
    // one shard, yet each has its own link.
    EXPECT_EQ(initial["shards"]["uploaded"], baked.distinct_shards());
    EXPECT_EQ(initial["links"]["copied"], baked.world.entries.size());

    const auto again = publish_json(first, bucket);
    EXPECT_EQ(again["shards"]["uploaded"], 0);
    EXPECT_EQ(again["links"]["copied"], 0);
    EXPECT_EQ(again["files"]["uploaded"], 0);
    // The tally has no key at all for a method that was not used, so absence is tested rather than
    // a zero. Link copies are PUTs as well, as the sum of five further down shows, so this also
    // rules out links being copied again.
    EXPECT_FALSE(again["requests"].contains("PUT")) << again.dump();
    EXPECT_FALSE(again["requests"].contains("POST")) << again.dump();

    const fs::path changed = bake_changed(baked, "changed");
    const auto update = publish_json(changed, bucket);
    EXPECT_EQ(update["shards"]["uploaded"], 1);
    EXPECT_EQ(update["shards"]["bytes"], std::string("landblock terrain, raised by a metre").size());
    EXPECT_EQ(update["links"]["copied"], 1);
    // Array equality depends on order, so this also pins manifest.json as the last file. Whoever
    // reads the new manifest must find what it refers to already there.
    EXPECT_EQ(update["files"]["paths"],
              nlohmann::json::array({"boot.tma", "manifest/eor-cell.bin", "manifest.json"}));
    // One shard upload, one link copy, three files: nothing else is written.
    EXPECT_EQ(update["requests"]["PUT"], 5) << update.dump();
    EXPECT_EQ(verify_bucket(bucket).status, 0);
    const RunResult compared = run_s3_check({"compare", changed.string(), bucket, "release/", "60"});
    EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
}

// Stops a publish after a chosen number of requests by putting a stalling proxy in front of the
// server, then checks the bucket as a client would find it and publishes again. It does so for an
// empty bucket and for one that already holds the older release.
TEST(Publish, AKillAtAnyMomentLeavesARelease_AndARerunCompletes) {
    const S3Endpoint& endpoint = S3Cluster::endpoint();
    BakedWorld baked;
    const fs::path old_store = baked.store(2);
    const fs::path new_store = bake_changed(baked, "changed");
    // How many requests a whole first publish and a whole update take.
    for (const bool first_publish : {true, false}) {
        SCOPED_TRACE(first_publish ? "first publish" : "update");
        const std::string probe = fresh_bucket("probe");
        make_bucket(probe);
        if (!first_publish) publish_json(old_store, probe);
        // An uninterrupted run on a bucket in the same starting state gives the number of requests
        // to spread the kills over.
        const auto whole = publish_json(new_store, probe);
        int total = 0;
        for (const auto& [method, count] : whole["requests"].items()) total += count.get<int>();
        ASSERT_GT(total, 4);

        // Takes about four or five evenly spaced moments. With 22 requests the step is 22 / 4 = 5
        // and the kills come after 1, 6, 11, 16 and 21. The count stays below the total, so the
        // run still has work left when it stalls.
        for (int kill_after = 1; kill_after < total; kill_after += std::max(1, total / 4)) {
            SCOPED_TRACE(kill_after);
            const std::string bucket = fresh_bucket("kill");
            make_bucket(bucket);
            if (!first_publish) publish_json(old_store, bucket);
            Proxy proxy(endpoint.url, {"--stall-after", std::to_string(kill_after)});
            ASSERT_NE(proxy.url(), "");
            // Only this run goes through the proxy. Preparing the bucket, checking it and the
            // rerun talk to the server directly, so they neither stall nor use up the count.
            Child run(pak_cdn_binary(), {"publish", "--endpoint", proxy.url(), new_store.string(), target(bucket)},
                      baked.directory / "killed.out");
            // The kill must wait for the stall, otherwise it would land at a moment set by timing
            // instead of by the request count.
            ASSERT_TRUE(proxy.wait_for_stall(60000));
            // 128 + 9 = 137 is the usual status of a process ended by SIGKILL. A run that had
            // finished or failed by itself would give another one.
            EXPECT_EQ(run.kill_now(), 128 + SIGKILL);

            // Whatever manifest the bucket has, all it refers to is there; the
            // only things that may already be new are the changed link and
            // boot.tma, which keep their names (a client checks them against
            // the manifest and catalog it holds).
            const RunResult verified = verify_bucket(bucket);
            // This branch is for a first publish that had not yet written its manifest. An update
            // starts from a bucket that has one, so a missing manifest there is not excused.
            if (first_publish && !keys_of(bucket).contains("manifest.json")) {
                EXPECT_EQ(verified.status, 1);
                EXPECT_NE(verified.err.find("manifest.json: missing"), std::string::npos) << verified.err;
            } else if (verified.status != 0) {
                std::istringstream lines(verified.out);
                for (std::string line; std::getline(lines, line);) {
                    // The line starting with verify: names no object, so it is skipped. Each other
                    // line must be about one of the two objects that an update overwrites in
                    // place.
                    if (line.starts_with("verify:")) continue;
                    EXPECT_TRUE(line.starts_with("shards/eor-cell/0xA9B4FFFF.bin:") || line.starts_with("boot.tma:"))
                        << line;
                }
            }
            // A client that checks boot.tma against its manifest never takes
            // the catalogs of one release with the manifest of the other.
            const RunResult served = run_s3_check({"served", bucket, "release/", old_store.string(), new_store.string()});
            EXPECT_EQ(served.status, 0) << served.err;
            EXPECT_NE(served.out, "mixed\n");

            // Runs on the half-written bucket as the kill left it, without cleaning up first.
            const RunResult rerun = publish(new_store, bucket);
            EXPECT_EQ(rerun.status, 0) << rerun.err;
            EXPECT_EQ(verify_bucket(bucket).status, 0);
        }
    }
}

TEST(Publish, FailuresEndWithOneErrorLineAndTheManifestUntouched) {
    const S3Endpoint& endpoint = S3Cluster::endpoint();
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const std::string bucket = fresh_bucket("faults");
    make_bucket(bucket);

    auto run_with = [&](const std::vector<std::string>& options, const std::string& secret, const std::string& to) {
        std::vector<std::string> args = {"publish"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {store.string(), to});
        return tools::testing::run_binary(pak_cdn_binary(), args, fs::current_path(),
                                          [&] { setenv("AWS_SECRET_ACCESS_KEY", secret.c_str(), 1); });
    };
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::string secret;
        std::string to;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"wrong secret", {}, "not-the-secret", target(bucket),
         fmt::format("Error: {}manifest.json: HTTP 403 SignatureDoesNotMatch\n", target(bucket))},
        {"missing bucket", {}, endpoint.secret_key, "s3://no-such-bucket/release/",
         "Error: s3://no-such-bucket/release/manifest.json: HTTP 404 NoSuchBucket: there is no bucket no-such-bucket\n"},
        {"nobody listening", {"--endpoint", "http://127.0.0.1:9", "--retries", "4"}, endpoint.secret_key, target(bucket), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult result = run_with(c.options, c.secret, c.to);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        if (!c.error.empty()) {
            EXPECT_EQ(result.err, c.error);
        } else {
            EXPECT_TRUE(result.err.starts_with("Error: ")) << result.err;
            EXPECT_NE(result.err.find("after 5 tries"), std::string::npos) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        }
        EXPECT_EQ(result.err.find(endpoint.secret_key), std::string::npos);
        EXPECT_TRUE(keys_of(bucket).empty());
    }

    // A server that answers 503 to the first requests is tried again until it answers.
    const Proxy refusing(endpoint.url, {"--fail-first", "3"});
    const RunResult retried = run_pak_cdn({"publish", "--endpoint", refusing.url(), store.string(), target(bucket)});
    EXPECT_EQ(retried.status, 0) << retried.err;
    EXPECT_EQ(verify_bucket(bucket).status, 0);

    // Refusals that outlast the tries end the run before manifest.json.
    const std::string other = fresh_bucket("refused");
    make_bucket(other);
    const Proxy down(endpoint.url, {"--fail-first", "1000000"});
    const RunResult refused = run_pak_cdn({"publish", "--endpoint", down.url(), "--retries", "4", store.string(), target(other)});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, fmt::format("Error: {}manifest.json: HTTP 503 SlowDown\n", target(other)));
    EXPECT_TRUE(keys_of(other).empty());

    // Bytes that do not match their shard's name, or a shard that is a link
    // out of the directory, are never sent, and manifest.json never goes.
    const std::string terrain = shard_path(TERRAIN);
    write_bytes(baked.directory / "outside.bin", "landblock terrain");
    const std::vector<std::pair<std::function<void(const fs::path&)>, std::string>> damages = {
        {[&](const fs::path& copy) { write_bytes(copy / terrain, "landblock terrair"); },
         "its bytes do not match its name and size; not sent"},
        {[&](const fs::path& copy) {
             fs::remove(copy / terrain);
             fs::create_symlink(baked.directory / "outside.bin", copy / terrain);
         },
         "refused: a link on the way leads out of the directory"},
    };
    for (const auto& [damage, reason] : damages) {
        SCOPED_TRACE(reason);
        const fs::path copy = baked.store(2, "damaged");
        damage(copy);
        const std::string damaged_bucket = fresh_bucket("damaged");
        make_bucket(damaged_bucket);
        const RunResult result = publish(copy, damaged_bucket);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, fmt::format("Error: uploading {}: {}; manifest.json not touched\n", terrain, reason));
        EXPECT_FALSE(keys_of(damaged_bucket).contains("manifest.json"));
        EXPECT_FALSE(keys_of(damaged_bucket).contains(terrain));
    }
}

TEST(Publish, LinksSkipDryRunJsonAndWrongHeaders) {
    S3Cluster::endpoint();
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const std::string bucket = fresh_bucket("modes");
    make_bucket(bucket);

    const RunResult dry = publish(store, bucket, {"--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.err;
    const std::uint64_t boot = fs::file_size(store / "boot.tma");
    const std::uint64_t manifest = fs::file_size(store / "manifest.json");
    std::uint64_t catalogs = 0;
    // The catalogs are added up from the directory, so the expected byte count follows the baked
    // data.
    for (const auto& entry : fs::directory_iterator(store / "manifest")) catalogs += entry.file_size();
    // The six files are boot.tma, four catalogs and manifest.json. Uploaded objects are shards
    // plus those six, and links are counted apart because they are copied: 10 distinct shards
    // would give 16 objects. The request count at the end shows how little a dry run asks of the
    // server, however many objects it lists.
    EXPECT_EQ(dry.out, fmt::format("shards: {} to upload ({} bytes), 0 already there\n"
                                   "links: {} to copy, 0 already there\n"
                                   "files: 6 to upload ({} bytes) [boot.tma, manifest/eor-cell.bin, manifest/eor-local.bin, "
                                   "manifest/eor-portal.bin, manifest/tessmarrow-core.bin, manifest.json], "
                                   "0 already there\n"
                                   "publish --dry-run: {} objects would be uploaded ({} bytes), {} would be copied, 2 requests\n",
                                   baked.distinct_shards(), baked.distinct_shard_bytes(), baked.world.entries.size(),
                                   catalogs + boot + manifest, baked.distinct_shards() + 6,
                                   baked.distinct_shard_bytes() + catalogs + boot + manifest, baked.world.entries.size()));
    EXPECT_TRUE(keys_of(bucket).empty());

    const auto skipped = publish_json(store, bucket, {"--links", "skip"});
    // With links skipped the report holds a plain string here instead of the object with counts.
    EXPECT_EQ(skipped["links"], "skipped");
    EXPECT_EQ(skipped["dry_run"], false);
    // Link names are a record id after a slash, as in shards/eor-cell/0xA9B4FFFF.bin, so "/0x" in
    // a key marks a link.
    for (const std::string& key : keys_of(bucket)) EXPECT_FALSE(key.find("/0x") != std::string::npos) << key;
    EXPECT_EQ(verify_bucket(bucket).status, 1);  // a client of the bucket misses the links

    // A file with the right bytes but wrong headers is put right without sending its bytes again.
    const RunResult put = run_s3_check({"put", bucket, "release/boot.tma", (store / "boot.tma").string(),
                                        "text/plain", "no-cache"});
    ASSERT_EQ(put.status, 0) << put.err;
    const auto fixed = publish_json(store, bucket);
    // The run before left the links out, so this one has all of them to copy, while the shards it
    // copies from are already there.
    EXPECT_EQ(fixed["links"]["copied"], baked.world.entries.size());
    EXPECT_EQ(fixed["files"]["uploaded"], 0);
    // Counted apart from uploads, since only the headers change.
    EXPECT_EQ(fixed["files"]["headers_fixed"], 1);
    const RunResult headers = run_s3_check({"headers", bucket, "release/boot.tma"});
    // Content type and cache lifetime, joined by a bar. 60 is the default that applies when
    // --mutable-max-age is not given.
    EXPECT_EQ(headers.out, "application/octet-stream|public, max-age=60\n");
    EXPECT_EQ(verify_bucket(bucket).status, 0);
}

// The README's recipe for a bucket on the test cluster, run as a new user would.
TEST(Publish, TheReadmeSaysWhatTheTestServerPrintsAndHowToMakeABucket) {
    const S3Endpoint& endpoint = S3Cluster::endpoint();
    const std::string readme = tools::testing::slurp(fs::path(PAK_S3_TEST_SERVER).parent_path().parent_path() / "README.md");
    const auto block = readme.find("```sh\nbash scripts/s3-test-server.sh start /tmp/pak-s3\n");
    ASSERT_NE(block, std::string::npos);
    const auto first = readme.find("\ncurl ", block);
    const auto last = readme.find("\npak-cdn publish ", block);
    ASSERT_LT(first, last);
    // What start prints, as the README describes it.
    EXPECT_NE(readme.find("(`http://127.0.0.1:PORT pak-test-access pak-test-secret-...`)"), std::string::npos);
    EXPECT_TRUE(endpoint.url.starts_with("http://127.0.0.1:")) << endpoint.url;
    EXPECT_EQ(endpoint.access_key, "pak-test-access");
    EXPECT_TRUE(endpoint.secret_key.starts_with("pak-test-secret-"));

    const std::string bucket = fresh_bucket("readme");
    std::string recipe = readme.substr(first + 1, last - first);
    const auto named = recipe.find("/assets\"");
    ASSERT_NE(named, std::string::npos) << recipe;
    recipe.replace(named, 7, "/" + bucket);
    const RunResult made = tools::testing::run_binary("/bin/bash", {"-ec", recipe});
    ASSERT_EQ(made.status, 0) << recipe << made.out << made.err;
    BakedWorld baked;
    const RunResult published = publish(baked.store(2), bucket);
    EXPECT_EQ(published.status, 0) << published.err;
}

TEST(Prune, ABucketKeepsYoungObjectsAndAllTheReleaseNeeds) {
    S3Cluster::endpoint();
    BakedWorld baked;
    const std::string bucket = fresh_bucket("prune");
    make_bucket(bucket);
    publish_json(baked.store(2), bucket);
    const fs::path changed = bake_changed(baked, "changed");
    // The update writes the changed link over the old one under the same name but stores the new
    // bytes as a new shard. The old terrain shard stays behind with nothing pointing to it, which
    // gives prune something to find.
    publish_json(changed, bucket);
    const std::string old_terrain = shard_path(TERRAIN);
    ASSERT_TRUE(keys_of(bucket).contains(old_terrain));
    // An object under a link's name that no catalog lists goes as a link.
    const std::string stray_link = "shards/eor-cell/0x7FFFFFFF.bin";
    // The content is that of boot.tma, because prune is expected to judge the object by its name
    // and the catalogs, not by its bytes.
    const RunResult put = run_s3_check({"put", bucket, "release/" + stray_link, (changed / "boot.tma").string(),
                                        "application/octet-stream", "no-cache"});
    ASSERT_EQ(put.status, 0) << put.err;

    // Everything is younger than the default week.
    const RunResult young = run_pak_cdn({"prune", target(bucket)});
    EXPECT_EQ(young.status, 0) << young.err;
    EXPECT_TRUE(keys_of(bucket).contains(old_terrain));

    // An age of 0s takes away the protection of young objects, so only what the release refers to
    // decides here.
    const RunResult dry = run_pak_cdn({"prune", "--dry-run", "--keep-younger-than", "0s", target(bucket)});
    EXPECT_EQ(dry.status, 0) << dry.err;
    // In the listing's order, which is the keys' byte order.
    const std::map<std::string, std::string> reasons = {{old_terrain, "shard nothing references"},
                                                        {stray_link, "convention link no catalog lists"}};
    std::string listed;
    for (const auto& [key, reason] : reasons) listed += fmt::format("{}: {}\n", key, reason);
    EXPECT_EQ(dry.out, listed + "prune: would remove 2 objects\n");
    EXPECT_TRUE(keys_of(bucket).contains(old_terrain));

    const RunResult pruned = run_pak_cdn({"prune", "--json", "--keep-younger-than", "0s", target(bucket)});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    const auto report = nlohmann::json::parse(pruned.out, nullptr, false);
    // The same two objects that the dry run announced, and no others.
    EXPECT_EQ(report["removed"].size(), 2u) << pruned.out;
    EXPECT_FALSE(keys_of(bucket).contains(old_terrain));
    EXPECT_FALSE(keys_of(bucket).contains(stray_link));
    // Shows that nothing the current release needs was removed along with them.
    EXPECT_EQ(verify_bucket(bucket).status, 0);
}

}  // namespace
}  // namespace pak::cdn

namespace pak::cdn {
namespace {

using namespace testing;

// The immutable layout in a bucket: the release directory first and cached
// for a year, the fixed names copied from it server-side, the root last; a
// signed client reads it; prune removes the release directory no recent root names.
TEST(Publish, TheImmutableLayoutArrivesWithItsHeadersAndPrunesOldReleaseDirectories) {
    S3Cluster::endpoint();
    BakedWorld baked;
    const fs::path public_key = baked.directory / "release.pub", secret_key = baked.directory / "release.key";
    ASSERT_EQ(std::system(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1", public_key.string(),
                                      secret_key.string()).c_str()), 0);
    const auto bake_immutable = [&](std::vector<std::string> inputs, const std::string& name) {
        const fs::path out = baked.directory / name;
        inputs.insert(inputs.end(), {"--layout", "immutable", "--sign-key", secret_key.string()});
        bake(inputs, out);
        return out;
    };
    const std::string bucket = fresh_bucket("immutable");
    make_bucket(bucket);
    const fs::path first = bake_immutable(world_inputs(baked.world), "first");
    const auto published = publish_json(first, bucket);
    // Only the release directory's files and the root carry bytes; the fixed names are copies.
    std::uint64_t release_bytes = fs::file_size(first / "manifest.json");
    for (const auto& entry : fs::recursive_directory_iterator(first / "releases")) {
        if (entry.is_regular_file()) release_bytes += entry.file_size();
    }
    EXPECT_EQ(published["files"]["bytes"], release_bytes) << published.dump();
    const auto& sent = published["files"]["paths"];
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "manifest.json");
    EXPECT_TRUE(std::is_partitioned(sent.begin(), sent.end(), [](const nlohmann::json& path) {
        return path.get<std::string>().starts_with("releases/");
    })) << sent.dump();
    EXPECT_NE(std::find(sent.begin(), sent.end(), "boot.tma"), sent.end());
    const RunResult compared = run_s3_check({"compare", first.string(), bucket, "release/", "60"});
    EXPECT_EQ(compared.status, 0) << compared.out << compared.err;
    const RunResult verified = verify_bucket(bucket, {"--trusted-key", public_key.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(verified.out.find("; immutable layout; release 1 signed by key"), std::string::npos) << verified.out;
    EXPECT_EQ(publish_json(first, bucket)["files"]["uploaded"], 0);

    // A new release directory sends only bytes the bucket lacks: its unchanged
    // catalogs are server-side copies of the first release's.
    const fs::path second = bake_immutable(baked.changed_inputs(), "second");
    std::set<std::string> first_digests;
    for (const auto& entry : fs::recursive_directory_iterator(first / "releases")) {
        if (entry.is_regular_file()) first_digests.insert(manifest::sha256_hex(text_bytes(tools::testing::slurp(entry.path()))));
    }
    std::uint64_t new_bytes = fs::file_size(second / "manifest.json");
    for (const auto& entry : fs::recursive_directory_iterator(second / "releases")) {
        if (entry.is_regular_file() && !first_digests.contains(manifest::sha256_hex(text_bytes(tools::testing::slurp(entry.path()))))) {
            new_bytes += entry.file_size();
        }
    }
    // A dry run counts the same bytes: the copies it would make send none.
    EXPECT_EQ(publish_json(second, bucket, {"--dry-run"})["files"]["bytes"], new_bytes);
    EXPECT_EQ(publish_json(second, bucket)["files"]["bytes"], new_bytes);
    const auto directory_of = [](const fs::path& store) {
        const std::string boot = nlohmann::json::parse(tools::testing::slurp(store / "manifest.json"))["boot_pack"]["url"];
        return boot.substr(0, boot.rfind('/') + 1);
    };
    // Both releases are younger than a day: a root naming the first may still be held.
    const RunResult kept = run_pak_cdn({"prune", "--keep-younger-than", "1d", target(bucket)});
    EXPECT_EQ(kept.status, 0) << kept.out << kept.err;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const RunResult pruned = run_pak_cdn({"prune", "--keep-younger-than", "1s", target(bucket)});
    EXPECT_EQ(pruned.status, 0) << pruned.out << pruned.err;
    const std::set<std::string> keys = keys_of(bucket);
    for (const std::string& key : keys) {
        EXPECT_FALSE(key.starts_with(directory_of(first))) << key;
    }
    for (const std::string key : {"boot.tma", "manifest/eor-cell.bin", "manifest.json"}) EXPECT_TRUE(keys.contains(key)) << key;
    EXPECT_TRUE(keys.contains(directory_of(second) + "boot.tma"));
    const RunResult after = verify_bucket(bucket, {"--trusted-key", public_key.string()});
    EXPECT_EQ(after.status, 0) << after.out << after.err;
}

}  // namespace
}  // namespace pak::cdn
