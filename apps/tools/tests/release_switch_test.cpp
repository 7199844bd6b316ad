// A re-bake of a changed world, stopped or failed at every step around the
// release switch, leaves one release served: manifest.json, its catalogs and
// boot.tma all of the previous run or all of the new one, every shard they
// name present and every link reaching a sound shard. A stop between the
// switch's own renames is named by pak-cdn verify and completed by the next
// bake. The steps are hit exactly by a preloaded library that counts the
// calls which change the directory.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"
#include "manifest/v2.hpp"
#include "run/stamps.hpp"
#include "output_tree.hpp"
#include "run_binary.hpp"
#include "test_world.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using dat::testing::TempDir;
using testing::Bytes;
using testing::run_binary;
using testing::slurp;

using FileMap = std::map<std::string, std::string>;

std::string cdn_binary() {
    if (const char* path = std::getenv("PAK_CDN_BIN")) return path;
    return PAK_CDN_DEFAULT_BIN;
}

// Three namespaces of a few hundred entries and the spawn landblock's
// terrain. Every other `variant` changes a quarter of the contents of
// variant 0 and the terrain (so the boot packs differ); odd ones add a namespace.
fs::path write_world(const fs::path& path, std::uint32_t variant) {
    std::vector<dat::testing::TmaFileSpec> files;
    const std::vector<std::string> labels = {"eor/cell", "eor/portal", "tessmarrow/core"};
    for (std::uint32_t index = 0; index < 240; ++index) {
        const std::uint32_t seed = index % 4 == 0 ? index + 100000 * variant : index;
        files.push_back({labels[index % 3], 0x0E000002 + index, dat::testing::pattern_bytes(100 + index * 13, seed)});
    }
    const std::string terrain = variant == 0 ? "terrain, old" : variant == 1 ? "terrain, new" : fmt::format("terrain, {}", variant);
    files.push_back({"eor/cell", 0xA9B4FFFF, testing::text_bytes(terrain)});
    if (variant % 2 == 1) files.push_back({"eor/local", 0x21000001, testing::text_bytes("only in the new release")});
    (void)dat::testing::write_tma(path, files).value();
    return path;
}

std::vector<std::string> bake_arguments(const fs::path& world, const fs::path& out) {
    return {"--input", world.string(), "--output", out.string()};
}

// What a client checks a release by: manifest.json, the catalogs and boot.tma.
FileMap release_files(const fs::path& out) {
    FileMap files;
    for (const char* name : {"manifest.json", "boot.tma"}) {
        if (fs::is_regular_file(out / name)) files[name] = slurp(out / name);
    }
    if (fs::is_directory(out / "manifest")) {
        for (const auto& entry : fs::directory_iterator(out / "manifest")) {
            files["manifest/" + entry.path().filename().string()] = slurp(entry.path());
        }
    }
    return files;
}

Bytes bytes_of(const fs::path& path) {
    const std::string text = slurp(path);
    return Bytes(text.begin(), text.end());
}

// Every shard the served catalogs name is there with its content, and every
// convention link reaches a shard whose content matches its name.
void expect_shards_and_links_sound(const fs::path& out) {
    const auto manifest = nlohmann::json::parse(slurp(out / "manifest.json"), nullptr, false);
    ASSERT_FALSE(manifest.is_discarded());
    for (const auto& label : manifest["namespaces"]) {
        const auto slug = manifest::namespace_slug(label.get<std::string>());
        const auto catalog = manifest::read_catalog(bytes_of(out / "manifest" / (slug + ".bin")));
        ASSERT_TRUE(catalog) << slug;
        for (const auto& entry : *catalog) {
            const auto name = hex_encode_16(entry.digest);
            const auto shard = out / "shards" / name.substr(0, 2) / (name + ".bin");
            ASSERT_TRUE(fs::is_regular_file(shard)) << shard;
            ASSERT_EQ(manifest::sha256_hex(bytes_of(shard)).substr(0, 32), name) << shard;
        }
    }
    for (const auto& directory : fs::directory_iterator(out / "shards")) {
        if (directory.path().filename().string().size() == 2) continue;  // a prefix directory of shards
        for (const auto& link : fs::directory_iterator(directory.path())) {
            ASSERT_TRUE(fs::is_symlink(link.path())) << link.path();
            const auto target = directory.path() / fs::read_symlink(link.path());
            ASSERT_TRUE(fs::is_regular_file(target)) << link.path();
            EXPECT_EQ(manifest::sha256_hex(bytes_of(target)).substr(0, 32), target.stem().string()) << link.path();
        }
    }
}

