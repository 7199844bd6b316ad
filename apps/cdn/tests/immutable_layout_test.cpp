// The immutable layout as its readers meet it: verify, get, diff and prune on
// disk and over HTTP, a signed client that refuses what its release does not
// vouch for, and a directory switched between the layouts and back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "cdn_testing.hpp"
#include "leftovers.hpp"
#include "release_directories.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::slurp;
using Json = nlohmann::ordered_json;

const std::string ID_A(32, 'a'), ID_B(32, 'b'), ID_C(32, 'c');

TEST(ReleaseDirectories, KeepThoseARecentRootMayName) {
    const std::int64_t now = 1'000'000, hour = 3600;
    // A replaced B replaced C; C is the current root's, written two hours ago.
    const std::vector<ReleaseDirectory> directories = {
        {ID_A, {}, now - 30 * hour}, {ID_B, {}, now - 3 * hour}, {ID_C, {}, now - 2 * hour}};
    struct Case {
        std::int64_t keep;
        std::optional<std::int64_t> root_time;
        std::set<std::string> kept;
    };
    const std::vector<Case> cases = {
        {0, now - 2 * hour, {ID_C}},
        // B stopped being served when C arrived, two hours ago; A three hours ago.
        {2 * hour + 60, now - 2 * hour, {ID_B, ID_C}},
        {3 * hour + 60, now - 2 * hour, {ID_A, ID_B, ID_C}},
        // A root time unknown keeps everything.
        {0, std::nullopt, {ID_A, ID_B, ID_C}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.keep);
        EXPECT_EQ(release_directories_to_keep(directories, ID_C, test.root_time, test.keep, now), test.kept);
    }
    // A store switched to the fixed layout an hour ago names none: the newest
    // directory was served until then, the others until a newer one came.
    EXPECT_EQ(release_directories_to_keep(directories, std::nullopt, now - hour, 90 * 60, now), std::set<std::string>{ID_C});
    // A directory whose time is unknown stays.
    const std::vector<ReleaseDirectory> unknown = {{ID_A, {}, std::nullopt}, {ID_C, {}, now}};
    EXPECT_EQ(release_directories_to_keep(unknown, ID_C, now, 0, now), (std::set<std::string>{ID_A, ID_C}));
}

