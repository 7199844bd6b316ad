// pak-cdn against an S3 server that misbehaves as real ones can: failing,
// answering an error inside a 200, forgetting what it acknowledged, listing
// without end, dripping bytes, refusing one request in five. Every byte the
// server sends is outside input; every failure must end as a failure.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

#include "cdn_testing.hpp"
#include "client/s3_source.hpp"
#include "dat_testing/builders.hpp"
#include "dat_testing/limited_child.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::slurp;
using tools::testing::text_bytes;

constexpr const char* BUCKET = "s3://bkt/r/";

// faulty_s3.py with its options, logging every request's name ("PUT
// bkt/r/manifest.json") and raw path.
class FaultyS3 {
public:
    FaultyS3(const fs::path& scratch, std::vector<std::string> options)
        : log_(scratch / fmt::format("requests-{}.log", counter()++)),
          server_(PAK_CDN_FAULTY_S3, with_log(std::move(options), log_)) {}

    const std::string endpoint() const { return server_.origin(); }

    // pak-cdn SUBCOMMAND --endpoint URL ARGS..., with credentials the server takes.
    RunResult run(const std::string& subcommand, const std::vector<std::string>& args) const {
        std::vector<std::string> all = {subcommand, "--endpoint", endpoint()};
        all.insert(all.end(), args.begin(), args.end());
        return tools::testing::run_binary(pak_cdn_binary(), all, fs::current_path(), [] {
            setenv("AWS_ACCESS_KEY_ID", "test-key", 1);
            setenv("AWS_SECRET_ACCESS_KEY", "test-secret", 1);
            setenv("AWS_REGION", "us-east-1", 1);
        });
    }

    // The names of the requests so far, in the order they came.
    std::vector<std::string> requests() const { return column(0); }
    std::vector<std::string> raw_paths() const { return column(1); }

    std::size_t count(const std::string& name) const {
        const auto names = requests();
        return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
    }

    // Whether a request of this name comes after the first one named `first`.
    bool any_after(const std::string& first, const std::string& stem) const {
        const auto names = requests();
        const auto at = std::find(names.begin(), names.end(), first);
        return at != names.end() && std::any_of(at + 1, names.end(), [&](const std::string& n) { return n.starts_with(stem); });
    }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }

    static std::vector<std::string> with_log(std::vector<std::string> options, const fs::path& log) {
        options.insert(options.end(), {"--log", log.string()});
        return options;
    }

    std::vector<std::string> column(std::size_t index) const {
        std::vector<std::string> values;
        std::istringstream lines(slurp(log_));
        for (std::string line; std::getline(lines, line);) {
            const auto tab = line.find('\t');
            values.push_back(index == 0 ? line.substr(0, tab) : line.substr(tab + 1));
        }
        return values;
    }

    fs::path log_;
    ScriptServer server_;
};

std::vector<std::string> load(const fs::path& store) { return {"--load", store.string(), "bkt/r"}; }