std::string which_release(const FileMap& served, const FileMap& old_release, const FileMap& new_release) {
    if (served == old_release) return "old";
    if (served == new_release) return "new";
    return "mixed";
}

// The calls the preloaded library counts, as "<call> <name>", in order.
std::vector<std::string> counted_calls(const fs::path& log) {
    std::vector<std::string> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) calls.push_back(line.substr(line.find(' ') + 1));
    return calls;
}

class ReleaseSwitch : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
        old_world_ = write_world(directory_ / "old.tma", 0);
        new_world_ = write_world(directory_ / "new.tma", 1);
        ASSERT_EQ(bake(old_world_, directory_ / "old").status, 0);
        ASSERT_EQ(bake(new_world_, directory_ / "new").status, 0);
        old_release_ = release_files(directory_ / "old");
        new_release_ = release_files(directory_ / "new");
        ASSERT_NE(old_release_.at("boot.tma"), new_release_.at("boot.tma"));

        // One re-bake of the new world over the old, with every counted call logged.
        const auto out = fresh_copy_of_old("counted");
        ASSERT_EQ(bake(new_world_, out, {{"PAK_FAULT_LOG", (directory_ / "calls.log").string()}}).status, 0);
        calls_ = counted_calls(directory_ / "calls.log");
        for (std::size_t index = 0; index < calls_.size(); ++index) {
            if (calls_[index] == "rename boot.tma") boot_rename_ = index + 1;
            if (calls_[index] == "rename manifest.json") manifest_rename_ = index + 1;
        }
        ASSERT_GT(boot_rename_, 0u);
        ASSERT_GT(manifest_rename_, boot_rename_);
    }
    void TearDown() override { ::unsetenv("SOURCE_DATE_EPOCH"); }

    testing::RunResult bake(const fs::path& world, const fs::path& out,
                            const std::vector<std::pair<std::string, std::string>>& environment = {}) {
        return run_binary(testing::pak_slice_binary(), bake_arguments(world, out), fs::current_path(), [&] {
            if (environment.empty()) return;
            ::setenv("LD_PRELOAD", PAK_FAULT_SHIM, 1);
            // The sanitizers' runtime wants to be loaded first; the library
            // only forwards calls, so the order does not matter here.
            ::setenv("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0", 1);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        });
    }

    // The environment that stops a bake just before the call that was
    // number `point` of the logged bake: that call's text and how many calls
    // of the same text came before it, for the number of calls in the
    // phases before the switch may vary from run to run.
    // Names under the output directory are logged in full: the bake stopped
    // runs on another copy.
    std::vector<std::pair<std::string, std::string>> at_call(std::size_t point, const fs::path& out,
                                                             const std::string& setting,
                                                             std::vector<std::pair<std::string, std::string>> more = {}) {
        const std::string& text = calls_.at(point - 1);
        const auto occurrence = std::count(calls_.begin(), calls_.begin() + static_cast<std::ptrdiff_t>(point), text);
        std::string wanted = text;
        const std::string counted_out = (directory_ / "counted").string();
        if (const auto at = wanted.find(counted_out); at != std::string::npos) {
            wanted.replace(at, counted_out.size(), out.string());
        }
        more.emplace_back("PAK_FAULT_MATCH", wanted);
        more.emplace_back(setting, std::to_string(occurrence));
        return more;
    }

    // The first call from `point` on that every run makes: a shard's prefix
    // directory is made by whichever task needs it first, and only when
    // it is missing then, so those calls vary in number.
    std::size_t steady(std::size_t point) const {
        while (point < calls_.size() && calls_[point - 1].starts_with("mkdir ")) ++point;
        return point;
    }

    testing::RunResult cdn(const std::vector<std::string>& args) { return run_binary(cdn_binary(), args); }

    fs::path fresh_copy_of_old(const std::string& name) {
        const auto out = directory_ / name;
        fs::remove_all(out);
        fs::copy(directory_ / "old", out, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return out;
    }

    // After any stop: prune keeps every shard a link reaches, and a
    // complete bake gives the new release, which verify accepts.
    void expect_pruned_and_completed(const fs::path& out) {
        const auto pruned = cdn({"prune", out.string()});
        EXPECT_EQ(pruned.status, 0) << pruned.out << pruned.err;
        expect_shards_and_links_sound(out);
        const auto completed = bake(new_world_, out);
        ASSERT_EQ(completed.status, 0) << completed.err;
        EXPECT_EQ(release_files(out), new_release_);
        const auto verified = cdn({"verify", out.string()});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        expect_shards_and_links_sound(out);
    }

    TempDir directory_;
    fs::path old_world_, new_world_;
    FileMap old_release_, new_release_;
    std::vector<std::string> calls_;
    std::size_t boot_rename_ = 0, manifest_rename_ = 0;
};

