// A bake killed at any moment while it re-bakes into its previous output
// leaves what a client reads whole and consistent, and the next complete
// run leaves the tree of a fresh bake. Also: the progress line, which only
// a terminal sees.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest.hpp"
#include "manifest/v2.hpp"
#include "killed_bake.hpp"
#include "run/stamps.hpp"
#include "output_tree.hpp"
#include "run_binary.hpp"
#include "test_world.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using dat::testing::TempDir;
using testing::Bytes;
using testing::output_tree;
using testing::run_pak_slice;
using testing::slurp;

Bytes bytes_of(const fs::path& path) {
    const std::string text = slurp(path);
    return Bytes(text.begin(), text.end());
}

// The paths where two trees differ, rather than the trees themselves.
std::vector<std::string> differences(const std::map<std::string, std::string>& got,
                                     const std::map<std::string, std::string>& expected) {
    std::vector<std::string> paths;
    for (const auto& [path, content] : got) {
        const auto found = expected.find(path);
        if (found == expected.end()) paths.push_back("unexpected " + path);
        else if (found->second != content) paths.push_back("different " + path);
    }
    for (const auto& [path, content] : expected) {
        if (!got.contains(path)) paths.push_back("missing " + path);
    }
    return paths;
}

std::string digest_hex(const Bytes& bytes) { return manifest::sha256_hex(bytes); }

// The file a convention link names is a shard whose name is its content's digest.
void expect_links_reach_matching_shards(const fs::path& out) {
    if (!fs::exists(out / "shards")) return;
    for (const auto& directory : fs::directory_iterator(out / "shards")) {
        if (directory.path().filename().string().size() == 2) continue;  // a prefix directory of shards
        for (const auto& link : fs::directory_iterator(directory.path())) {
            ASSERT_TRUE(fs::is_symlink(link.path())) << link.path();
            const auto target = directory.path() / fs::read_symlink(link.path());
            ASSERT_TRUE(fs::is_regular_file(target)) << link.path();
            EXPECT_EQ(digest_hex(bytes_of(target)).substr(0, 32), target.stem().string()) << link.path();
        }
    }
}

// Every shard file the manifest leads to holds the bytes it names.
void expect_shards_whole(const fs::path& out, const std::string& version, const nlohmann::json& manifest) {
    if (version == "1") {
        for (const auto& [key, shard] : manifest["shards"].items()) {
            const auto bytes = bytes_of(out / shard["url"].get<std::string>());
            ASSERT_EQ(digest_hex(bytes), shard["sha256"].get<std::string>()) << key;
            ASSERT_EQ(bytes.size(), shard["size"].get<std::uint64_t>()) << key;
        }
        return;
    }
    for (const auto& label : manifest["namespaces"]) {
        const auto slug = manifest::namespace_slug(label.get<std::string>());
        const auto catalog = manifest::read_catalog(bytes_of(out / "manifest" / (slug + ".bin")));
        ASSERT_TRUE(catalog) << slug << ": " << catalog.error();
        for (const auto& entry : *catalog) {
            const auto name = hex_encode_16(entry.digest);
            const auto bytes = bytes_of(out / "shards" / name.substr(0, 2) / (name + ".bin"));
            ASSERT_EQ(digest_hex(bytes).substr(0, 32), name) << slug << " " << entry.file_id;
            ASSERT_EQ(bytes.size(), entry.size);
        }
    }
    expect_links_reach_matching_shards(out);
}

// What a client reads, checked after a kill: the manifest (of whichever run
// it is), the boot pack it describes, every shard it leads to. A kill that
// lands between the renames of the release switch leaves a boot pack the
// manifest does not describe: a client refuses that pair and tries again,
// so there is nothing it would read to check (the switch's own tests stop
// a run at each of its steps). Returns false for such a pair.
bool expect_client_view_whole(const fs::path& out, const std::string& version) {
    const auto manifest = nlohmann::json::parse(slurp(out / "manifest.json"), nullptr, false);
    EXPECT_FALSE(manifest.is_discarded());
    if (manifest.is_discarded()) return true;
    const auto boot = bytes_of(out / "boot.tma");
    if (boot.size() != manifest["boot_pack"]["size"].get<std::uint64_t>() ||
        digest_hex(boot) != manifest["boot_pack"]["sha256"].get<std::string>()) {
        return false;
    }
    expect_shards_whole(out, version, manifest);
    return true;
}