std::vector<std::string> join(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// A generated world of about 700 shards and as many links: a few
// thousandths of a retail store, more requests than any run of failures.
fs::path bake_generated_world(const fs::path& directory) {
    const fs::path world = directory / "generated-world";
    const RunResult made =
        tools::testing::run_binary(PAK_WORLD_DEFAULT_BIN, {"--scale", "0.0001", "--output", world.string()});
    if (made.status != 0) throw std::runtime_error("pak-world failed: " + made.err);
    const fs::path out = directory / "generated";
    bake({"--input", (world / "core.tma").string(), "--eor-portal", (world / "client_portal.dat").string(), "--eor-cell",
          (world / "client_cell_1.dat").string(), "--eor-local", (world / "client_local_English.dat").string()},
         out);
    return out;
}

// A store signed with a fresh minisign key that has no password.
void sign(const fs::path& store, const fs::path& directory) {
    const fs::path key = directory / "release.key";
    if (!fs::exists(key)) {
        const std::string command =
            fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1", (directory / "release.pub").string(), key.string());
        if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -G failed");
    }
    const RunResult signed_store = run_pak_cdn({"sign", "--key", key.string(), store.string()});
    if (signed_store.status != 0) throw std::runtime_error("sign failed: " + signed_store.err);
}

// The test world with its terrain changed: a new shard, catalog and boot pack.
fs::path bake_changed(BakedWorld& baked) {
    const fs::path cell = baked.directory / "changed-cell.dat";
    const std::vector<dat::testing::DatFileSpec> files = {
        {0xA9B4FFFE, tools::testing::landblock_info(0xA9B4FFFE, {0x01000001}), {}},
        {0xA9B4FFFF, text_bytes("landblock terrain, raised by a metre"), {}},
        {0xA9B40100, text_bytes("an interior cell"), {}},
    };
    (void)dat::testing::write_dat(cell, {.block_size = 64, .master_map_id = 22}, files).value();
    const fs::path out = baked.directory / "changed";
    bake({"--input", baked.world.archive, "--eor-portal", baked.world.portal, "--eor-cell", cell.string(),
          "--eor-local", baked.world.local},
         out);
    return out;
}

TEST(S3Faults, AFailedRequestEndsTheRunWithOneErrorAndNothingIsSentAfterIt) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    sign(store, baked.directory.path());
    const std::string terrain = shard_path(TERRAIN);
    struct Case {
        std::string failing;  // the request refused
        std::string status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"PUT bkt/r/manifest.json", "500", "uploading manifest.json: HTTP 500 InternalError; manifest.json not touched"},
        {"PUT bkt/r/boot.tma", "503", "uploading boot.tma: HTTP 503 SlowDown; manifest.json not touched"},
        {"PUT bkt/r/" + terrain, "500", fmt::format("uploading {}: HTTP 500 InternalError; manifest.json not touched", terrain)},
        {"PUT bkt/r/release.json", "500", "uploading release.json: HTTP 500 InternalError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        const FaultyS3 server(baked.directory.path(), {"--fail", "^" + c.failing + "$", c.status});
        ASSERT_NE(server.endpoint(), "");
        const RunResult result = server.run("publish", {"--retries", "2", store.string(), BUCKET});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: " + c.error + "\n");
        // Tried once and twice again, as --retries asks, then nothing more is sent.
        EXPECT_EQ(server.count(c.failing), 3u);
        EXPECT_FALSE(server.any_after(c.failing, "PUT bkt/r/manifest.json") && c.failing != "PUT bkt/r/manifest.json");
        EXPECT_FALSE(server.any_after(c.failing, "PUT bkt/r/release.json.minisig"));
        EXPECT_FALSE(server.any_after(c.failing, "COPY "));
    }
}

TEST(S3Faults, AnErrorDocumentInsideA200IsAFailure) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    {
        // A copy that failed after its 200 was sent: no manifest.json refers to the links.
        const FaultyS3 server(baked.directory.path(), {"--error-in-ok", "^COPY bkt/r/shards/eor-cell/0xA9B4FFFF"});
        const RunResult result = server.run("publish", {"--jobs", "1", store.string(), BUCKET});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, fmt::format("Error: copying {} to shards/eor-cell/0xA9B4FFFF.bin: HTTP 200 InternalError; "
                                          "manifest.json not touched\n",
                                          shard_path(TERRAIN)));
        EXPECT_EQ(server.count("PUT bkt/r/manifest.json"), 0u);
    }
    {
        // An upload answered so.
        const FaultyS3 server(baked.directory.path(), {"--error-in-ok", "^PUT bkt/r/boot.tma$"});
        const RunResult result = server.run("publish", {store.string(), BUCKET});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, "Error: uploading boot.tma: HTTP 200 InternalError; manifest.json not touched\n");
        EXPECT_EQ(server.count("PUT bkt/r/manifest.json"), 0u);
    }
    {
        // A multi-object delete refused as a whole is not "removed 1 object".
        const fs::path stray = baked.directory / "stray.bin";
        write_bytes(stray, "a shard nothing references");
        const FaultyS3 server(baked.directory.path(),
                              join(load(store), {"--put", "bkt/r/shards/00/00000000000000000000000000000000.bin",
                                                 stray.string(), "--error-in-ok", "^DELETE "}));
        const RunResult result = server.run("prune", {"--keep-younger-than", "0s", BUCKET});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: removing from s3://bkt/r/: HTTP 200 InternalError\n");
    }
}

