// A re-bake compares entries with the output's shard files as it reads
// them, and lets go of the bytes the output already holds.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "dat_testing/builders.hpp"
#include "input/existing_shards.hpp"
#include "manifest/digest.hpp"
#include "output_tree.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using dat::testing::TempDir;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

manifest::Digest32 sha256(const std::vector<std::uint8_t>& bytes) { return manifest::Sha256().digest(bytes); }

void write(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

struct Case {
    std::string text;
    enum { Missing, Same, WrongBytes } in_output;
    bool read_later;
};

// Entries read one after another into one arena, each in the output or not,
// read again later or not: exactly those in the output and not read again
// lose their bytes; every other keeps its bytes whole, moved down over the
// room let go, and the arena hands out what follows the last kept byte.
TEST(ReadAgainstOutput, LetsGoOfExactlyTheBytesTheOutputHoldsAndNothingReadsAgain) {
    std::vector<Case> cases = {
        {"kept: nothing in the output", Case::Missing, false},
        {"let go", Case::Same, false},
        {"kept: read later by the boot pack", Case::Same, true},
        {"kept: the file there differs", Case::WrongBytes, false},
        {"also let go", Case::Same, false},
        {"", Case::Missing, false},
        {"kept again: the last one", Case::Missing, false},
    };
    // Larger than the comparer reads in one batch: compared one by one.
    std::string large(70000, 'x');
    cases.insert(cases.end() - 1, Case{large.replace(0, 6, "let go"), Case::Same, false});
    cases.insert(cases.end() - 1, Case{large.replace(0, 6, "kept, "), Case::WrongBytes, false});
    for (const std::uint32_t schema : {1u, 2u}) {
        SCOPED_TRACE(schema);
        TempDir directory;
        const fs::path root = directory / "out";
        for (const Case& c : cases) {
            const auto bytes = bytes_of(c.text);
            if (c.in_output == Case::Same) write(testing::shard_file_path(root, schema, sha256(bytes)), bytes);
            if (c.in_output == Case::WrongBytes) {
                auto wrong = bytes;
                wrong.back() ^= 1;  // the right size, other bytes
                write(testing::shard_file_path(root, schema, sha256(bytes)), wrong);
            }
        }
        OutputDirectory output(root);
        const auto shards = ExistingShards::open(output, schema);
        ASSERT_NE(shards, nullptr);
        std::vector<std::string> read_later;
        for (const Case& c : cases) {
            if (c.read_later) read_later.push_back(c.text);
        }
        const ReadAgainstOutput check{shards.get(), [&](std::string_view label, std::uint32_t) {
                                          return std::ranges::find(read_later, label) != read_later.end();
                                      }};

        EntryArena arena;
        std::vector<EntryBytes> entries(cases.size());
        ReadAgainstOutputBatch batch(check, arena);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const auto room = arena.allocate(cases[i].text.size());
            std::ranges::copy(cases[i].text, room.begin());
            entries[i] = EntryBytes::view(room);
            batch.add(cases[i].text, 0, entries[i]);
        }
        batch.finish();

        const std::uint8_t* last_kept_end = nullptr;
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const Case& c = cases[i];
            SCOPED_TRACE(c.text.substr(0, 40));
            const auto bytes = bytes_of(c.text);
            ASSERT_NE(entries[i].digest(), nullptr);
            EXPECT_EQ(*entries[i].digest(), sha256(bytes));
            EXPECT_EQ(entries[i].in_output(), c.in_output == Case::Same);
            EXPECT_EQ(entries[i].size(), bytes.size());
            const bool let_go = c.in_output == Case::Same && !c.read_later;
            EXPECT_EQ(entries[i].is_set_aside(), let_go);
            if (let_go) continue;
            EXPECT_EQ(entries[i], bytes);
            if (!bytes.empty()) last_kept_end = entries[i].data() + entries[i].size();
        }
        EXPECT_EQ(arena.allocate(1).data(), last_kept_end);
    }
}

TEST(ReadAgainstOutput, NothingToCompareWithWithoutAShardsDirectory) {
    TempDir directory;
    fs::create_directories(directory / "out");
    OutputDirectory output(directory / "out");
    EXPECT_EQ(ExistingShards::open(output, 1), nullptr);
    fs::create_directory_symlink(directory.path(), directory / "out/shards");
    EXPECT_EQ(ExistingShards::open(output, 1), nullptr) << "a link at shards/ is never followed";
}

}  // namespace
}  // namespace pak::tools