// Some calls of every phase, and every call from the last steps before the
// switch through the first links renamed after it, plus the very last.
std::vector<std::size_t> stopping_points(std::size_t count, std::size_t boot_rename) {
    std::set<std::size_t> points;
    for (std::size_t step = 1; step <= 5; ++step) points.insert(std::max<std::size_t>(1, boot_rename * step / 6));
    for (std::size_t point = boot_rename > 4 ? boot_rename - 4 : 1; point <= std::min(count, boot_rename + 4); ++point) {
        points.insert(point);
    }
    points.insert(count);
    return {points.begin(), points.end()};
}

TEST_F(ReleaseSwitch, AKillAtAnyStepLeavesOneReleaseAndAStopInsideTheSwitchIsNamed) {
    std::set<std::size_t> points;
    for (const std::size_t point : stopping_points(calls_.size(), boot_rename_)) points.insert(steady(point));
    for (const std::size_t point : points) {
        SCOPED_TRACE(fmt::format("killed before call {} ({}) of {}", point, calls_[point - 1], calls_.size()));
        const auto out = fresh_copy_of_old(fmt::format("killed{}", point));
        const auto killed = bake(new_world_, out, at_call(point, out, "PAK_FAULT_KILL_AT"));
        EXPECT_EQ(killed.status, 128 + SIGKILL);
        const std::string served = which_release(release_files(out), old_release_, new_release_);
        const auto verified = cdn({"verify", out.string()});
        if (point > boot_rename_ && point <= manifest_rename_) {
            // Between the switch's own renames: the boot pack is new and the
            // manifest old, which a client and verify both see.
            EXPECT_EQ(served, "mixed");
            EXPECT_NE(verified.out.find("interrupted switch"), std::string::npos) << verified.out;
            EXPECT_EQ(verified.status, 1);
        } else {
            EXPECT_EQ(served, point <= boot_rename_ ? "old" : "new");
            expect_shards_and_links_sound(out);
            EXPECT_EQ(verified.status, 0) << verified.out;
        }
        expect_pruned_and_completed(out);
        fs::remove_all(out);
    }
}

