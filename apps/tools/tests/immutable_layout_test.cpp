// The immutable layout end to end: release directories named from their
// files, fixed names sharing their inodes, re-bakes that write nothing,
// switching layouts both ways, signed release files that minisign itself
// verifies, and kills that never leave a root naming a missing or partial file.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <set>
#include <thread>

#include "client/manifest_document.hpp"
#include "manifest/catalog.hpp"
#include "manifest/layout.hpp"
#include "manifest/release.hpp"
#include "manifest/release_directory.hpp"
#include "killed_bake.hpp"
#include "output_tree.hpp"
#include "run_binary.hpp"
#include "test_world.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using dat::testing::TempDir;
using testing::Bytes;
using testing::inode_of;
using testing::output_tree;
using testing::run_pak_slice;
using testing::slurp;

Bytes bytes_of(const fs::path& path) {
    const std::string text = slurp(path);
    return Bytes(text.begin(), text.end());
}

std::string digest_hex(const fs::path& path) { return manifest::sha256_hex(bytes_of(path)); }

std::vector<std::string> bake_args(const fs::path& world, const fs::path& out, std::string_view layout) {
    return {"--input", world, "--output", out, "--layout", std::string(layout)};
}

testing::RunResult run_pak_cdn(const std::vector<std::string>& args) { return testing::run_binary(PAK_CDN_BIN, args); }

// A fixed stamp, so that two bakes of one world give the same manifest.
class StampedTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("SOURCE_DATE_EPOCH", "1700000000", 1); }
    void TearDown() override { ::unsetenv("SOURCE_DATE_EPOCH"); }
};

client::ManifestDocument read_manifest(const fs::path& out) {
    const Bytes text = bytes_of(out / "manifest.json");
    auto document = client::parse_manifest(text);
    EXPECT_TRUE(document) << document.error().display();
    return document ? std::move(*document) : client::ManifestDocument{};
}

// What is wrong with the store as a client of the immutable layout reads it:
// the root, the boot pack and catalogs it names, every shard they lead to
// and, when it names one, the signed release file and its signature beside
// it. Empty when every file is there and whole.
std::string immutable_view_problem(const fs::path& out) {
    const Bytes text = bytes_of(out / "manifest.json");
    auto document = client::parse_manifest(text);
    if (!document) return document.error().display();
    if (client::layout_of(*document) != manifest::StoreLayout::Immutable) return "not the immutable layout";
    const fs::path boot = out / document->boot_pack.url;
    if (!fs::is_regular_file(boot) || digest_hex(boot) != manifest::to_hex(document->boot_pack.sha256)) {
        return "boot pack " + document->boot_pack.url;
    }
    for (const std::string& label : document->namespaces) {
        const auto path = client::fill_catalog_template(document->catalog_url_template, manifest::namespace_slug(label));
        if (!path || !fs::is_regular_file(out / *path)) return "catalog of " + label;
        const auto entries = manifest::read_catalog(bytes_of(out / *path));
        if (!entries) return *path + ": " + entries.error();
        for (const auto& entry : *entries) {
            const auto shard = out / manifest::shard_path(entry.digest);
            if (!fs::is_regular_file(shard) || fs::file_size(shard) != entry.size) return "shard of " + *path;
        }
    }
    if (!document->release) return "";
    const fs::path release_path = out / document->release->url;
    if (!fs::is_regular_file(release_path) || digest_hex(release_path) != manifest::to_hex(document->release->sha256)) {
        return "release file " + document->release->url;
    }
    if (!fs::is_regular_file(out / manifest::signature_path(document->release->url))) return "signature";
    const auto release = manifest::parse_release(bytes_of(release_path));
    if (!release) return release.error();
    if (auto problem = manifest::manifest_copy_problem(*release, text)) return *problem;
    for (const auto& file : release->files) {
        if (!fs::is_regular_file(out / file.path) || digest_hex(out / file.path) != manifest::to_hex(file.sha256)) {
            return "listed " + file.path;
        }
    }
    return "";
}

// The release directory the manifest names, checked against the formula
// its name comes from, with every file a hard link of the fixed name's.
void expect_release_directory_of_fixed_files(const fs::path& out) {
    const client::ManifestDocument document = read_manifest(out);
    ASSERT_EQ(client::layout_of(document), manifest::StoreLayout::Immutable);
    const std::string id(*manifest::release_id_of_path(document.boot_pack.url));
    std::vector<manifest::ReleaseFile> files;
    std::vector<std::string> paths = {"boot.tma"};
    for (const auto& label : document.namespaces) paths.push_back(manifest::catalog_path(label));
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const fs::path in_release = out / "releases" / id / path;
        ASSERT_TRUE(fs::is_regular_file(in_release));
        EXPECT_EQ(inode_of(in_release), inode_of(out / path));
        manifest::ReleaseFile file{path, fs::file_size(in_release), {}};
        file.sha256 = manifest::Sha256().digest(bytes_of(in_release));
        files.push_back(file);
    }
    EXPECT_EQ(manifest::release_id(files), id);
}