TEST(KilledBake, LeavesAWholeClientViewAndTheNextRunFinishesTheTree) {
    TempDir directory;
    const auto world_a = testing::write_changing_world(directory / "a.tma", 0);
    const auto world_b = testing::write_changing_world(directory / "b.tma", 1);
    ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1);
    for (const std::string version : {"1", "2"}) {
        SCOPED_TRACE("schema " + version);
        auto bake = [&](const fs::path& world, const fs::path& out) {
            return std::vector<std::string>{"--input", world, "--output", out, "--manifest-version", version};
        };
        const auto out = directory / ("out" + version);
        ASSERT_EQ(run_pak_slice(bake(world_a, out)).status, 0);

        // What completed runs of A and then B leave (a run removes nothing
        // an earlier one wrote), timing the second, a re-bake, to spread
        // the kills over one.
        const auto expected = directory / ("expected" + version);
        ASSERT_EQ(run_pak_slice(bake(world_a, expected)).status, 0);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(run_pak_slice(bake(world_b, expected)).status, 0);
        const auto length = std::chrono::steady_clock::now() - start;

        int stopped_inside_switch = 0;
        bool whole_before = true;
        for (int moment = 1; moment <= 8; ++moment) {
            SCOPED_TRACE(fmt::format("killed at {}/9", moment));
            const pid_t child = testing::start_bake(bake(moment % 2 == 1 ? world_b : world_a, out));
            std::this_thread::sleep_for(length * moment / 9);
            ::kill(child, SIGKILL);
            int status = 0;
            ::waitpid(child, &status, 0);
            // A pair left disagreeing stays so until a later run gets
            // through its own switch: only the kill that left it counts.
            const bool whole = expect_client_view_whole(out, version);
            if (!whole && whole_before) ++stopped_inside_switch;
            whole_before = whole;
        }
        // The switch is a few renames in a run of a second or more: of these
        // eight kills, one at the most lands inside it.
        EXPECT_LE(stopped_inside_switch, 1);
        const auto completed = run_pak_slice(bake(world_b, out));
        EXPECT_EQ(completed.status, 0) << completed.err;
        EXPECT_EQ(differences(output_tree(out), output_tree(expected)), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(out / ".pak-slice-tmp"));
    }
    ::unsetenv("SOURCE_DATE_EPOCH");
}

// Runs a bake with standard error on a pseudo-terminal and returns what the terminal got.
std::string terminal_output_of_bake(const std::vector<std::string>& args, std::string& out) {
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) return "no pseudo-terminal";
    const std::string side = ::ptsname(terminal);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe";
    const std::string binary = testing::pak_slice_binary();
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        const int other = ::open(side.c_str(), O_RDWR);
        ::dup2(other, 2);
        ::dup2(pipe_fds[1], 1);
        std::vector<char*> argv{const_cast<char*>(binary.c_str())};
        for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    std::string seen;
    char buffer[4096];
    // The terminal reads EIO once the child, its only other holder, is gone.
    for (ssize_t count; (count = ::read(terminal, buffer, sizeof buffer)) > 0;) seen.append(buffer, count);
    for (ssize_t count; (count = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, count);
    ::close(pipe_fds[0]);
    ::close(terminal);
    ::waitpid(child, nullptr, 0);
    return seen;
}

TEST(Progress, OneClearedLineOnATerminalAndNothingOnAPipe) {
    TempDir directory;
    const auto world = testing::write_changing_world(directory / "a.tma", 0);
    std::string out;
    const std::string terminal = terminal_output_of_bake({"--input", world, "--output", directory / "tty"}, out);
    const std::string clear = "\r\x1b[K";
    EXPECT_TRUE(terminal.starts_with(clear)) << terminal;
    EXPECT_TRUE(terminal.ends_with(clear)) << terminal;
    EXPECT_EQ(terminal.find('\n'), std::string::npos) << "one line, redrawn in place";
    EXPECT_TRUE(out.ends_with("manifest.json at \"" + (directory / "tty/manifest.json").string() + "\"\n")) << out;

    const auto piped = run_pak_slice({"--input", world, "--output", directory / "pipe"});
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err, "");
}

}  // namespace
}  // namespace pak::tools
