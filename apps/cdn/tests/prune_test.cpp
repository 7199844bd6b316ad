// pak-cdn prune: removes what nothing refers to, and nothing else.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

#include "cdn_testing.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::slurp;

// Every path in the store, links as links.
std::set<std::string> tree_of(const fs::path& store) {
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(store)) {
        paths.insert(entry.path().lexically_relative(store).string());
    }
    return paths;
}

std::set<std::string> lines_of(const std::string& text) {
    std::set<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.insert(text.substr(start, end - start));
    }
    return lines;
}

// A baked store with leftovers of every kind, links that lead out of it,
// and files the bake never makes, which stay.
struct LitteredStore {
    BakedWorld baked;
    fs::path store = baked.store(2);
    fs::path outside = baked.directory / "outside";
    std::set<std::string> leftovers;  // the lines prune must print for what goes
    std::set<std::string> strays;     // the note lines for what stays

    LitteredStore() {
        fs::create_directories(outside);
        write_bytes(outside / "keep.txt", "not the store's");
        const std::string terrain_prefix = shard_path(TERRAIN).substr(0, 9);  // shards/xx
        const std::string stray_shard = terrain_prefix + "/" + terrain_prefix.substr(7) + std::string(30, '0') + ".bin";
        fs::create_directories(store / "shards/ff");
        write_bytes(store / ("shards/ff/" + std::string(32, 'f') + ".bin"), "stray");
        write_bytes(store / stray_shard, "stray beside a live shard");
        fs::create_directories(store / "shards/old-ns");
        fs::create_symlink("../" + shard_path(TERRAIN).substr(7), store / "shards/old-ns/0x00000001.bin");
        fs::create_symlink(outside / "keep.txt", store / "shards/old-ns/0x00000002.bin");
        fs::create_directories(store / ".pak-slice-tmp/nested");
        write_bytes(store / ".pak-slice-tmp/part-1", "half");
        write_bytes(store / ".pak-slice-tmp/nested/part-2", "other half");
        leftovers = {
            "shards/ff/" + std::string(32, 'f') + ".bin: shard file nothing references",
            stray_shard + ": shard file nothing references",
            "shards/old-ns/0x00000001.bin: convention link no catalog lists",
            "shards/old-ns/0x00000002.bin: convention link no catalog lists",
            ".pak-slice-tmp/part-1: temporary file left by a killed run",
            ".pak-slice-tmp/nested/part-2: temporary file left by a killed run",
            "shards/ff: directory left empty",
            "shards/old-ns: directory left empty",
            ".pak-slice-tmp/nested: directory left empty",
            ".pak-slice-tmp: directory left empty",
        };

        // Names the bake never makes, and a named pipe no read may open.
        fs::create_directory_symlink(outside, store / "shards/elsewhere");
        write_bytes(store / "shards/README.txt", "served from the origin since 2026");
        fs::create_directories(store / "shards/zz");
        write_bytes(store / ("shards/zz/" + std::string(32, 'f') + ".bin"), "not under its prefix");
        write_bytes(store / (terrain_prefix + "/" + std::string(32, 'A') + ".bin"), "upper-case digits");
        write_bytes(store / "shards/old-ns/0x00000003.bin", "a file, not a link");
        fs::create_directories(store / "shards/00");
        EXPECT_EQ(mkfifo((store / "shards/00/pipe.bin").c_str(), 0644), 0);
        strays = {
            "shards/elsewhere: note: not a name the bake makes, left in place",
            "shards/README.txt: note: not a name the bake makes, left in place",
            "shards/zz/" + std::string(32, 'f') + ".bin: note: not a name the bake makes, left in place",
            terrain_prefix + "/" + std::string(32, 'A') + ".bin: note: not a name the bake makes, left in place",
            "shards/old-ns/0x00000003.bin: note: not a name the bake makes, left in place",
            "shards/00/pipe.bin: note: not a regular file, left in place",
        };
    }

