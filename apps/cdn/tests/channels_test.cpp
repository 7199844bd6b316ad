// Release history on disk: rollback as a roll forward, channels over one
// store and promote between them, and the sequence a pinned client sees
// only rise through all of it.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <map>
#include <set>

#include "cdn_testing.hpp"
#include "dat_testing/builders.hpp"
#include "killed_bake.hpp"
#include "output_tree.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::slurp;
using tools::testing::TempDir;
using Json = nlohmann::ordered_json;

// An entry of the changing world whose bytes differ in every variant (its fifth).
const std::string LABEL = "eor/portal";
const std::string FILE_ID = "0x0E000003";

std::string summary_line(const std::string& output) {
    const auto start = output.rfind('\n', output.size() - 2);
    return output.substr(start == std::string::npos ? 0 : start + 1);
}

// A signed store of the immutable layout and the worlds it is baked from.
struct SignedStore {
    TempDir directory;
    fs::path out = directory / "out";
    fs::path public_key = directory / "release.pub";
    fs::path secret_key = directory / "release.key";
    std::vector<fs::path> worlds;
    std::string last_bake;  // what the last bake_variant printed

    SignedStore() {
        if (std::system(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null 2>&1", public_key.string(),
                                    secret_key.string()).c_str()) != 0) {
            throw std::runtime_error("minisign -G failed");
        }
        for (std::uint32_t variant = 0; variant < 3; ++variant) {
            worlds.push_back(tools::testing::write_changing_world(directory / fmt::format("world{}.tma", variant), variant));
        }
    }

    // Bakes world `variant` into the root of `channel` ("" the default one),
    // signed unless told otherwise; the release directory it names.
    std::string bake_variant(std::uint32_t variant, bool sign = true, const std::string& channel = "") {
        const RunResult baked = tools::testing::run_pak_slice(bake_arguments(variant, sign, channel));
        if (baked.status != 0) throw std::runtime_error(baked.err);
        last_bake = baked.out;
        return release_of(channel.empty() ? "manifest.json" : fmt::format("channels/{}/manifest.json", channel));
    }

    std::vector<std::string> bake_arguments(std::uint32_t variant, bool sign, const std::string& channel) const {
        std::vector<std::string> args = {"--input", worlds[variant].string(), "--output", out.string(), "--layout", "immutable"};
        if (sign) args.insert(args.end(), {"--sign-key", secret_key.string()});
        if (!channel.empty()) args.insert(args.end(), {"--channel", channel});
        return args;
    }

    std::string release_of(const std::string& root) const {
        const std::string boot = Json::parse(slurp(out / root))["boot_pack"]["url"];
        return boot.substr(std::string("releases/").size(), 32);
    }

    RunResult cdn(std::vector<std::string> args) const { return run_pak_cdn(args); }

    RunResult verify(const std::vector<std::string>& extra) const {
        std::vector<std::string> args = {"verify", "--trusted-key", public_key.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out.string());
        return run_pak_cdn(args);
    }

    // The changing entry as a signed client of `channel` reads it.
    std::string entry(const std::string& channel = "") const {
        std::vector<std::string> args = {"get", "--trusted-key", public_key.string()};
        if (!channel.empty()) args.insert(args.end(), {"--channel", channel});
        args.insert(args.end(), {out.string(), LABEL, FILE_ID});
        const RunResult got = run_pak_cdn(args);
        if (got.status != 0) throw std::runtime_error(got.err);
        return got.out;
    }
};