TEST_F(StampedTest, ReleaseNamesAreStableAndAnIdenticalReBakeWritesNothing) {
    TempDir directory;
    const auto world = testing::write_changing_world(directory / "a.tma", 0);
    const auto out = directory / "out";
    const auto result = run_pak_slice(bake_args(world, out, "immutable"));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(immutable_view_problem(out), "");
    expect_release_directory_of_fixed_files(out);
    const auto verified = run_pak_cdn({"verify", out.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    const auto tree = output_tree(out);
    const auto manifest_inode = inode_of(out / "manifest.json");
    const auto again = run_pak_slice(bake_args(world, out, "immutable"));
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(output_tree(out), tree);
    EXPECT_EQ(inode_of(out / "manifest.json"), manifest_inode) << "nothing written";

    // A bake into a fresh directory gives the same names and bytes.
    const auto fresh = directory / "fresh";
    ASSERT_EQ(run_pak_slice(bake_args(world, fresh, "immutable")).status, 0);
    EXPECT_EQ(output_tree(fresh), tree);
}

// What stands in the release directory is outside input too: a re-bake
// finds a damaged or replaced file there, and replaces it without following
// a link planted in its place.
TEST_F(StampedTest, AReBakeRepairsItsReleaseDirectoryAndFollowsNoLinkInIt) {
    TempDir directory;
    const auto world = testing::write_changing_world(directory / "a.tma", 0);
    const auto outside = directory / "outside.bin";
    const std::string outside_bytes = "not the output's";
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> damages = {
        {"a catalog cut short", [](const fs::path& file) { fs::resize_file(file, 3); }},
        {"the boot pack removed", [](const fs::path& file) { fs::remove(file); }},
        {"a link in place of the boot pack", [&](const fs::path& file) {
             fs::remove(file);
             fs::create_symlink(outside, file);
         }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        std::ofstream(outside) << outside_bytes;
        const auto out = directory / "out";
        fs::remove_all(out);
        ASSERT_EQ(run_pak_slice(bake_args(world, out, "immutable")).status, 0);
        const auto release = out / fs::path(read_manifest(out).boot_pack.url).parent_path();
        damage(name.starts_with("a catalog") ? release / "manifest" / "eor-cell.bin" : release / "boot.tma");
        const auto result = run_pak_slice(bake_args(world, out, "immutable"));
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(immutable_view_problem(out), "");
        expect_release_directory_of_fixed_files(out);
        EXPECT_EQ(slurp(outside), outside_bytes);
    }
}

TEST_F(StampedTest, ADirectorySwitchesBetweenLayoutsBothWays) {
    TempDir directory;
    const fs::path worlds[] = {testing::write_changing_world(directory / "a.tma", 0), testing::write_changing_world(directory / "b.tma", 1)};
    const auto out = directory / "out";
    std::set<std::string> release_ids;
    // A fixed bake of a world into a fresh directory: what a switch back must give byte for byte.
    auto fresh_fixed_manifest = [&](int world) {
        const auto fresh = directory / fmt::format("fixed{}", world);
        if (!fs::exists(fresh)) {
            EXPECT_EQ(run_pak_slice(bake_args(worlds[world], fresh, "fixed")).status, 0);
        }
        return slurp(fresh / "manifest.json");
    };
    const std::vector<std::pair<int, std::string>> steps = {
        {0, "fixed"}, {0, "immutable"}, {1, "immutable"}, {1, "fixed"}, {0, "immutable"}, {0, "fixed"}};
    for (const auto& [world, layout] : steps) {
        SCOPED_TRACE(fmt::format("world {} {}", world, layout));
        const auto result = run_pak_slice(bake_args(worlds[world], out, layout));
        ASSERT_EQ(result.status, 0) << result.err;
        const auto verified = run_pak_cdn({"verify", out.string()});
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        if (layout == "fixed") {
            EXPECT_EQ(slurp(out / "manifest.json"), fresh_fixed_manifest(world));
            continue;
        }
        EXPECT_EQ(immutable_view_problem(out), "");
        expect_release_directory_of_fixed_files(out);
        release_ids.insert(std::string(*manifest::release_id_of_path(read_manifest(out).boot_pack.url)));
    }
    // One release directory per release baked in this layout, nothing else.
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(out / "releases")) found.insert(entry.path().filename().string());
    EXPECT_EQ(found, release_ids);
    EXPECT_EQ(release_ids.size(), 2u);
}

// A key pair made by minisign without a password.
struct KeyPair {
    fs::path public_key, secret_key;
};

KeyPair make_keys(const fs::path& directory) {
    KeyPair keys{directory / "release.pub", directory / "release.key"};
    EXPECT_EQ(std::system(fmt::format("minisign -G -W -p '{}' -s '{}' >/dev/null", keys.public_key.string(),
                                      keys.secret_key.string()).c_str()),
              0);
    return keys;
}

std::uint64_t signed_sequence(const fs::path& out) {
    const client::ManifestDocument document = read_manifest(out);
    if (document.release) return manifest::parse_release(bytes_of(out / document.release->url)).value().sequence;
    return manifest::parse_release(bytes_of(out / "release.json")).value().sequence;
}

TEST_F(StampedTest, SignedReleaseFileIsNamedByItsDigestAndMinisignVerifiesIt) {
    TempDir directory;
    const auto world = testing::write_changing_world(directory / "a.tma", 0);
    const KeyPair keys = make_keys(directory.path());
    const auto out = directory / "out";
    auto signed_bake = [&](std::string_view layout, std::vector<std::string> more = {}) {
        auto args = bake_args(world, out, layout);
        args.insert(args.end(), {"--sign-key", keys.secret_key.string()});
        args.insert(args.end(), more.begin(), more.end());
        const auto result = run_pak_slice(args);
        EXPECT_EQ(result.status, 0) << result.err;
    };
    signed_bake("immutable");
    EXPECT_EQ(immutable_view_problem(out), "");
    const client::ManifestDocument document = read_manifest(out);
    ASSERT_TRUE(document.release);
    const fs::path release_file = out / document.release->url;
    EXPECT_EQ(release_file.filename().string(), "release-" + digest_hex(release_file) + ".json");
    EXPECT_EQ(release_file.parent_path(), (out / document.boot_pack.url).parent_path());
    EXPECT_FALSE(fs::exists(out / "release.json")) << "no second mutable name";
    EXPECT_EQ(std::system(fmt::format("minisign -V -q -m '{}' -p '{}'", release_file.string(), keys.public_key.string()).c_str()), 0);
    const auto verified = run_pak_cdn({"verify", out.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

    // Each signing follows the last, through an unchanged re-bake, pak-cdn
    // sign, a full re-bake and switches of layout, which leave no root
    // naming the release before.
    EXPECT_EQ(signed_sequence(out), 1u);
    signed_bake("immutable");
    EXPECT_EQ(signed_sequence(out), 2u);
    // Signing an unchanged release wrote the root again, and the state knows it.
    const auto unchanged = run_pak_slice(bake_args(world, out, "immutable"), fs::current_path(),
                                         [] { ::setenv("PAK_SLICE_LOG", "info", 1); });
    EXPECT_NE(unchanged.err.find("nothing to write"), std::string::npos) << unchanged.err;
    EXPECT_EQ(signed_sequence(out), 2u);
    ASSERT_EQ(run_pak_cdn({"sign", "--key", keys.secret_key.string(), out.string()}).status, 0);
    EXPECT_EQ(signed_sequence(out), 3u);
    EXPECT_EQ(immutable_view_problem(out), "");
    signed_bake("immutable", {"--full"});
    EXPECT_EQ(signed_sequence(out), 4u);
    signed_bake("fixed");
    EXPECT_EQ(signed_sequence(out), 5u);
    signed_bake("immutable");
    EXPECT_EQ(signed_sequence(out), 6u);
    EXPECT_EQ(immutable_view_problem(out), "");
    EXPECT_FALSE(fs::exists(out / "release.json")) << "the fixed release went with the switch";
}

// The switch of this layout is one rename: wherever a kill lands, the root
// is the previous one or the new one, and every file it names is there whole.
TEST(KilledImmutableBake, EveryRootNamesOnlyWholeFiles) {
    TempDir directory;
    const fs::path worlds[] = {testing::write_changing_world(directory / "a.tma", 0), testing::write_changing_world(directory / "b.tma", 1)};
    const KeyPair keys = make_keys(directory.path());
    auto bake = [&](int world, const fs::path& out) {
        auto args = bake_args(worlds[world], out, "immutable");
        args.insert(args.end(), {"--sign-key", keys.secret_key.string()});
        return args;
    };
    const auto out = directory / "out";
    ASSERT_EQ(run_pak_slice(bake(0, out)).status, 0);
    // The length of one re-bake, to spread the kills over one.
    const auto timing = directory / "timing";
    ASSERT_EQ(run_pak_slice(bake(0, timing)).status, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(run_pak_slice(bake(1, timing)).status, 0);
    const auto length = std::chrono::steady_clock::now() - start;

    for (int moment = 1; moment <= 8; ++moment) {
        SCOPED_TRACE(fmt::format("killed at {}/9", moment));
        const pid_t child = testing::start_bake(bake(moment % 2, out));
        std::this_thread::sleep_for(length * moment / 9);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        EXPECT_EQ(immutable_view_problem(out), "");
    }
    const auto completed = run_pak_slice(bake(1, out));
    ASSERT_EQ(completed.status, 0) << completed.err;
    EXPECT_EQ(immutable_view_problem(out), "");
    expect_release_directory_of_fixed_files(out);
    const auto verified = run_pak_cdn({"verify", "--trusted-key", keys.public_key.string(), out.string()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// A kill just before each step from the first file of the new release
// directory through the rename of manifest.json, the switch, and the step
// after it: the root is the previous one before the switch and the new one
// after, each naming only whole files.
TEST_F(StampedTest, AKillAtEachStepAroundTheSwitchLeavesTheOldOrTheNewRootWhole) {
    TempDir directory;
    const fs::path worlds[] = {testing::write_changing_world(directory / "a.tma", 0), testing::write_changing_world(directory / "b.tma", 1)};
    const KeyPair keys = make_keys(directory.path());
    using Environment = std::vector<std::pair<std::string, std::string>>;
    auto bake = [&](int world, const fs::path& out, const Environment& environment = {}) {
        auto args = bake_args(worlds[world], out, "immutable");
        // Signed at the fixed stamp, long ago: valid for as long as a release may be.
        args.insert(args.end(), {"--sign-key", keys.secret_key.string(), "--sign-expires-in", "36500"});
        return testing::run_binary(testing::pak_slice_binary(), args, fs::current_path(), [&] {
            if (environment.empty()) return;
            ::setenv("LD_PRELOAD", PAK_FAULT_SHIM, 1);
            ::setenv("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0", 1);
            for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        });
    };
    const auto old_out = directory / "old";
    ASSERT_EQ(bake(0, old_out).status, 0);
    const std::string old_root = slurp(old_out / "manifest.json");
    auto copy_of_old = [&](const std::string& name) {
        const auto out = directory / name;
        fs::copy(old_out, out, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return out;
    };
    // Two logged runs: a temporary name with the process id in it is one no other run repeats.
    auto logged_calls = [&](const std::string& name) {
        const auto logged = copy_of_old(name);
        const auto log_path = directory / (name + ".log");
        EXPECT_EQ(bake(1, logged, {{"PAK_FAULT_LOG", log_path.string()}}).status, 0);
        std::vector<std::string> calls;
        std::ifstream log(log_path);
        for (std::string line; std::getline(log, line);) calls.push_back(line.substr(line.find(' ') + 1));
        return calls;
    };
    const std::vector<std::string> calls = logged_calls("logged");
    const std::vector<std::string> again = logged_calls("logged-again");
    const std::string new_root = slurp(directory / "logged" / "manifest.json");
    const auto first_link = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.starts_with("link "); });
    const auto switched = std::find(calls.begin(), calls.end(), "rename manifest.json");
    ASSERT_TRUE(first_link < switched && switched != calls.end());
    // The release directory's boot pack is renamed to the same name first; the fixed one's comes last.
    const auto fixed_boot_rename = std::find(std::make_reverse_iterator(switched), calls.rend(), "rename boot.tma").base() - 1;
    ASSERT_TRUE(first_link < fixed_boot_rename);

    for (auto call = first_link; call <= switched + 1 && call != calls.end(); ++call) {
        if (std::find(again.begin(), again.end(), *call) == again.end()) continue;
        const auto occurrence = std::count(calls.begin(), call + 1, *call);
        SCOPED_TRACE(fmt::format("killed before {} ({})", *call, occurrence));
        const auto out = copy_of_old(fmt::format("killed{}", call - calls.begin()));
        const auto killed = bake(1, out, {{"PAK_FAULT_MATCH", *call}, {"PAK_FAULT_KILL_AT", std::to_string(occurrence)}});
        EXPECT_EQ(killed.status, 128 + SIGKILL);
        EXPECT_EQ(slurp(out / "manifest.json"), call <= switched ? old_root : new_root);
        EXPECT_EQ(immutable_view_problem(out), "");
        // The root's release passes a signed check; only between the renames
        // of the fixed names do those disagree, which verify names.
        const auto verified = run_pak_cdn({"verify", "--trusted-key", keys.public_key.string(), out.string()});
        if (call > fixed_boot_rename && call <= switched) {
            EXPECT_NE(verified.out.find("interrupted switch"), std::string::npos) << verified.out << verified.err;
        } else {
            EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        }
        fs::remove_all(out);
    }
}

}  // namespace
}  // namespace pak::tools