    // The tree as pruning must leave it: the bake, and what is not the bake's.
    std::set<std::string> pruned_tree() const {
        auto tree = tree_of(baked.directory / "baked-v2");
        const std::string terrain_prefix = shard_path(TERRAIN).substr(0, 9);
        for (const char* path : {"shards/elsewhere", "shards/README.txt", "shards/zz", "shards/old-ns",
                                        "shards/00", "shards/00/pipe.bin", "shards/old-ns/0x00000003.bin"}) {
            tree.insert(path);
        }
        tree.insert("shards/zz/" + std::string(32, 'f') + ".bin");
        tree.insert(terrain_prefix + "/" + std::string(32, 'A') + ".bin");
        return tree;
    }
};

TEST(Prune, RemovesExactlyWhatNothingRefersToAndNothingOutside) {
    LitteredStore littered;
    const fs::path& store = littered.store;
    const auto before = tree_of(store);

    const RunResult dry = run_pak_cdn({"prune", "--dry-run", store.string()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    auto expected = littered.leftovers;
    expected.insert(littered.strays.begin(), littered.strays.end());
    // shards/old-ns keeps a file the bake never makes, so it stays.
    expected.erase("shards/old-ns: directory left empty");
    expected.insert("prune: would remove 6 files and links and 3 directories, 6 notes");
    EXPECT_EQ(lines_of(dry.out), expected);
    EXPECT_EQ(tree_of(store), before);

    const RunResult pruned = run_pak_cdn({"prune", store.string()});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_EQ(pruned.err, "");
    expected.erase("prune: would remove 6 files and links and 3 directories, 6 notes");
    expected.insert("prune: removed 6 files and links and 3 directories, 6 notes");
    EXPECT_EQ(lines_of(pruned.out), expected);

    // What is left is the bake as it was written (its state file included)
    // and what is not the bake's; the links' targets outside are untouched.
    EXPECT_TRUE(fs::is_regular_file(store / ".pak-slice-state"));
    EXPECT_EQ(tree_of(store), littered.pruned_tree());
    EXPECT_EQ(slurp(littered.outside / "keep.txt"), "not the store's");
    const RunResult verified = run_pak_cdn({"verify", store.string()});
    EXPECT_EQ(verified.status, 0);
    EXPECT_NE(verified.out.find(", 0 problems, 6 notes\n"), std::string::npos) << verified.out;
    for (const std::string& line : littered.strays) {
        EXPECT_NE(verified.out.find(line + "\n"), std::string::npos) << line << "\n" << verified.out;
    }

    // With nothing of the bake's left over, the directory is left as it is.
    const RunResult again = run_pak_cdn({"prune", "--json", store.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    const auto report = nlohmann::json::parse(again.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << again.out;
    EXPECT_EQ(report["removed"], nlohmann::json::array());
    EXPECT_EQ(report["notes"].size(), 6u);
    EXPECT_EQ(tree_of(store), littered.pruned_tree());
}

// Runs as an unprivileged user, for whom the store is read-only.
void become_nobody() {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
}

TEST(Prune, ReportsAsRemovedOnlyWhatWasRemoved) {
    LitteredStore littered;
    const fs::path& store = littered.store;
    // Every directory on the way may be read and searched by anyone, but
    // written only by its owner.
    fs::permissions(littered.baked.directory.path(), fs::perms::owner_all | fs::perms::group_read |
                                                         fs::perms::group_exec | fs::perms::others_read |
                                                         fs::perms::others_exec);
    const auto before = tree_of(store);

    const RunResult pruned =
        tools::testing::run_binary(pak_cdn_binary(), {"prune", "--json", store.string()}, fs::current_path(), become_nobody);
    ASSERT_NE(pruned.status, 125) << "cannot run as an unprivileged user";
    EXPECT_EQ(pruned.status, 1) << pruned.err;
    EXPECT_EQ(pruned.err, "");
    const auto report = nlohmann::json::parse(pruned.out, nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << pruned.out;
    EXPECT_EQ(report["removed"], nlohmann::json::array());
    // Each file and link that could not go is a problem; the directories
    // that still hold them are not tried.
    EXPECT_EQ(report["problems"].size(), 6u) << report["problems"].dump(1);
    for (const auto& problem : report["problems"]) {
        EXPECT_EQ(problem["message"], "cannot remove: Permission denied (os error 13)") << problem.dump();
    }
    EXPECT_EQ(tree_of(store), before);

    const RunResult text =
        tools::testing::run_binary(pak_cdn_binary(), {"prune", store.string()}, fs::current_path(), become_nobody);
    EXPECT_EQ(text.status, 1);
    EXPECT_TRUE(text.out.ends_with("prune: removed 0 files and links and 0 directories, 6 problems, 6 notes\n"))
        << text.out;
}

TEST(Prune, KeepsWhatIsYoungerThanAskedAndTheDirectoryHoldingIt) {
    LitteredStore littered;
    const fs::path& store = littered.store;
    // Every leftover two hours old (links by their own time), but one stray shard written now.
    const timespec two_hours_ago{time(nullptr) - 7200, 0};
    const timespec times[2] = {two_hours_ago, two_hours_ago};
    for (const std::string& line : littered.leftovers) {
        const std::string path = line.substr(0, line.find(':'));
        ASSERT_EQ(utimensat(AT_FDCWD, (store / path).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    }
    const std::string young = "shards/ff/" + std::string(32, 'f') + ".bin";
    write_bytes(store / young, "stray, but young");

    const RunResult pruned = run_pak_cdn({"prune", "--keep-younger-than", "1h", store.string()});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    auto expected = littered.leftovers;
    expected.insert(littered.strays.begin(), littered.strays.end());
    expected.erase(young + ": shard file nothing references");
    expected.erase("shards/ff: directory left empty");
    // shards/old-ns keeps a file the bake never makes, so it stays.
    expected.erase("shards/old-ns: directory left empty");
    expected.insert("prune: removed 5 files and links and 2 directories, 6 notes");
    EXPECT_EQ(lines_of(pruned.out), expected);
    EXPECT_EQ(slurp(store / young), "stray, but young");

    const RunResult rejected = run_pak_cdn({"prune", "--keep-younger-than", "soon", store.string()});
    EXPECT_EQ(rejected.status, 2);
}

TEST(Prune, RefusesAndRemovesNothingWhenACatalogIsDamagedOrABakeHoldsTheLock) {
    LitteredStore littered;
    const fs::path& store = littered.store;
    const auto before = tree_of(store);

    std::string catalog = slurp(store / "manifest/eor-local.bin");
    const std::string intact = catalog;
    catalog[20] ^= 0x01;
    write_bytes(store / "manifest/eor-local.bin", catalog);
    const RunResult damaged = run_pak_cdn({"prune", store.string()});
    EXPECT_EQ(damaged.status, 1);
    EXPECT_EQ(damaged.out, "");
    EXPECT_TRUE(damaged.err.starts_with("Error: nothing removed: manifest/eor-local.bin: catalog checksum mismatch"))
        << damaged.err;
    EXPECT_EQ(tree_of(store), before);
    write_bytes(store / "manifest/eor-local.bin", intact);

    // The lock a bake takes on its output directory.
    const int bake_lock = open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(bake_lock, 0);
    ASSERT_EQ(flock(bake_lock, LOCK_EX | LOCK_NB), 0);
    const RunResult locked = run_pak_cdn({"prune", store.string()});
    close(bake_lock);
    EXPECT_EQ(locked.status, 1);
    EXPECT_EQ(locked.out, "");
    EXPECT_EQ(locked.err, fmt::format("Error: output dir \"{}\" is in use by another bake or prune\n", store.string()));
    EXPECT_EQ(tree_of(store), before);
}

}  // namespace
}  // namespace pak::cdn
