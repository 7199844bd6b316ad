/*
 * Runs DirectorySource over a real temporary tree with regular files, a link that stays inside,
 * links that lead out and a named pipe. Each test builds its own Store, so one that removes
 * entries does not disturb another. Together they fix which paths a fetch refuses and why, the
 * order a walk lists in, what a removal leaves alone, and that a parallel fetch reports each
 * request once.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include "client/directory_source.hpp"
#include "dat_testing/builders.hpp"

namespace pak::client {
namespace {

namespace fs = std::filesystem;
using dat::testing::TempDir;

// Makes the parent directories first, since an ofstream does not create them. The temporary stream
// closes at the end of its statement, so the text is in the file before the caller goes on.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A store with a file, a link inside it, and links, a pipe and a linked
// directory that a client must not follow or open.
struct Store {
    // Declared first because root and outside are built from it, and members are initialised in
    // order of declaration. It is also destroyed last, after the source.
    TempDir directory;
    fs::path root = directory / "store";
    fs::path outside = directory / "outside";
    std::unique_ptr<DirectorySource> source;

    Store() {
        write_text(root / "shards/ab/abcd.bin", "shard bytes");
        fs::create_directories(root / "shards/eor-cell");
        // The target is relative to the directory the link is in, so from shards/eor-cell it leads
        // to shards/ab/abcd.bin, which is still below root.
        fs::create_symlink("../ab/abcd.bin", root / "shards/eor-cell/0x00000001.bin");
        write_text(outside / "secret.txt", "outside");
        fs::create_symlink(outside / "secret.txt", root / "manifest.json");
        fs::create_directory_symlink(outside, root / "shards/elsewhere");
        // Opening a pipe to read normally blocks until a writer comes, so a fetch that simply
        // opened this one would hang instead of failing.
        mkfifo((root / "boot.tma").c_str(), 0600);
        source = DirectorySource::open(root.string()).value();
    }
};

TEST(DirectorySource, ReadsFilesAndLinksInsideAndRefusesTheRest) {
    Store store;
    EXPECT_EQ(text_of(store.source->fetch("shards/ab/abcd.bin", 100).value()), "shard bytes");
    EXPECT_EQ(text_of(store.source->fetch("shards/eor-cell/0x00000001.bin", 100).value()), "shard bytes");

    struct Case {
        std::string path;
        std::uint64_t limit;
        FetchError::Kind kind;
        std::string message;
    };
    // "shard bytes" is 11 bytes long, so a limit of 10 is one too few. The other limits are large
    // enough that the size cannot be the cause of the error.
    const std::vector<Case> cases = {
        {"shards/ab/abcd.bin", 10, FetchError::Kind::TooLarge, "11 bytes, more than the 10 expected"},
        {"shards/ab/none.bin", 10, FetchError::Kind::Missing, "missing"},
        {"manifest.json", 100, FetchError::Kind::Refused, "refused: a link on the way leads out of the directory"},
        {"shards/elsewhere/secret.txt", 100, FetchError::Kind::Refused,
         "refused: a link on the way leads out of the directory"},
        {"boot.tma", 100, FetchError::Kind::Refused, "refused: not a regular file"},
        {"shards/../../outside/secret.txt", 100, FetchError::Kind::Refused, "refused: not a plain relative path"},
        {"/etc/hostname", 100, FetchError::Kind::Refused, "refused: not a plain relative path"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.path);
        const auto fetched = store.source->fetch(test.path, test.limit);
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().kind, test.kind);
        EXPECT_EQ(fetched.error().message, test.message);
    }
}

TEST(DirectorySource, ListsAndRemovesWithoutFollowingLinks) {
    Store store;
    const auto tree = store.source->walk("shards").value();
    std::vector<std::pair<std::string, TreeEntry::Kind>> listed;
    for (const TreeEntry& entry : tree) listed.emplace_back(entry.path, entry.kind);
    using Kind = TreeEntry::Kind;
    // The order is part of the check: a directory comes after what is under it, so a caller that
    // deletes in this order finds each directory already emptied. The outward link is listed as a
    // link, with nothing from behind it.
    EXPECT_EQ(listed, (std::vector<std::pair<std::string, Kind>>{{"shards/elsewhere", Kind::Link},
                                                                 {"shards/ab/abcd.bin", Kind::File},
                                                                 {"shards/ab", Kind::Directory},
                                                                 {"shards/eor-cell/0x00000001.bin", Kind::Link},
                                                                 {"shards/eor-cell", Kind::Directory},
                                                                 {"shards", Kind::Directory}}));
    // A directory that does not exist gives an empty list, not an error.
    EXPECT_TRUE(store.source->walk("no-such-directory").value().empty());

    // Through the linked directory nothing is removed; the link itself goes.
    EXPECT_FALSE(store.source->remove_file("shards/elsewhere/secret.txt"));
    EXPECT_TRUE(fs::exists(store.outside / "secret.txt"));
    EXPECT_TRUE(store.source->remove_file("shards/elsewhere"));
    EXPECT_TRUE(fs::exists(store.outside / "secret.txt"));
    EXPECT_FALSE(store.source->remove_directory("shards/ab"));  // not empty
    EXPECT_TRUE(store.source->remove_file("shards/ab/abcd.bin"));
    EXPECT_TRUE(store.source->remove_directory("shards/ab"));
    EXPECT_FALSE(fs::exists(store.root / "shards/ab"));
}

TEST(DirectorySource, ReadsLinkTargetsAndFetchesInParallel) {
    Store store;
    const std::vector<std::string> names = {"0x00000001.bin", "0x00000002.bin"};
    const auto targets = store.source->read_links("shards/eor-cell", names);
    ASSERT_EQ(targets.size(), 2u);
    EXPECT_EQ(targets[0].value(), "../ab/abcd.bin");
    // Results stand in the order of the names, and a missing name fails only its own entry.
    EXPECT_EQ(targets[1].error().kind, FetchError::Kind::Missing);
    EXPECT_EQ(store.source->read_links("shards/ab", {std::vector<std::string>{"abcd.bin"}})[0].error().message,
              "not a link");

    std::vector<FetchRequest> requests;
    for (int index = 0; index < 40; ++index) {
        const std::string name = "many/" + std::to_string(index);
        write_text(store.root / name, std::to_string(index));
        requests.push_back({name, 10});
    }
    // The callback may run on several threads at once, and they share the set.
    std::mutex mutex;
    std::set<std::size_t> seen;
    store.source->fetch_many(requests, 4, [&](std::size_t index, FetchResult&& result) {
        const std::lock_guard lock(mutex);
        // insert gives false for an index seen before, so this catches a request reported twice,
        // and the size check at the end catches one never reported. File many/7 holds "7", so a
        // result handed over under the wrong index fails the next line.
        EXPECT_TRUE(seen.insert(index).second);
        EXPECT_EQ(text_of(result.value()), std::to_string(index));
    });
    EXPECT_EQ(seen.size(), requests.size());
}

}  // namespace
}  // namespace pak::client
