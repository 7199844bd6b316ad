#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "common/file_io.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest.hpp"
#include "run_binary.hpp"
#include "output/entry_hashing.hpp"
#include "output/shards.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::vector<std::string> subdirectories(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The contents a run writes, in bundle order: a digest's first entry only,
// wherever its repeats lie, and digests alike but for their last byte apart.
TEST(Shards, FirstOccurrencesAreEachDistinctDigestsFirstEntryInOrder) {
    using Digest = std::array<std::uint8_t, 16>;
    const auto digest = [](std::uint8_t first, std::uint8_t last) {
        Digest bytes{};
        bytes.front() = first;
        bytes.back() = last;
        return bytes;
    };
    struct Case {
        std::vector<Digest> digests;
        std::vector<std::size_t> expected;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{digest(1, 0)}, {0}},
        {{digest(9, 0), digest(1, 0), digest(9, 0), digest(1, 0)}, {0, 1}},
        {{digest(5, 0), digest(5, 1), digest(5, 0), digest(4, 0), digest(5, 1)}, {0, 1, 3}},
        {{digest(7, 7), digest(7, 7), digest(7, 7)}, {0}},
        {{digest(3, 0), digest(2, 0), digest(1, 0), digest(1, 0), digest(0, 0)}, {0, 1, 2, 4}},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(first_occurrences(cases[n].digests), cases[n].expected);
    }
}

// The schema 1 manifest lists its members in the order of their keys'
// bytes, which is not always bundle order: a label that begins another, or
// one holding ':', sorts differently once ":0x..." follows it.
TEST(ShardsV1, MembersAreListedInTheOrderOfTheirKeys) {
    struct Case {
        std::vector<std::string> labels;  // in bundle order
        std::vector<std::uint32_t> file_ids;
    };
    const std::vector<Case> cases = {
        {{"eor/cell", "eor/local", "eor/portal"}, {0x9, 0xA, 0xFFFF, 0x10000}},
        {{"a", "a/b", "ab"}, {1, 0xABCDEF01}},
        {{"a", "a:!", "a:0x", "a:z"}, {0, 0xF, 0x10}},
        {{"", "x"}, {0xFFFFFFFF, 2}},
    };
    for (const auto& test : cases) {
        ShardRecords shards;
        shards.labels = test.labels;
        std::vector<std::string> expected;
        for (std::uint32_t label = 0; label < test.labels.size(); ++label) {
            for (const std::uint32_t id : test.file_ids) {
                shards.records.push_back(ShardRecord{{}, 0, id, label});
                expected.push_back(manifest::format_shard_key(test.labels[label], id));
            }
        }
        std::sort(expected.begin(), expected.end());
        std::vector<std::string> listed;
        manifest::ShardMemberText text;
        for (const std::size_t i : members_in_key_order(shards)) {
            shard_member_text(shards, shards.records[i], text);
            listed.push_back(text.key);
        }
        SCOPED_TRACE(test.labels.back());
        EXPECT_EQ(listed, expected);
    }
}

TEST(ShardsV1, AMembersTextsNameItsShardFile) {
    ShardRecords shards;
    shards.labels = {"eor/cell"};
    ShardRecord record{{}, 1234, 0xA9B4FFFE, 0};
    record.digest.fill(0xAB);
    record.digest.front() = 0x01;
    manifest::ShardMemberText text;
    text.key = text.url = std::string(200, '?');  // what an earlier member left
    shard_member_text(shards, record, text);
    EXPECT_EQ(text.key, "eor/cell:0xA9B4FFFE");
    EXPECT_EQ(text.sha256, manifest::to_hex(record.digest));
    EXPECT_EQ(text.sha256.substr(0, 4), "01ab");
    EXPECT_EQ(text.size, 1234u);
    EXPECT_EQ(text.url, "shards/" + text.sha256 + ".bin");
}

// Over twenty thousand members the text comes in several pieces, made on one
// thread or two; it is the text to_json makes, and a write that fails between
// pieces stops the writer instead of leaving a piece waiting for its turn.
TEST(ShardsV1, TheManifestTextIsWrittenInPiecesAsToJsonMakesIt) {
    ShardRecords shards;
    shards.labels = {"eor/cell", "eor/portal"};
    for (std::uint32_t i = 0; i < 20000; ++i) {
        ShardRecord record{{}, i, 0x01000000u + i, i % 2};
        record.digest.fill(static_cast<std::uint8_t>(i));
        shards.records.push_back(record);
    }
    const std::vector<std::size_t> members = members_in_key_order(shards);
    manifest::Manifest manifest;
    manifest.generated_at = "2001-02-03T04:05:06Z";
    manifest.boot_pack.url = "boot.tma";
    const std::string expected =
        manifest::to_json(manifest, members.size(), [&](std::size_t i, manifest::ShardMemberText& text) {
            shard_member_text(shards, shards.records[members[i]], text);
        });

    TempDir dir;
    for (const unsigned threads : {1u, 2u}) {
        const fs::path path = dir.path() / ("manifest-" + std::to_string(threads));
        auto file = create_file(path);
        ASSERT_TRUE(file);
        ASSERT_TRUE(write_manifest_v1_text(file->get(), manifest, shards, members, threads));
        ASSERT_TRUE(file->close());
        std::ifstream in(path, std::ios::binary);
        const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_TRUE(written == expected) << threads << " threads: " << written.size() << " of " << expected.size();
    }

    // A full pipe that does not wait takes the start of the text, then refuses.
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_NONBLOCK | O_CLOEXEC), 0);
    const auto written = write_manifest_v1_text(pipe_ends[1], manifest, shards, members, 2);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().is_os(EAGAIN)) << written.error().display();
}

// A failed shard file leaves only the prefix directories of the files
// written before it: none is made ahead for a file that was never written.
TEST(ShardsV2, PrefixDirectoriesAreMadeByTheFirstFileThatNeedsThem) {
    BundleEntries entries;
    std::vector<std::string> prefixes;  // of each entry, in bundle order
    for (std::uint32_t id = 0; prefixes.size() < 6; ++id) {
        auto bytes = bytes_of("content " + std::to_string(id));
        const auto prefix = manifest::sha256_hex(bytes).substr(0, 2);
        if (std::ranges::find(prefixes, prefix) != prefixes.end()) continue;  // one file per prefix
        prefixes.push_back(prefix);
        entries.emplace(BundleKey{"ns", id}, std::move(bytes));
    }
    TempDir directory;
    const fs::path out = directory / "out";
    fs::create_directories(out / "shards");
    std::ofstream(out / "shards" / prefixes[2]) << "in the way";

    const auto written = write_shards_v2(entries, out, 1);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "create shard prefix dir \"" + (out / "shards" / prefixes[2]).string() +
                                             "\": File exists (os error 17)");
    std::vector<std::string> expected = {prefixes[0], prefixes[1]};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(subdirectories(out / "shards"), expected);
}

}  // namespace
}  // namespace pak::tools