// The state is written after the switch: a kill before its file is made or
// renamed into place leaves the new release served without a state, and the
// next bake takes the full path, records the state again, and the bake after
// that finds nothing to write.
TEST_F(ReleaseSwitch, AKillWhileTheStateIsWrittenLeavesTheNewReleaseAndTheNextBakeRecordsIt) {
    for (const std::string step : {"create .pak-slice-state.", "rename .pak-slice-state"}) {
        const auto call = std::find_if(calls_.begin(), calls_.end(),
                                       [&](const std::string& text) { return text.starts_with(step); });
        ASSERT_NE(call, calls_.end()) << step;
        const auto point = static_cast<std::size_t>(call - calls_.begin()) + 1;
        SCOPED_TRACE(fmt::format("killed before call {} ({})", point, *call));
        const auto out = fresh_copy_of_old(fmt::format("state{}", point));
        EXPECT_EQ(bake(new_world_, out, at_call(point, out, "PAK_FAULT_KILL_AT")).status, 128 + SIGKILL);
        EXPECT_EQ(release_files(out), new_release_);
        EXPECT_FALSE(fs::exists(out / ".pak-slice-state"));

        // Long enough after the world was written for its stat data to be trusted.
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ASSERT_EQ(bake(new_world_, out).status, 0);
        EXPECT_TRUE(fs::is_regular_file(out / ".pak-slice-state"));
        EXPECT_FALSE(fs::exists(out / ".pak-slice-tmp"));
        const auto log = directory_ / fmt::format("after-state{}.log", point);
        ASSERT_EQ(bake(new_world_, out, {{"PAK_FAULT_LOG", log.string()}}).status, 0);
        // Nothing but making sure that the output directory is there.
        auto calls = counted_calls(log);
        std::erase(calls, "mkdir " + out.string());
        EXPECT_EQ(calls, std::vector<std::string>{}) << "the bake after the recorded state changes nothing";
        EXPECT_EQ(cdn({"verify", out.string()}).status, 0);
        fs::remove_all(out);
    }
}

TEST_F(ReleaseSwitch, AFullDiskInAnyPhaseLeavesThePreviousReleaseAndItsError) {
    for (std::size_t step = 1; step <= 6; ++step) {
        const std::size_t point = steady(std::max<std::size_t>(1, boot_rename_ * step / 7));
        SCOPED_TRACE(fmt::format("disk full from call {} ({})", point, calls_[point - 1]));
        const auto out = fresh_copy_of_old(fmt::format("full{}", point));
        const auto failed = bake(new_world_, out, at_call(point, out, "PAK_FAULT_ENOSPC_FROM"));
        EXPECT_EQ(failed.status, 1);
        EXPECT_TRUE(failed.err.starts_with("Error: ")) << failed.err;
        EXPECT_NE(failed.err.find("No space left on device"), std::string::npos) << failed.err;
        EXPECT_EQ(release_files(out), old_release_);
        expect_shards_and_links_sound(out);
        EXPECT_FALSE(fs::exists(out / ".pak-slice-tmp"));
        expect_pruned_and_completed(out);
        fs::remove_all(out);
    }
}