TEST(S3Faults, AListingWithoutEndOrWithMillionsOfKeysStopsWithOneLineAndBoundedMemory) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    struct Case {
        std::string list;  // faulty_s3.py's --list
        std::string subcommand;
        std::string error;
    };
    const std::string objects = "listing s3://bkt/r/: more than 4000000 objects, more than a store holds";
    const std::string key_bytes = "listing s3://bkt/r/: more than 268435456 bytes of keys, more than a store holds";
    const std::string empty = "listing s3://bkt/r/: 100 pages in a row without a key";
    const std::vector<Case> cases = {
        {"flood:10000000", "prune", "nothing removed: " + objects},
        {"flood:10000000:1000", "publish", key_bytes},
        {"empty-forever", "prune", "nothing removed: " + empty},
        {"empty-forever", "publish", empty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list + " " + c.subcommand);
        const FaultyS3 server(baked.directory.path(), join(load(store), {"--list", c.list}));
        std::vector<std::string> args = {"--dry-run"};
        if (c.subcommand == "publish") args.push_back(store.string());
        args.push_back(BUCKET);
        const RunResult result = server.run(c.subcommand, args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: " + c.error + "\n");
        // Four million keys kept in about 250 MiB, where a key took a kilobyte.
        if (dat::testing::RESIDENT_MEMORY_IS_THE_PROGRAMS) {
            EXPECT_LT(result.peak_resident_kib, 400 * 1024) << "peak " << result.peak_resident_kib << " KiB";
        }
        ::testing::Test::RecordProperty(c.list + " " + c.subcommand + " peak KiB", std::to_string(result.peak_resident_kib));
    }
}

TEST(S3Faults, TimeoutAndRetriesReachS3) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    // manifest.json at four bytes a second: a transfer of over a minute.
    const FaultyS3 server(baked.directory.path(), join(load(store), {"--drip", "^GET bkt/r/manifest.json$"}));
    const RunResult result = server.run("verify", {"--timeout", "2", "--retries", "1", BUCKET});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.starts_with("Error: manifest.json: transfer failed: Operation timed out after "))
        << result.err;
    EXPECT_NE(result.err.find(" (after 2 tries)"), std::string::npos) << result.err;
    EXPECT_EQ(server.count("GET bkt/r/manifest.json"), 2u);
}

TEST(S3Faults, AnUnsignedPublishOverASignedBucketRemovesTheStaleReleaseFiles) {
    BakedWorld baked;
    const fs::path signed_store = baked.store(2, "signed");
    sign(signed_store, baked.directory.path());
    const fs::path unsigned_store = bake_changed(baked);
    const FaultyS3 server(baked.directory.path(), {});
    ASSERT_EQ(server.run("publish", {signed_store.string(), BUCKET}).status, 0);

    const RunResult dry = server.run("publish", {"--dry-run", unsigned_store.string(), BUCKET});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("\nrelease files: 2 to remove, for the bake is unsigned [release.json, release.json.minisig]\n"),
              std::string::npos)
        << dry.out;
    EXPECT_EQ(server.count("DELETE bkt/r/release.json bkt/r/release.json.minisig"), 0u);

    const RunResult published = server.run("publish", {unsigned_store.string(), BUCKET});
    EXPECT_EQ(published.status, 0) << published.err;
    EXPECT_NE(published.out.find("\nrelease files: 2 removed, for the bake is unsigned [release.json, release.json.minisig]\n"),
              std::string::npos)
        << published.out;
    // Once the new root is up, as a bake does on disk.
    EXPECT_TRUE(server.any_after("PUT bkt/r/manifest.json", "DELETE bkt/r/release.json bkt/r/release.json.minisig"));
    const RunResult verified = server.run("verify", {BUCKET});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

