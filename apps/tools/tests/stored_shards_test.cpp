#include <gtest/gtest.h>

#include <thread>

#include "output/stored_shards.hpp"
#include "output/symlinks.hpp"
#include "run_binary.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;

// Five shard files in two batches of two and one of one, first met at these keys.
const std::vector<BundleEntries::value_type> FIRST_ENTRIES = {
    {{"eor/cell", 1}, {}}, {{"eor/cell", 9}, {}}, {{"eor/local", 2}, {}}, {{"eor/local", 3}, {}}, {{"eor/portal", 1}, {}}};

std::vector<ShardFileV2> shard_files() {
    std::vector<ShardFileV2> files;
    for (const auto& entry : FIRST_ENTRIES) files.push_back(ShardFileV2{&entry, {}});
    return files;
}

TEST(StoredShardFiles, CoverTheLinksBeforeTheFirstUnstoredFile) {
    struct Case {
        std::vector<std::size_t> batches_stored;
        BundleKey link;
        bool covered;
    };
    const std::vector<Case> cases = {
        {{}, {"eor/cell", 0}, true},      // sorts before every file: names none not stored
        {{}, {"eor/cell", 1}, false},     // names the first file at the latest
        {{}, {"abc", 70}, true},
        {{0}, {"eor/cell", 70}, true},    // its content came first at eor/cell 1 or 9
        {{0}, {"eor/local", 2}, false},
        {{0}, {"eor/ce", 70}, true},      // a label that begins another sorts first
        {{1}, {"eor/cell", 1}, false},    // the second batch alone leaves the first unstored
        {{1}, {"eor/local", 1}, false},
        {{1, 0}, {"eor/local", 9}, true},
        {{1, 0}, {"eor/portal", 1}, false},
        {{2, 1, 0}, {"zzz", 0xFFFFFFFF}, true},
    };
    for (const Case& test : cases) {
        const std::vector<ShardFileV2> files = shard_files();
        StoredShardFiles stored(files, 2);
        for (const std::size_t batch : test.batches_stored) stored.batch_stored(batch);
        EXPECT_EQ(stored.covers(test.link.label, test.link.file_id), test.covered)
            << test.link.label << " " << test.link.file_id << " after " << test.batches_stored.size() << " batches";
    }
}

TEST(StoredShardFiles, AWaitingLinkGoesOnWhenItsFileIsStoredOrGivesUpWithTheWriters) {
    const std::vector<ShardFileV2> files = shard_files();
    StoredShardFiles stored(files, 2);
    bool released = false;
    std::thread link([&] { released = stored.wait_for("eor/local", 3); });
    stored.batch_stored(1);
    stored.batch_stored(0);
    link.join();
    EXPECT_TRUE(released);

    bool given_up = false;
    std::thread late([&] { given_up = !stored.wait_for("eor/portal", 1); });
    stored.give_up();
    late.join();
    EXPECT_TRUE(given_up);
    EXPECT_FALSE(stored.covers("eor/cell", 0));

    // Once every file is stored, stopping the writers gives up nothing.
    StoredShardFiles complete(files, 2);
    for (const std::size_t batch : {0, 1, 2}) complete.batch_stored(batch);
    complete.give_up();
    EXPECT_TRUE(complete.wait_for("eor/portal", 1));
    EXPECT_TRUE(StoredShardFiles({}, 64).wait_for("eor/cell", 1));
}

TEST(StoredShardFiles, LinksMakeNothingOnceTheWritersGaveUp) {
    testing::TempDir directory;
    const OutputDirectory output(directory / "out");
    CatalogMap catalogs;
    manifest::Digest16 digest{};
    digest.fill(0xab);
    catalogs["eor/cell"] = {{digest, 3, 1}, {digest, 3, 2}};
    const std::vector<ShardFileV2> files = shard_files();
    StoredShardFiles stored(files, 2);
    stored.give_up();

    const auto staged = stage_convention_symlinks(catalogs, output, 2, &stored);
    ASSERT_FALSE(staged.has_value());
    EXPECT_EQ(staged.error().message(), "interrupted");
    EXPECT_TRUE(fs::is_empty(directory / "out" / "shards" / "eor-cell"));
}

}  // namespace
}  // namespace pak::tools