TEST_F(ReleaseSwitch, SigintAndSigtermStopAtASafePointAndSaySo) {
    const std::vector<std::pair<int, int>> signals = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& [signal_number, status] : signals) {
        for (std::size_t step = 1; step <= 3; ++step) {
            const std::size_t point = steady(std::max<std::size_t>(1, (boot_rename_ - 1) * step / 3));
            SCOPED_TRACE(fmt::format("signal {} before call {} ({})", signal_number, point, calls_[point - 1]));
            const auto out = fresh_copy_of_old(fmt::format("signal{}-{}", signal_number, point));
            const auto stopped = bake(new_world_, out,
                                      at_call(point, out, "PAK_FAULT_SIGNAL_AT",
                                              {{"PAK_FAULT_SIGNAL", std::to_string(signal_number)}}));
            EXPECT_EQ(stopped.status, status) << stopped.err;
            EXPECT_EQ(stopped.err, fmt::format("pak-slice: interrupted by {} before the switch: the previous release "
                                               "is still served\n",
                                               signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
            EXPECT_EQ(release_files(out), old_release_);
            EXPECT_FALSE(fs::exists(out / ".pak-slice-tmp"));
            for (const auto& entry : fs::recursive_directory_iterator(out / "shards")) {
                EXPECT_FALSE(entry.path().filename().string().starts_with(".pak-slice-next.")) << entry.path();
            }
            expect_shards_and_links_sound(out);
            expect_pruned_and_completed(out);
            fs::remove_all(out);
        }
    }
}

// The names under shards/ that a bake stages links under.
std::vector<std::string> staged_names(const fs::path& out) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(out / "shards")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".pak-slice-next.0x")) names.push_back(entry.path().lexically_relative(out).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A run killed after staging its links leaves them; the next bake, of the
// release the served links already name, stages nothing over them, and
// removes them all the same: links only, as themselves, under the names a
// bake makes and no other.
TEST_F(ReleaseSwitch, ABakeRemovesTheStagedLinksARunKilledBeforeItsSwitchLeft) {
    const auto out = fresh_copy_of_old("leftovers");
    const auto killed = bake(new_world_, out, at_call(boot_rename_, out, "PAK_FAULT_KILL_AT"));
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    ASSERT_FALSE(staged_names(out).empty()) << "the killed run staged no link";
    const fs::path links = out / "shards/eor-portal";
    const fs::path outside = directory_ / "outside.txt";
    std::ofstream(outside) << "not the bake's";
    fs::create_symlink(outside, links / ".pak-slice-next.0x0FFFFFFF.bin");
    std::ofstream(links / ".pak-slice-next.notes") << "not a name the bake makes";

    const auto completed = bake(old_world_, out);
    ASSERT_EQ(completed.status, 0) << completed.err;
    EXPECT_EQ(release_files(out), old_release_);
    EXPECT_EQ(staged_names(out), std::vector<std::string>{});
    EXPECT_EQ(slurp(outside), "not the bake's");
    EXPECT_EQ(slurp(links / ".pak-slice-next.notes"), "not a name the bake makes");
    fs::remove(links / ".pak-slice-next.notes");
    expect_shards_and_links_sound(out);
}

// Whether a client that checks boot.tma against the manifest accepts the set.
bool client_accepts(const FileMap& served) {
    if (!served.contains("manifest.json") || !served.contains("boot.tma")) return false;
    const auto manifest = nlohmann::json::parse(served.at("manifest.json"), nullptr, false);
    const std::string& boot = served.at("boot.tma");
    return !manifest.is_discarded() &&
           manifest::sha256_hex(Bytes(boot.begin(), boot.end())) == manifest["boot_pack"]["sha256"].get<std::string>();
}

// A switch killed half-way leaves a boot pack the old manifest does not
// describe. The bake that completes it, here of the old world again, must
// not make the old manifest and boot pack agree while the catalogs are new:
// it renames the boot pack last, so that a kill at any step of its switch
// leaves a set a client either refuses or takes as one release.
TEST_F(ReleaseSwitch, TheBakeAfterAStopInsideTheSwitchNeverServesAnAgreeingMixedSet) {
    for (const std::size_t first_stop : {boot_rename_ + 1, manifest_rename_}) {
        SCOPED_TRACE(fmt::format("first bake killed before call {} ({})", first_stop, calls_[first_stop - 1]));
        const auto torn = fresh_copy_of_old("torn");
        ASSERT_EQ(bake(new_world_, torn, at_call(first_stop, torn, "PAK_FAULT_KILL_AT")).status, 128 + SIGKILL);
        ASSERT_FALSE(client_accepts(release_files(torn)));
        // The calls of the completing bake, logged once.
        const auto logged = directory_ / "torn-logged";
        fs::remove_all(logged);
        fs::copy(torn, logged, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        const auto log = directory_ / "torn-calls.log";
        fs::remove(log);
        ASSERT_EQ(bake(old_world_, logged, {{"PAK_FAULT_LOG", log.string()}}).status, 0);
        EXPECT_EQ(release_files(logged), old_release_);
        const auto calls = counted_calls(log);
        std::vector<std::string> renames;
        for (const std::string& call : calls) {
            if (call.starts_with("rename ") && !call.starts_with("rename .pak-slice-next.")) renames.push_back(call);
        }
        for (std::size_t index = 0; index < renames.size(); ++index) {
            SCOPED_TRACE(fmt::format("completing bake killed before {}", renames[index]));
            const auto out = directory_ / "completing";
            fs::remove_all(out);
            fs::copy(torn, out, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            const auto occurrence = std::count(renames.begin(), renames.begin() + static_cast<std::ptrdiff_t>(index) + 1,
                                               renames[index]);
            const auto killed = bake(old_world_, out, {{"PAK_FAULT_MATCH", renames[index]},
                                                       {"PAK_FAULT_KILL_AT", std::to_string(occurrence)}});
            // A run that got past the rename would show nothing of the step.
            ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
            const FileMap served = release_files(out);
            if (client_accepts(served)) {
                EXPECT_NE(which_release(served, old_release_, new_release_), "mixed");
            }
        }
    }
}

// A client that reads manifest.json, then the catalogs, then boot.tma, and
// accepts the set when boot.tma is the one its manifest describes, never
// accepts a mixed set while bakes follow each other, some of them killed.
// Each bake is of a world of its own: the boot pack is what the client
// checks, so a client whose reads span two switches that bring back an
// earlier release's very boot pack could not tell, and a release does not
// come back byte for byte.
TEST_F(ReleaseSwitch, AClientReadingInALoopNeverAcceptsAMixedSet) {
    constexpr int ROUNDS = 12;
    std::vector<fs::path> worlds;
    std::vector<FileMap> releases = {old_release_};
    std::set<std::string> catalogs;
    for (int round = 0; round < ROUNDS; ++round) {
        worlds.push_back(write_world(directory_ / fmt::format("round{}.tma", round), static_cast<std::uint32_t>(round) + 2));
        const auto baked = directory_ / fmt::format("release{}", round);
        ASSERT_EQ(bake(worlds.back(), baked).status, 0);
        releases.push_back(release_files(baked));
        for (const auto& [path, bytes] : releases.back()) {
            if (path.starts_with("manifest/")) catalogs.insert(path);
        }
    }
    const auto out = fresh_copy_of_old("watched");
    std::atomic<bool> baking{true};
    std::atomic<int> accepted{0}, refused{0}, mixed_accepted{0};
    std::thread client([&] {
        while (baking.load()) {
            FileMap seen;
            seen["manifest.json"] = slurp(out / "manifest.json");
            for (const std::string& path : catalogs) seen[path] = slurp(out / path);
            seen["boot.tma"] = slurp(out / "boot.tma");
            const auto manifest = nlohmann::json::parse(seen["manifest.json"], nullptr, false);
            if (manifest.is_discarded() ||
                manifest::sha256_hex(Bytes(seen["boot.tma"].begin(), seen["boot.tma"].end())) !=
                    manifest["boot_pack"]["sha256"].get<std::string>()) {
                ++refused;
                continue;
            }
            ++accepted;
            // Catalog files a release does not have read as empty here.
            std::erase_if(seen, [](const auto& file) { return file.second.empty(); });
            if (std::ranges::find(releases, seen) == releases.end()) ++mixed_accepted;
        }
    });
    for (int round = 0; round < ROUNDS; ++round) {
        if (round % 3 == 2) {
            const std::size_t point = boot_rename_ + static_cast<std::size_t>(round % 5);
            const auto killed = bake(worlds[round], out, at_call(point, out, "PAK_FAULT_KILL_AT"));
            EXPECT_EQ(killed.status, 128 + SIGKILL) << calls_[point - 1];
        } else {
            (void)bake(worlds[round], out);
        }
    }
    baking = false;
    client.join();
    EXPECT_EQ(mixed_accepted.load(), 0) << accepted.load() << " accepted, " << refused.load() << " refused";
    EXPECT_GT(accepted.load(), 0);
}

}  // namespace
}  // namespace pak::tools