TEST(S3Faults, RepairSendsDamagedShardsAgain) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const std::string terrain = shard_path(TERRAIN);
    const fs::path damaged = baked.directory / "damaged.bin";
    write_bytes(damaged, "landblock terrair");  // the shard's size, other bytes
    const FaultyS3 server(baked.directory.path(), join(load(store), {"--put", "bkt/r/" + terrain, damaged.string()}));

    const RunResult named = server.run("verify", {BUCKET});
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.out.find(terrain + ": content hashes to "), std::string::npos) << named.out;
    // A plain publish trusts an object of the right name and size, as a re-bake does.
    const RunResult trusting = server.run("publish", {"--json", store.string(), BUCKET});
    EXPECT_EQ(nlohmann::json::parse(trusting.out, nullptr, false)["shards"]["uploaded"], 0) << trusting.out;

    const RunResult repaired = server.run("publish", {"--repair", "--json", store.string(), BUCKET});
    EXPECT_EQ(repaired.status, 0) << repaired.err;
    const auto report = nlohmann::json::parse(repaired.out, nullptr, false);
    EXPECT_EQ(report["shards"]["uploaded"], 1) << repaired.out;
    EXPECT_EQ(report["links"]["copied"], 1) << repaired.out;  // the terrain's link held the damaged bytes too
    EXPECT_EQ(server.count("PUT bkt/r/" + terrain), 1u);
    const RunResult verified = server.run("verify", {BUCKET});
    EXPECT_EQ(verified.status, 0) << verified.out;
}

// The first convention link of a store (by path) and the shard it names, as keys under the prefix.
std::pair<std::string, std::string> first_link(const fs::path& store) {
    std::vector<fs::path> links;
    for (const auto& entry : fs::recursive_directory_iterator(store / "shards")) {
        if (entry.is_symlink()) links.push_back(entry.path());
    }
    if (links.empty()) throw std::runtime_error("the store has no convention link");
    const fs::path link = *std::min_element(links.begin(), links.end());
    const fs::path shard = (link.parent_path() / fs::read_symlink(link)).lexically_normal();
    return {link.lexically_relative(store).string(), shard.lexically_relative(store).string()};
}

// A link is copied once its shard is stored, beside the uploads still on
// their way: a shard held back is copied only once it arrived (the server
// answers a copy of an object it lacks 404), and one refused is never copied.
TEST(S3Faults, ALinkIsCopiedOnceItsShardIsStoredBesideTheUploadsStillOnTheirWay) {
    BakedWorld baked;
    const fs::path store = bake_generated_world(baked.directory.path());
    const auto [link, shard] = first_link(store);
    {
        const FaultyS3 server(baked.directory.path(), {"--hold", "^PUT bkt/r/" + shard + "$", "1"});
        const RunResult result = server.run("publish", {"--jobs", "4", store.string(), BUCKET});
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(server.count("COPY bkt/r/" + link), 1u);
        const auto names = server.requests();
        const auto is_upload = [](const std::string& name) {
            return name.starts_with("PUT bkt/r/shards/") && name.find("/0x") == std::string::npos;
        };
        const auto first_copy = std::find_if(names.begin(), names.end(), [](const std::string& name) { return name.starts_with("COPY "); });
        const auto last_upload = std::find_if(names.rbegin(), names.rend(), is_upload).base();
        EXPECT_LT(first_copy, last_upload) << "links are copied while shards still go up";
    }
    {
        // Refused after a second, while the other shards and their links go.
        const FaultyS3 server(baked.directory.path(),
                              {"--hold", "^PUT bkt/r/" + shard + "$", "1", "--fail", "^PUT bkt/r/" + shard + "$", "500"});
        const RunResult result = server.run("publish", {"--jobs", "4", "--retries", "0", store.string(), BUCKET});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.err, fmt::format("Error: uploading {}: HTTP 500 InternalError; manifest.json not touched\n", shard));
        EXPECT_EQ(server.count("COPY bkt/r/" + link), 0u);
    }
}

