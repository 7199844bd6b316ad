// A signing re-bake killed at any moment never leaves a directory that
// pak-cdn verify --trusted-key accepts with files the release does not vouch for.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <thread>

#include "cdn_testing.hpp"
#include "killed_bake.hpp"
#include "manifest/release.hpp"
#include "manifest/v2.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::slurp;
using tools::testing::TempDir;

std::string digest_of_file(const fs::path& path) {
    const std::string text = slurp(path);
    return manifest::to_hex(manifest::Sha256().digest(Bytes(text.begin(), text.end())));
}

// What an accepted directory must hold: every file the release lists as
// listed, and the manifest, boot pack and every catalog the manifest names listed.
void expect_release_vouches_for_everything(const fs::path& out) {
    const std::string text = slurp(out / "release.json");
    const auto release = manifest::parse_release(Bytes(text.begin(), text.end()));
    ASSERT_TRUE(release) << release.error();
    for (const auto& file : release->files) {
        ASSERT_TRUE(fs::is_regular_file(out / file.path)) << file.path;
        EXPECT_EQ(fs::file_size(out / file.path), file.size) << file.path;
        EXPECT_EQ(digest_of_file(out / file.path), manifest::to_hex(file.sha256)) << file.path;
    }
    const auto manifest = nlohmann::json::parse(slurp(out / "manifest.json"));
    std::vector<std::string> wanted = {"manifest.json", "boot.tma"};
    for (const auto& label : manifest["namespaces"]) {
        wanted.push_back("manifest/" + manifest::namespace_slug(label.get<std::string>()) + ".bin");
    }
    for (const std::string& path : wanted) EXPECT_NE(manifest::find_release_file(*release, path), nullptr) << path;
}

TEST(SignedRelease, AKilledSigningRebakeNeverLeavesFilesTheReleaseDoesNotVouchFor) {
    TempDir directory;
    const auto world_a = tools::testing::write_changing_world(directory / "a.tma", 0);
    const auto world_b = tools::testing::write_changing_world(directory / "b.tma", 1);
    const fs::path public_key = directory / "release.pub";
    const fs::path secret_key = directory / "release.key";
    ASSERT_EQ(std::system(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null", public_key.string(),
                                      secret_key.string()).c_str()),
              0);
    auto bake = [&](const fs::path& world, const fs::path& out) {
        return std::vector<std::string>{"--input", world, "--output", out, "--sign-key", secret_key};
    };
    const fs::path out = directory / "out";
    ASSERT_EQ(tools::testing::run_pak_slice(bake(world_a, out)).status, 0);

    // The length of one signing re-bake, to spread the kills over one.
    const fs::path timing = directory / "timing";
    ASSERT_EQ(tools::testing::run_pak_slice(bake(world_a, timing)).status, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(tools::testing::run_pak_slice(bake(world_b, timing)).status, 0);
    const auto length = std::chrono::steady_clock::now() - start;

    for (int moment = 1; moment <= 8; ++moment) {
        SCOPED_TRACE(fmt::format("killed at {}/9", moment));
        const pid_t child = tools::testing::start_bake(bake(moment % 2 == 1 ? world_b : world_a, out));
        std::this_thread::sleep_for(length * moment / 9);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const RunResult verified = run_pak_cdn({"verify", "--trusted-key", public_key.string(), out.string()});
        // A refusal is always allowed (a client may retry); an acceptance must be right.
        if (verified.status == 0) expect_release_vouches_for_everything(out);
    }
    ASSERT_EQ(tools::testing::run_pak_slice(bake(world_b, out)).status, 0);
    const RunResult verified = run_pak_cdn({"verify", "--trusted-key", public_key.string(), out.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    expect_release_vouches_for_everything(out);
}

}  // namespace
}  // namespace pak::cdn
