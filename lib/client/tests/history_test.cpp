// A store's history on disk: appended by counter, never over an entry, and
// read back strictly up to the first counter missing.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>

#include "client/directory_source.hpp"
#include "client/history.hpp"
#include "common/file_io.hpp"
#include "dat_testing/builders.hpp"

namespace pak::client {
namespace {

namespace fs = std::filesystem;
using manifest::HistoryEntry;

HistoryEntry entry_of(std::string release_digit) {
    HistoryEntry entry;
    entry.release = std::string(32, release_digit.front());
    entry.time = "2027-01-05T02:30:00Z";
    return entry;
}

std::vector<HistoryEntry> history_of(const fs::path& root) {
    auto source = DirectorySource::open(root.string());
    EXPECT_TRUE(source);
    auto history = read_history(**source);
    EXPECT_TRUE(history) << history.error().display();
    return history ? *history : std::vector<HistoryEntry>{};
}

TEST(StoreHistoryFiles, AppendTakesTheNextCounterAndReadStopsAtTheFirstGap) {
    const dat::testing::TempDir directory;
    const fs::path root = directory / "store";
    fs::create_directories(root);
    const auto descriptor = open_directory(root);
    ASSERT_TRUE(descriptor);
    EXPECT_TRUE(history_of(root).empty());
    for (const std::string digit : {"a", "b"}) ASSERT_TRUE(append_history_entry(descriptor->get(), entry_of(digit)));
    // A stopped append leaves its hidden name; the next one is not confused by it.
    std::ofstream(root / "history" / ".pak-slice-next.00000000000000000009.json") << "{";
    auto third = append_history_entry(descriptor->get(), entry_of("c"));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->counter, 3u);
    const std::vector<HistoryEntry> history = history_of(root);
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0].counter, 1u);
    EXPECT_EQ(history[1].release, std::string(32, 'b'));
    EXPECT_EQ(history[2], *third);

    // Past a gap, an entry is not read; the next append goes above it all the same.
    fs::copy_file(root / "history" / "00000000000000000003.json", root / "history" / "00000000000000000005.json");
    EXPECT_EQ(history_of(root).size(), 3u);
    auto sixth = append_history_entry(descriptor->get(), entry_of("d"));
    ASSERT_TRUE(sixth);
    EXPECT_EQ(sixth->counter, 6u);
}

TEST(StoreHistoryFiles, AnEntryUnderAnotherCounterOrMalformedFailsTheRead) {
    const dat::testing::TempDir directory;
    const fs::path root = directory / "store";
    fs::create_directories(root);
    const auto descriptor = open_directory(root);
    ASSERT_TRUE(descriptor);
    ASSERT_TRUE(append_history_entry(descriptor->get(), entry_of("a")));
    ASSERT_TRUE(append_history_entry(descriptor->get(), entry_of("b")));
    const fs::path second = root / "history" / "00000000000000000002.json";
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {manifest::history_entry_to_json(entry_of("a")),  // counter 1 under name 2
         "history/00000000000000000002.json: counter: 1 in the entry named 2"},
        {"{}", "history/00000000000000000002.json: counter: missing"},
    };
    for (const auto& c : cases) {
        fs::remove(second);
        std::ofstream(second) << c.text;
        auto source = DirectorySource::open(root.string());
        ASSERT_TRUE(source);
        auto history = read_history(**source);
        ASSERT_FALSE(history) << c.text;
        EXPECT_EQ(history.error().display(), c.error);
    }
}

}  // namespace
}  // namespace pak::client