TEST(S3Faults, AWriteTheServerAcknowledgedButDidNotKeepStopsThePublishBeforeTheRoot) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const std::string terrain = shard_path(TERRAIN);
    const std::string link = "shards/eor-cell/0xA9B4FFFF.bin";
    struct Case {
        std::string links;
        std::string forgotten;
    };
    for (const Case& c : {Case{"skip", "PUT bkt/r/" + terrain}, Case{"copy", "COPY bkt/r/" + link},
                          Case{"copy", "PUT bkt/r/manifest/eor-cell.bin"}}) {
        SCOPED_TRACE(c.forgotten);
        const FaultyS3 server(baked.directory.path(), {"--forget", "^" + c.forgotten + "$"});
        const RunResult result = server.run("publish", {"--links", c.links, store.string(), BUCKET});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, fmt::format("Error: {}: the bucket acknowledged it but does not hold it; "
                                          "manifest.json not touched\n",
                                          c.forgotten.substr(c.forgotten.find("bkt/r/") + 6)));
        EXPECT_EQ(server.count("PUT bkt/r/manifest.json"), 0u);
        EXPECT_EQ(server.count("LIST bkt/r/"), 2u);  // the first listing and the one before the root
    }
}

TEST(S3Faults, PruneRemovesOnlyWhatTheLayoutNamesAndNothingTheSignedReleaseNeeds) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const fs::path bytes = baked.directory / "object.bin";
    write_bytes(bytes, "an object");
    const std::string unreferenced = "shards/00/00000000000000000000000000000000.bin";
    std::vector<std::string> options = load(store);
    for (const std::string& key : {unreferenced, std::string("shards/README.txt"), std::string("manifest/../boot.tma"),
                                  std::string("shards/eor-cell/0x0000000\r.bin"), std::string("shards/a\rb/0x00000001.bin"),
                                  std::string("manifest/notes.txt")}) {
        options.insert(options.end(), {"--put", "bkt/r/" + key, bytes.string()});
    }
    {
        const FaultyS3 server(baked.directory.path(), options);
        const RunResult pruned = server.run("prune", {"--keep-younger-than", "0s", BUCKET});
        EXPECT_EQ(pruned.status, 0) << pruned.err;
        EXPECT_EQ(pruned.out, unreferenced + ": shard nothing references\nprune: removed 1 object\n");
        EXPECT_EQ(server.count("DELETE bkt/r/" + unreferenced), 1u);
    }

    // A signed bucket whose catalog is not the one its release lists: the
    // shards only the signed catalog names would look unreferenced.
    sign(store, baked.directory.path());
    const fs::path changed = bake_changed(baked);
    options = join(load(store), {"--put", "bkt/r/manifest/eor-cell.bin", (changed / "manifest/eor-cell.bin").string()});
    const FaultyS3 server(baked.directory.path(), options);
    const RunResult refused = server.run("prune", {"--keep-younger-than", "0s", BUCKET});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(refused.err.starts_with("Error: nothing removed: s3://bkt/r/manifest/eor-cell.bin: ")) << refused.err;
    for (const std::string& name : server.requests()) EXPECT_FALSE(name.starts_with("DELETE")) << name;
}