TEST(Rollback, ServesTheFirstOfThreeReleasesAgainAsANewerRelease) {
    SignedStore store;
    const std::string first = store.bake_variant(0);
    const std::string first_bytes = store.entry();
    const std::string second = store.bake_variant(1);
    const std::string third = store.bake_variant(2);
    ASSERT_NE(first, second);
    ASSERT_NE(store.entry(), first_bytes);
    const std::string third_root = slurp(store.out / "manifest.json");

    // A signed store without its key is refused with one line, and nothing changes.
    const RunResult unsigned_rollback = store.cdn({"rollback", "--to", first, store.out.string()});
    EXPECT_EQ(unsigned_rollback.status, 1);
    EXPECT_EQ(unsigned_rollback.err, fmt::format("Error: {} is a signed store: rollback needs its secret key "
                                                 "(--sign-key KEY), so that clients accept the new root\n",
                                                 store.out.string()));
    EXPECT_EQ(slurp(store.out / "manifest.json"), third_root);

    const RunResult dry = store.cdn({"rollback", "--to", first.substr(0, 8), "--sign-key", store.secret_key.string(),
                                     "--dry-run", store.out.string()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_EQ(slurp(store.out / "manifest.json"), third_root);

    const RunResult rolled = store.cdn(
        {"rollback", "--to", first.substr(0, 8), "--sign-key", store.secret_key.string(), store.out.string()});
    ASSERT_EQ(rolled.status, 0) << rolled.err;
    EXPECT_NE(rolled.out.find(fmt::format("rollback: channel default (manifest.json) serves release {} again, in place "
                                          "of {}; release 4 signed by key",
                                          first, third)),
              std::string::npos)
        << rolled.out;
    EXPECT_EQ(store.release_of("manifest.json"), first);
    // The new release file lies in the older release's directory, named by its digest.
    const std::string url = Json::parse(slurp(store.out / "manifest.json"))["release"]["url"];
    EXPECT_TRUE(url.starts_with("releases/" + first + "/release-")) << url;

    // A client pinned at the last sequence accepts it, and reads the first
    // release's bytes. The convention links stay the last bake's.
    const RunResult verified = store.verify({"--min-sequence", "3", "--links", "none"});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_NE(summary_line(verified.out).find("0 problems"), std::string::npos) << verified.out;
    EXPECT_NE(summary_line(verified.out).find("release 4 signed by key"), std::string::npos) << verified.out;
    EXPECT_EQ(store.entry(), first_bytes);

    // The third release's root served again (by a stale cache, or by hand) is refused by a client that saw release 4.
    write_bytes(store.out / "manifest.json", third_root);
    const RunResult stale = store.verify({"--min-sequence", "4"});
    EXPECT_EQ(stale.status, 1);
    EXPECT_NE(stale.err.find("release 3 is older than the lowest sequence accepted, 4"), std::string::npos) << stale.err;

    // A rollback to a release whose directory is gone is refused and names it.
    fs::remove_all(store.out / "releases" / second);
    const RunResult pruned =
        store.cdn({"rollback", "--to", second, "--sign-key", store.secret_key.string(), store.out.string()});
    EXPECT_EQ(pruned.status, 1);
    EXPECT_NE(pruned.err.find(fmt::format("no release directory releases/{}: it was pruned", second)), std::string::npos)
        << pruned.err;
    EXPECT_EQ(slurp(store.out / "manifest.json"), third_root);
}

std::set<std::string> shard_files_in(const fs::path& store) {
    std::set<std::string> shards;
    for (const auto& entry : fs::recursive_directory_iterator(store / "shards")) {
        const std::string path = fs::relative(entry.path(), store).string();
        if (entry.is_regular_file() && !entry.is_symlink() && path.size() == std::string("shards/00/").size() + 36) {
            shards.insert(path);
        }
    }
    return shards;
}

TEST(Rollback, RefusesAReleaseWhoseShardsWereRemoved) {
    SignedStore store;
    const std::string first = store.bake_variant(0);
    const std::set<std::string> first_shards = shard_files_in(store.out);
    store.bake_variant(1);
    const std::string second_root = slurp(store.out / "manifest.json");
    // A shard the second release does not use, as a prune would remove it.
    const fs::path second_alone = store.directory / "second";
    ASSERT_EQ(tools::testing::run_pak_slice({"--input", store.worlds[1].string(), "--output", second_alone.string(),
                                             "--layout", "immutable"}).status,
              0);
    const std::set<std::string> second_shards = shard_files_in(second_alone);
    std::string gone;
    for (const std::string& path : first_shards) {
        if (!second_shards.contains(path)) gone = path;
    }
    ASSERT_FALSE(gone.empty());
    fs::remove(store.out / gone);
    const RunResult refused =
        store.cdn({"rollback", "--to", first, "--sign-key", store.secret_key.string(), store.out.string()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(fmt::format("release {} cannot be served again: ", first)), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(gone), std::string::npos) << refused.err;
    EXPECT_EQ(slurp(store.out / "manifest.json"), second_root);
}

// The actions of the store's history entries, oldest first, as "action channel".
std::vector<std::string> history_of(const fs::path& store) {
    std::vector<std::string> actions;
    std::set<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(store / "history")) entries.insert(entry.path());
    for (const fs::path& path : entries) {
        const Json entry = Json::parse(slurp(path));
        actions.push_back(fmt::format("{} {}", entry["action"].get<std::string>(), entry["channel"].get<std::string>()));
    }
    return actions;
}

TEST(Channels, TwoChannelsShareOneStoreAndPromoteMovesOneToTheOther) {
    SignedStore store;
    const std::string first = store.bake_variant(0);
    const std::string first_bytes = store.entry();
    const std::string key = store.secret_key.string();

    // Channel names are outside input; the same channel twice is no promotion.
    for (const std::vector<std::string>& usage :
         {std::vector<std::string>{"verify", "--channel", "../live", store.out.string()},
          {"get", "--channel", "Beta", store.out.string(), LABEL, FILE_ID},
          {"promote", "--from", "default", "--to", "beta/x", store.out.string()},
          {"promote", "--from", "", "--to", "default", store.out.string()},
          {"rollback", "--to", first, "--channel", "-beta", store.out.string()}}) {
        SCOPED_TRACE(usage[0] + " " + usage[2]);
        EXPECT_EQ(store.cdn(usage).status, 2);
    }
    EXPECT_EQ(store.cdn({"promote", "--from", "gamma", "--to", "beta", "--sign-key", key, store.out.string()}).err,
              "Error: channel gamma has no root (channels/gamma/manifest.json) to promote\n");

    const RunResult promoted = store.cdn({"promote", "--from", "default", "--to", "beta", "--sign-key", key, store.out.string()});
    ASSERT_EQ(promoted.status, 0) << promoted.err;
    const std::string second = store.bake_variant(1);
    ASSERT_NE(second, first);

    // Beta still serves the first release, the default channel the second, over the same shards.
    EXPECT_EQ(store.release_of("channels/beta/manifest.json"), first);
    EXPECT_EQ(store.entry("beta"), first_bytes);
    const std::string second_bytes = store.entry();
    EXPECT_NE(second_bytes, first_bytes);
    std::vector<std::string> in_channel;
    for (const auto& entry : fs::directory_iterator(store.out / "channels" / "beta")) in_channel.push_back(entry.path().filename());
    EXPECT_EQ(in_channel, std::vector<std::string>{"manifest.json"});
    const RunResult beta = store.verify({"--channel", "beta", "--min-sequence", "2"});
    EXPECT_EQ(beta.status, 0) << beta.out << beta.err;
    EXPECT_NE(summary_line(beta.out).find("release 2 signed by key"), std::string::npos) << beta.out;
    const RunResult live = store.verify({"--min-sequence", "3"});
    EXPECT_EQ(live.status, 0) << live.out << live.err;
    // A prune keeps what every channel's root needs.
    const RunResult pruned = store.cdn({"prune", store.out.string()});
    EXPECT_EQ(pruned.status, 0) << pruned.out << pruned.err;
    EXPECT_EQ(store.verify({"--channel", "beta"}).status, 0);
    EXPECT_EQ(store.entry("beta"), first_bytes);

    // Promoting again moves the default channel's release to beta, with the next sequence.
    const RunResult again = store.cdn({"promote", "--from", "default", "--to", "beta", "--sign-key", key, store.out.string()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find(fmt::format("promote: channel beta (channels/beta/manifest.json) serves release {} of "
                                         "channel default, in place of {}; release 4 signed by key",
                                         second, first)),
              std::string::npos)
        << again.out;
    EXPECT_EQ(store.entry("beta"), second_bytes);
    EXPECT_EQ(history_of(store.out), (std::vector<std::string>{"bake ", "promote beta", "bake ", "promote beta"}));

    // One channel's root served as another's is refused, whatever its sequence.
    const std::string live_root = slurp(store.out / "manifest.json");
    write_bytes(store.out / "manifest.json", slurp(store.out / "channels" / "beta" / "manifest.json"));
    const RunResult substituted = store.verify({});
    EXPECT_EQ(substituted.status, 1);
    EXPECT_NE(substituted.err.find("signed for channel beta, not for channel default: another channel's root"),
              std::string::npos)
        << substituted.err;
    write_bytes(store.out / "channels" / "beta" / "manifest.json", live_root);
    const RunResult crossed = store.verify({"--channel", "beta"});
    EXPECT_EQ(crossed.status, 1);
    EXPECT_NE(crossed.err.find("signed for channel default, not for channel beta"), std::string::npos) << crossed.err;
}

// An unsigned release keeps no copy of its root: it can be served again
// while a channel's root still names it, and is refused once none does.
TEST(Rollback, AnUnsignedReleaseNeedsARootThatStillNamesIt) {
    SignedStore store;
    const std::string first = store.bake_variant(0, false);
    const std::string out = store.out.string();
    ASSERT_EQ(store.cdn({"promote", "--from", "default", "--to", "beta", out}).status, 0);
    const std::string second = store.bake_variant(1, false);
    const RunResult rolled = store.cdn({"rollback", "--to", first, out});
    ASSERT_EQ(rolled.status, 0) << rolled.err;
    EXPECT_TRUE(rolled.out.ends_with("; unsigned\n")) << rolled.out;
    EXPECT_EQ(store.release_of("manifest.json"), first);
    EXPECT_EQ(store.cdn({"verify", "--links", "none", out}).status, 0);

    const RunResult refused = store.cdn({"rollback", "--to", second, out});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, fmt::format("Error: releases/{}: holds no signed release file, whose copy of the root is "
                                       "what a rollback restores, and no channel's root names it: an unsigned release "
                                       "keeps no root of its own\n",
                                       second));
}

// The sequence is the store's, not a channel's: with the record lost, the
// next release still goes above the highest any channel's root names.
TEST(Channels, TheNextSequenceIsAboveEveryChannelsRelease) {
    SignedStore store;
    store.bake_variant(0);
    const std::vector<std::string> promote = {"promote", "--from", "default", "--to", "beta",
                                              "--sign-key", store.secret_key.string(), store.out.string()};
    ASSERT_EQ(store.cdn(promote).status, 0);
    fs::remove(store.out / ".pak-slice-sequence");
    const RunResult again = store.cdn(promote);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.out.find("; release 3 signed by key"), std::string::npos) << again.out;
}

// What the default channel serves and the re-bake state that describes it:
// every entry of the store but the release directories, the channels'
// roots, the history and the shard files, which a bake adds beside them.
std::map<std::string, std::string> default_channel_files(const fs::path& out) {
    std::map<std::string, std::string> files = tools::testing::output_tree(out);
    std::erase_if(files, [](const auto& file) {
        const std::string& path = file.first;
        // Shard files and their directories shards/<two hex digits>; the link directories have longer names.
        const bool shard_file = path.starts_with("shards/") &&
                                (file.second.starts_with("file:") || path.size() == std::string("shards/00").size());
        return shard_file || path.starts_with("releases") || path.starts_with("channels") || path.starts_with("history") ||
               path.starts_with(".pak-slice-tmp") || path == ".pak-slice-sequence";
    });
    files[".pak-slice-state"] = slurp(out / ".pak-slice-state");
    return files;
}

// The paths whose entries differ between two of default_channel_files.
std::vector<std::string> changed_paths(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after) {
    std::set<std::string> paths;
    for (const auto& [path, entry] : before) {
        if (const auto found = after.find(path); found == after.end() || found->second != entry) paths.insert(path);
    }
    for (const auto& [path, entry] : after) {
        if (!before.contains(path)) paths.insert(path);
    }
    return {paths.begin(), paths.end()};
}

// A bake into a channel switches that channel's root alone, over the
// shards both share; promote then ships its release to the default channel.
TEST(Channels, ABakeIntoAChannelSwitchesThatRootAlone) {
    SignedStore store;
    const std::string first = store.bake_variant(0);
    const std::string first_bytes = store.entry();
    const auto default_files = default_channel_files(store.out);

    const std::string second = store.bake_variant(1, true, "beta");
    EXPECT_NE(second, first);
    EXPECT_TRUE(fs::is_directory(store.out / "releases" / second));
    EXPECT_EQ(summary_line(store.last_bake),
              fmt::format("pak-slice: done \u2014 manifest v2, 1500 unique shards, 4 boot covers, manifest.json at \"{}\"\n",
                          (store.out / "channels/beta/manifest.json").string()));
    EXPECT_NE(store.last_bake.find("pak-slice: signed release 2 with key"), std::string::npos) << store.last_bake;
    // manifest.json, boot.tma, manifest/, the links and the state: as they were.
    EXPECT_EQ(changed_paths(default_files, default_channel_files(store.out)), std::vector<std::string>{});
    EXPECT_EQ(store.entry(), first_bytes);
    const std::string second_bytes = store.entry("beta");
    EXPECT_NE(second_bytes, first_bytes);
    const RunResult verified = store.verify({"--channel", "beta", "--min-sequence", "2"});
    EXPECT_EQ(verified.status, 0) << verified.err << verified.out;
    const RunResult listed = store.cdn({"releases", "--json", store.out.string()});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const Json newest = Json::parse(listed.out)["releases"][0];
    EXPECT_EQ(newest["channel"], "beta");
    EXPECT_EQ(newest["release"], second);
    EXPECT_EQ(newest["action"], "bake");

    ASSERT_EQ(store.cdn({"promote", "--from", "beta", "--to", "default", "--sign-key", store.secret_key.string(),
                         store.out.string()}).status,
              0);
    EXPECT_EQ(store.entry(), second_bytes);
    EXPECT_EQ(store.verify({"--links", "none", "--min-sequence", "3"}).status, 0);
}

// Kills bakes into a channel at moments spread over one run: the channel
// keeps one whole root, the one before or the one after, and the default
// channel's files and the state stay as they were.
TEST(Channels, AKilledBakeIntoAChannelLeavesItsRootWholeAndTheDefaultOneAlone) {
    SignedStore store;
    store.bake_variant(0);
    const auto default_files = default_channel_files(store.out);
    std::set<std::string> baked = {store.bake_variant(1, true, "beta")};
    const auto start = std::chrono::steady_clock::now();
    baked.insert(store.bake_variant(2, true, "beta"));
    const auto length = std::chrono::steady_clock::now() - start;

    for (int moment = 1; moment <= 8; ++moment) {
        SCOPED_TRACE(fmt::format("bake killed at {}/9", moment));
        const pid_t child = tools::testing::start_bake(store.bake_arguments(1 + moment % 2, true, "beta"));
        std::this_thread::sleep_for(length * moment / 9);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_TRUE(baked.contains(store.release_of("channels/beta/manifest.json")));
        const RunResult verified = store.verify({"--channel", "beta", "--links", "none"});
        EXPECT_EQ(verified.status, 0) << verified.err << verified.out;
        EXPECT_EQ(changed_paths(default_files, default_channel_files(store.out)), std::vector<std::string>{});
    }
}

// Kills rollbacks of the default channel and promotions to beta at moments
// spread over one run: each channel keeps one whole root, the one before or
// the one after, which a signed client of it accepts.
TEST(Channels, KilledRollbacksAndPromotionsLeaveOneWholeRootPerChannel) {
    SignedStore store;
    const std::string first = store.bake_variant(0);
    const std::string key = store.secret_key.string();
    ASSERT_EQ(store.cdn({"promote", "--from", "default", "--to", "beta", "--sign-key", key, store.out.string()}).status, 0);
    const std::string second = store.bake_variant(1);
    const std::vector<std::vector<std::string>> commands = {
        {"rollback", "--to", first, "--sign-key", key, store.out.string()},
        {"promote", "--from", "default", "--to", "beta", "--sign-key", key, store.out.string()},
        {"rollback", "--to", second, "--sign-key", key, store.out.string()},
        {"rollback", "--to", first, "--channel", "beta", "--sign-key", key, store.out.string()},
    };
    // The length of one run, to spread the kills over one.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(store.cdn(commands[0]).status, 0);
    const auto length = std::chrono::steady_clock::now() - start;

    for (int moment = 1; moment <= 8; ++moment) {
        const std::vector<std::string>& command = commands[moment % commands.size()];
        SCOPED_TRACE(fmt::format("{} killed at {}/9", command[0], moment));
        const pid_t child = tools::testing::start_binary(pak_cdn_binary(), command);
        std::this_thread::sleep_for(length * moment / 9);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        for (const std::string& channel : std::vector<std::string>{"", "beta"}) {
            SCOPED_TRACE("channel " + channel);
            const std::string root = channel.empty() ? "manifest.json" : "channels/beta/manifest.json";
            const std::string release = store.release_of(root);
            EXPECT_TRUE(release == first || release == second) << release;
            std::vector<std::string> args = {"--links", "none"};
            if (!channel.empty()) args.insert(args.end(), {"--channel", channel});
            const RunResult verified = store.verify(args);
            EXPECT_EQ(verified.status, 0) << verified.err << verified.out;
        }
    }
    // The store's lock and sequence survive the kills: the next run signs above every earlier one.
    const RunResult after = store.cdn(commands[1]);
    ASSERT_EQ(after.status, 0) << after.err;
    const RunResult verified = store.verify({"--channel", "beta", "--min-sequence", "4"});
    EXPECT_EQ(verified.status, 0) << verified.err;
}

}  // namespace
}  // namespace pak::cdn
