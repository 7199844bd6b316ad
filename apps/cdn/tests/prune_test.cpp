// pak-cdn prune: removes what nothing refers to, and nothing else.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fmt/format.h>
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
        paths.insert(fs::relative(entry.path(), store).string());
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

// A baked store with leftovers of every kind, and links that lead out of it.
struct LitteredStore {
    BakedWorld baked;
    fs::path store = baked.store(2);
    fs::path outside = baked.directory / "outside";
    std::set<std::string> leftovers;  // the lines prune must print

    LitteredStore() {
        fs::create_directories(outside);
        write_bytes(outside / "keep.txt", "not the store's");
        const std::string terrain_prefix = shard_path(TERRAIN).substr(0, 9);  // shards/xx
        fs::create_directories(store / "shards/zz");
        write_bytes(store / ("shards/zz/" + std::string(32, 'f') + ".bin"), "stray");
        write_bytes(store / (terrain_prefix + "/" + std::string(32, '0') + ".bin"), "stray beside a live shard");
        fs::create_directories(store / "shards/old-ns");
        fs::create_symlink("../" + shard_path(TERRAIN).substr(7), store / "shards/old-ns/0x00000001.bin");
        fs::create_symlink(outside / "keep.txt", store / "shards/old-ns/0x00000002.bin");
        fs::create_directory_symlink(outside, store / "shards/elsewhere");
        fs::create_directories(store / ".pak-slice-tmp/nested");
        write_bytes(store / ".pak-slice-tmp/part-1", "half");
        write_bytes(store / ".pak-slice-tmp/nested/part-2", "other half");
        leftovers = {
            "shards/zz/" + std::string(32, 'f') + ".bin: shard file nothing references",
            terrain_prefix + "/" + std::string(32, '0') + ".bin: shard file nothing references",
            "shards/old-ns/0x00000001.bin: convention link no catalog lists",
            "shards/old-ns/0x00000002.bin: convention link no catalog lists",
            "shards/elsewhere: convention link no catalog lists",
            ".pak-slice-tmp/part-1: temporary file left by a killed run",
            ".pak-slice-tmp/nested/part-2: temporary file left by a killed run",
            "shards/zz: directory left empty",
            "shards/old-ns: directory left empty",
            ".pak-slice-tmp/nested: directory left empty",
            ".pak-slice-tmp: directory left empty",
        };
    }
};

TEST(Prune, RemovesExactlyWhatNothingRefersToAndNothingOutside) {
    LitteredStore littered;
    const fs::path& store = littered.store;
    const auto before = tree_of(store);

    const RunResult dry = run_pak_cdn({"prune", "--dry-run", store.string()});
    EXPECT_EQ(dry.status, 0) << dry.err;
    auto expected = littered.leftovers;
    expected.insert("prune: would remove 7 files and links and 4 directories");
    EXPECT_EQ(lines_of(dry.out), expected);
    EXPECT_EQ(tree_of(store), before);

    const RunResult pruned = run_pak_cdn({"prune", store.string()});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    EXPECT_EQ(pruned.err, "");
    expected.erase("prune: would remove 7 files and links and 4 directories");
    expected.insert("prune: removed 7 files and links and 4 directories");
    EXPECT_EQ(lines_of(pruned.out), expected);

    // What is left is the bake as it was written, and the links' targets outside are untouched.
    EXPECT_EQ(tree_of(store), tree_of(littered.baked.bake_schema(2)));
    EXPECT_EQ(slurp(littered.outside / "keep.txt"), "not the store's");
    const RunResult verified = run_pak_cdn({"verify", store.string()});
    EXPECT_EQ(verified.status, 0);
    EXPECT_NE(verified.out.find(", 0 problems, 0 notes\n"), std::string::npos) << verified.out;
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
    const std::string young = "shards/zz/" + std::string(32, 'f') + ".bin";
    write_bytes(store / young, "stray, but young");

    const RunResult pruned = run_pak_cdn({"prune", "--keep-younger-than", "1h", store.string()});
    EXPECT_EQ(pruned.status, 0) << pruned.err;
    auto expected = littered.leftovers;
    expected.erase(young + ": shard file nothing references");
    expected.erase("shards/zz: directory left empty");
    expected.insert("prune: removed 6 files and links and 3 directories");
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