TEST(S3Faults, VerifyStopsWithOneLineWhenTheServerKeepsFailing) {
    BakedWorld baked;
    const fs::path store = bake_generated_world(baked.directory.path());
    const FaultyS3 server(baked.directory.path(), join(load(store), {"--fail", "^GET bkt/r/shards/", "503"}));
    const RunResult result = server.run("verify", {"--retries", "1", BUCKET});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(result.err.starts_with("Error: s3://bkt/r/: the server is failing: 16 requests in a row failed, the "
                                       "last with HTTP 503 SlowDown; verify stopped"))
        << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    // Far fewer than the store's 1,400 shards and links were asked for.
    std::size_t asked = 0;
    for (const std::string& name : server.requests()) asked += name.starts_with("GET bkt/r/shards/") ? 1 : 0;
    EXPECT_LT(asked, 400u);
}

TEST(S3Faults, KeysArePercentEncodedInEveryRequest) {
    BakedWorld baked;
    const std::string label = "mods/a b%41#c";
    const fs::path archive = baked.directory / "mods.tma";
    (void)dat::testing::write_tma(archive, {{label, 1, text_bytes("a mod's bytes")}}).value();
    const fs::path store = baked.directory / "mods";
    bake({"--input", archive.string()}, store);

    const FaultyS3 server(baked.directory.path(), {});
    const RunResult published = server.run("publish", {store.string(), BUCKET});
    EXPECT_EQ(published.status, 0) << published.err;
    EXPECT_EQ(server.count("COPY bkt/r/shards/mods-a b%41#c/0x00000001.bin"), 1u);
    EXPECT_EQ(server.count("PUT bkt/r/manifest/mods-a b%41#c.bin"), 1u);
    const RunResult verified = server.run("verify", {BUCKET});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    const RunResult got = server.run("get", {BUCKET, label, "1"});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "a mod's bytes");
    for (const std::string& path : server.raw_paths()) {
        if (path.find("mods") != std::string::npos) {
            EXPECT_NE(path.find("mods-a%20b%2541%23c"), std::string::npos) << path;
        }
    }
}

TEST(S3Faults, TheDefaultRetriesOutlastAServerRefusingOneRequestInFive) {
    BakedWorld baked;
    const fs::path store = bake_generated_world(baked.directory.path());
    // Whether a request is refused depends on its name and how often it came
    // before: the same refusals every run, about 1 in 5.
    const FaultyS3 server(baked.directory.path(), {"--refuse-fraction", "0.2", "--seed", "5"});
    // Some 1,430 uploads and copies: a default of 3 retries loses a few.
    const RunResult published = server.run("publish", {store.string(), BUCKET});
    EXPECT_EQ(published.status, 0) << published.err;
    std::size_t refused = 0;
    const auto names = server.requests();
    std::map<std::string, int> tries;
    for (const std::string& name : names) ++tries[name];
    for (const auto& [name, count] : tries) refused += count > 1 ? 1 : 0;
    EXPECT_GT(refused, names.size() / 10) << "the server refused too few to be a test";
}

// Every upload is answered 503 SlowDown after a tenth of a second. Retried
// at the rate it was refused, each wave of retries would come as wide as the
// first; a client that backs off as S3 asks halves its requests in flight
// until one at a time goes.
TEST(S3Faults, SlowDownHalvesTheRequestsInFlight) {
    BakedWorld baked;
    const fs::path store = bake_generated_world(baked.directory.path());
    const fs::path in_flight_log = baked.directory.path() / "in-flight.log";
    const FaultyS3 server(baked.directory.path(), {"--fail", "^PUT ", "503", "--hold", "^PUT ", "0.1",
                                                   "--in-flight-log", in_flight_log.string()});
    const RunResult published = server.run("publish", {"--jobs", "8", "--retries", "4", store.string(), BUCKET});
    EXPECT_EQ(published.status, 1);
    EXPECT_NE(published.err.find("HTTP 503 SlowDown"), std::string::npos) << published.err;

    std::vector<int> uploads_in_flight;
    std::istringstream lines(slurp(in_flight_log));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("PUT ")) uploads_in_flight.push_back(std::stoi(line.substr(line.rfind('\t') + 1)));
    }
    ASSERT_GT(uploads_in_flight.size(), 16u);
    EXPECT_EQ(*std::max_element(uploads_in_flight.begin(), uploads_in_flight.begin() + 8), 8)
        << "the first wave goes as wide as asked";
    const auto later = uploads_in_flight.begin() + static_cast<std::ptrdiff_t>(uploads_in_flight.size() / 2);
    EXPECT_EQ(*std::max_element(later, uploads_in_flight.end()), 1) << "the later retries go one at a time";
}