// Runs a shell command line quietly; its exit status.
int shell(const std::string& command) {
    const int status = std::system(fmt::format("{} >/dev/null 2>&1", command).c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct ImmutableStore {
    BakedWorld baked;
    fs::path public_key = baked.directory / "release.pub";
    fs::path secret_key = baked.directory / "release.key";

    ImmutableStore() {
        if (shell(fmt::format("minisign -G -W -p '{}' -s '{}'", public_key.string(), secret_key.string())) != 0) {
            throw std::runtime_error("minisign -G failed");
        }
    }

    // Bakes `inputs` into `out` in `layout`, signed unless told otherwise.
    void bake_into(const fs::path& out, std::vector<std::string> inputs, const std::string& layout, bool sign = true) {
        inputs.insert(inputs.end(), {"--layout", layout});
        if (sign) inputs.insert(inputs.end(), {"--sign-key", secret_key.string()});
        bake(inputs, out);
    }

    fs::path fresh(const std::string& name, const std::string& layout = "immutable") {
        const fs::path out = baked.directory / name;
        fs::remove_all(out);
        bake_into(out, world_inputs(baked.world), layout);
        return out;
    }
};

Json manifest_of(const fs::path& store) { return Json::parse(slurp(store / "manifest.json")); }

std::string release_directory_of(const fs::path& store) {
    const std::string boot = manifest_of(store)["boot_pack"]["url"];
    return boot.substr(0, boot.rfind('/'));
}

std::string summary_line(const std::string& output) {
    const auto start = output.rfind('\n', output.size() - 2);
    return output.substr(start == std::string::npos ? 0 : start + 1);
}

TEST(ImmutableLayout, VerifyGetAndDiffReadIt) {
    ImmutableStore store;
    const fs::path immutable = store.fresh("immutable");
    const std::string directory = release_directory_of(immutable);
    StoreServer server(immutable);
    for (const std::string& source : {immutable.string(), server.url()}) {
        SCOPED_TRACE(source);
        const RunResult verified = run_pak_cdn({"verify", "--trusted-key", store.public_key.string(), source});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        EXPECT_NE(summary_line(verified.out).find(", 0 notes; immutable layout; release 1 signed by key"), std::string::npos)
            << verified.out;
        const RunResult got = run_pak_cdn({"get", "--trusted-key", store.public_key.string(), source, "eor/cell", "0xA9B4FFFF"});
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.out, "landblock terrain");
    }
    const RunResult json = run_pak_cdn({"verify", "--json", immutable.string()});
    EXPECT_EQ(Json::parse(json.out)["layout"], "immutable");
    const fs::path fixed = store.fresh("fixed", "fixed");
    const RunResult fixed_json = run_pak_cdn({"verify", "--json", fixed.string()});
    EXPECT_EQ(Json::parse(fixed_json.out)["layout"], "fixed");
    EXPECT_EQ(summary_line(run_pak_cdn({"verify", fixed.string()}).out).find("layout"), std::string::npos);

    // A first release uploads every object a bucket of it holds: the release
    // directory, the fixed-name copies and the root.
    const RunResult first = run_pak_cdn({"diff", "--json", (store.baked.directory / "none").string(), immutable.string()});
    ASSERT_EQ(first.status, 0) << first.err;
    std::set<std::string> uploaded;
    const Json first_report = Json::parse(first.out);
    for (const Json& file : first_report["upload"]["files"]) {
        const std::string path = file["path"];
        if (!path.starts_with("shards/")) uploaded.insert(path);
    }
    std::set<std::string> expected = {"manifest.json", "boot.tma", directory + "/boot.tma",
                                      manifest_of(immutable)["release"]["url"],
                                      std::string(manifest_of(immutable)["release"]["url"]) + ".minisig"};
    for (const std::string slug : {"eor-cell", "eor-local", "eor-portal", "tessmarrow-core"}) {
        expected.insert("manifest/" + slug + ".bin");
        expected.insert(directory + "/manifest/" + slug + ".bin");
    }
    EXPECT_EQ(uploaded, expected);

    // A changed release: a new release directory whole, and what changed under fixed names.
    const fs::path changed = store.baked.directory / "changed";
    store.bake_into(changed, store.baked.changed_inputs(), "immutable");
    const RunResult update = run_pak_cdn({"diff", "--json", immutable.string(), changed.string()});
    ASSERT_EQ(update.status, 0) << update.err;
    const std::string new_directory = release_directory_of(changed);
    std::set<std::string> update_files;
    const Json update_report = Json::parse(update.out);
    for (const Json& file : update_report["upload"]["files"]) update_files.insert(file["path"]);
    for (const std::string& path : {new_directory + "/boot.tma", new_directory + "/manifest/eor-portal.bin",
                                    std::string("boot.tma"), std::string("manifest/eor-cell.bin"), std::string("manifest.json")}) {
        EXPECT_TRUE(update_files.contains(path)) << path;
    }
    EXPECT_FALSE(update_files.contains("manifest/eor-portal.bin"));
    EXPECT_TRUE(update_report["boot_pack_changed"]);
}

// Each edit is made to a signed immutable store; a client with the key must refuse it.
TEST(ImmutableLayout, ASignedClientRefusesWhatItsReleaseDoesNotVouchFor) {
    ImmutableStore store;
    const fs::path original = store.fresh("original");
    const std::string release_url = manifest_of(original)["release"]["url"];
    const std::string directory = release_directory_of(original);
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> edit;
        std::string error;
        std::vector<std::string> options = {};
    };
    const fs::path trust_state = store.baked.directory / "trusted";
    const auto edit_manifest = [](const std::function<void(Json&)>& change) {
        return [change](const fs::path& store_path) {
            Json manifest = manifest_of(store_path);
            change(manifest);
            write_bytes(store_path / "manifest.json", manifest.dump(2));
        };
    };
    const std::vector<Case> cases = {
        {"a member steered", edit_manifest([](Json& m) { m["shard_url_template"] = "shards/{sha256}.bin"; }),
         "manifest.json: member \"shard_url_template\" differs from the signed copy"},
        {"a member added", edit_manifest([](Json& m) { m["extra"] = 1; }),
         "manifest.json: member \"extra\" is not in the signed copy"},
        {"no release named", edit_manifest([](Json& m) { m.erase("release"); }),
         "manifest.json: names no release file: the store carries no release signed by the trusted key"},
        {"the release file replaced",
         [&](const fs::path& s) {
             std::string text = slurp(s / release_url);
             text.replace(text.find("\"version\": 2"), 12, "\"version\": 3");
             write_bytes(s / release_url, text);
         },
         release_url + ": not the release file manifest.json names"},
        {"the signature missing", [&](const fs::path& s) { fs::remove(s / (release_url + ".minisig")); },
         release_url + ".minisig: missing: the store carries no release signed by the trusted key"},
        {"a catalog of the release directory changed",
         [&](const fs::path& s) { write_bytes(s / (directory + "/manifest/eor-cell.bin"), "garbage"); },
         directory + "/manifest/eor-cell.bin: not the file release 1 vouches for, so the store is mid-publish or "
                     "mixes two releases (7 bytes, the release file says "},
        {"a catalog of the release directory grown",
         [&](const fs::path& s) {
             const fs::path catalog = s / (directory + "/manifest/eor-cell.bin");
             write_bytes(catalog, slurp(catalog) + "more");
         },
         directory + "/manifest/eor-cell.bin: not the file release 1 vouches for, so the store is mid-publish or "
                     "mixes two releases (more than the " +
             std::to_string(fs::file_size(original / (directory + "/manifest/eor-cell.bin"))) +
             " bytes the release file says)"},
        {"a release older than one the client trusted",
         [&](const fs::path& s) {
             // The state learns release 1, then is told of a release 2 seen since.
             run_pak_cdn({"verify", "--trusted-key", store.public_key.string(), "--trust-state", trust_state.string(),
                          s.string()});
             std::string text = slurp(trust_state);
             ASSERT_TRUE(text.ends_with(" 1\n")) << text;
             text.replace(text.size() - 2, 1, "2");
             write_bytes(trust_state, text);
         },
         release_url + ": release 1 is older than release 2, which this client has already trusted",
         {"--trust-state", trust_state.string()}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const fs::path copy = store.baked.directory / "edited";
        fs::remove_all(copy);
        copy_store(original, copy);
        test.edit(copy);
        std::vector<std::string> args = {"verify", "--trusted-key", store.public_key.string()};
        args.insert(args.end(), test.options.begin(), test.options.end());
        args.push_back(copy.string());
        const RunResult verified = run_pak_cdn(args);
        EXPECT_EQ(verified.status, 1);
        EXPECT_NE((verified.err + verified.out).find(test.error), std::string::npos) << verified.err << verified.out;
    }
}

// prune keeps what a root younger than the grace period may name, and a
// directory switched between the layouts and back verifies with nothing
// left that prune does not explain and remove.
TEST(ImmutableLayout, PruneKeepsRecentReleaseDirectoriesAndLayoutsSwitchBothWays) {
    ImmutableStore store;
    const fs::path out = store.fresh("out");
    const std::string first_directory = release_directory_of(out);
    store.bake_into(out, store.baked.changed_inputs(), "immutable");
    const std::string second_directory = release_directory_of(out);
    ASSERT_NE(first_directory, second_directory);
    // The shard of the terrain before the change only the first release's catalog names.
    const std::string old_terrain = shard_path(TERRAIN);
    ASSERT_TRUE(fs::exists(out / old_terrain));

    // The first release was baked three hours ago and replaced two hours ago.
    const auto now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.is_regular_file() && !entry.is_symlink()) fs::last_write_time(entry.path(), now - std::chrono::hours(3));
    }
    for (const auto& entry : fs::recursive_directory_iterator(out / second_directory)) {
        fs::last_write_time(entry.path(), now - std::chrono::hours(2));
    }
    fs::last_write_time(out / "manifest.json", now - std::chrono::hours(2));
    // A root served within the last 150 minutes named the first release: it stays, with its shards.
    const RunResult kept = run_pak_cdn({"prune", "--json", "--keep-younger-than", "150m", out.string()});
    ASSERT_EQ(kept.status, 0) << kept.err;
    EXPECT_EQ(Json::parse(kept.out)["removed"].size(), 0u) << kept.out;

    const RunResult pruned = run_pak_cdn({"prune", "--json", "--keep-younger-than", "90m", out.string()});
    ASSERT_EQ(pruned.status, 0) << pruned.err;
    std::set<std::string> removed;
    const Json pruned_report = Json::parse(pruned.out);
    for (const Json& removal : pruned_report["removed"]) removed.insert(removal["path"]);
    EXPECT_TRUE(removed.contains(first_directory)) << pruned.out;
    EXPECT_TRUE(removed.contains(old_terrain)) << pruned.out;
    EXPECT_TRUE(fs::exists(out / second_directory / "boot.tma"));
    for (const std::string fixed : {"boot.tma", "manifest/eor-cell.bin"}) EXPECT_TRUE(fs::exists(out / fixed)) << fixed;

    const auto clean = [&](const std::string& step) {
        SCOPED_TRACE(step);
        const RunResult noted = run_pak_cdn({"verify", "--json", out.string()});
        EXPECT_EQ(noted.status, 0) << noted.out;
        const RunResult removed_now = run_pak_cdn({"prune", out.string()});
        EXPECT_EQ(removed_now.status, 0) << removed_now.out << removed_now.err;
        const RunResult after = run_pak_cdn({"verify", "--trusted-key", store.public_key.string(), out.string()});
        EXPECT_EQ(after.status, 0) << after.out << after.err;
        EXPECT_NE(summary_line(after.out).find(" 0 problems, 0 notes"), std::string::npos) << after.out;
    };
    clean("after the immutable re-bake");
    store.bake_into(out, world_inputs(store.baked.world), "fixed");
    clean("switched to the fixed layout");
    EXPECT_FALSE(fs::exists(out / "releases" / first_directory.substr(9)));
    store.bake_into(out, store.baked.changed_inputs(), "immutable");
    clean("switched back to the immutable layout");
}

}  // namespace
}  // namespace pak::cdn