// A listing in key ranges holds what the plain listing holds, wherever the
// boundaries fall (on a key, between keys, before or past them all), also
// from a server that ignores where a range starts; pages of three keys make
// each range take several.
TEST(S3Faults, AListingInRangesHoldsWhatThePlainListingHolds) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const auto keys_of = [](const client::S3Listing& listing) {
        std::vector<std::string> keys;
        for (std::size_t index = 0; index < listing.size(); ++index) keys.emplace_back(listing.at(index).key);
        return keys;
    };
    for (const std::string mode : {"normal", "ignore-start-after"}) {
        SCOPED_TRACE(mode);
        const FaultyS3 server(baked.directory.path(), join(load(store), {"--list", mode, "--page-keys", "3"}));
        client::S3Settings settings;
        settings.endpoint = server.endpoint();
        settings.access_key_id = "test-key";
        settings.secret_access_key = client::Secret("test-secret");
        auto opened = client::S3Source::open(BUCKET, std::move(settings), client::S3Limits{});
        ASSERT_TRUE(opened) << opened.error().display();
        const auto plain = (*opened)->list("");
        ASSERT_TRUE(plain) << plain.error().display();
        const std::vector<std::string> all = keys_of(*plain);
        ASSERT_GT(all.size(), 12u);
        const std::vector<std::vector<std::string>> cuts = {
            {},
            {all[4]},
            {all[1], all[2] + "~", all[7], all.back()},
            {"", "a", "shards/", "~~~"},
        };
        for (const auto& boundaries : cuts) {
            SCOPED_TRACE(fmt::format("{}", fmt::join(boundaries, " | ")));
            const auto ranged = (*opened)->list_in_ranges(boundaries, 4);
            ASSERT_TRUE(ranged) << ranged.error().display();
            EXPECT_EQ(keys_of(*ranged), all);
        }
    }
}

TEST(S3Faults, DiffAndADryRunPublishCountOneUpdateAlike) {
    BakedWorld baked;
    const fs::path old_store = baked.store(2);
    const fs::path new_store = bake_changed(baked);
    sign(new_store, baked.directory.path());
    const FaultyS3 server(baked.directory.path(), load(old_store));

    const RunResult dry = server.run("publish", {"--dry-run", "--json", new_store.string(), BUCKET});
    ASSERT_EQ(dry.status, 0) << dry.err;
    const auto publish = nlohmann::json::parse(dry.out, nullptr, false);
    const RunResult diffed = server.run("diff", {"--json", BUCKET, new_store.string()});
    ASSERT_EQ(diffed.status, 0) << diffed.err;
    const auto diff = nlohmann::json::parse(diffed.out, nullptr, false);
    std::set<std::string> diff_paths, publish_paths;
    for (const auto& file : diff["upload"]["files"]) diff_paths.insert(file["path"].get<std::string>());
    for (const auto& path : publish["files"]["paths"]) publish_paths.insert(path.get<std::string>());
    publish_paths.insert(shard_path(text_bytes("landblock terrain, raised by a metre")));
    EXPECT_EQ(diff_paths, publish_paths);
    EXPECT_EQ(diff["upload"]["count"], publish["shards"]["to_upload"].get<int>() + publish["files"]["to_upload"].get<int>());
    EXPECT_EQ(diff["upload"]["bytes"], publish["shards"]["bytes"].get<std::uint64_t>() + publish["files"]["bytes"].get<std::uint64_t>());
}

}  // namespace
}  // namespace pak::cdn
