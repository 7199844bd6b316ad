// Schema 1 gives a shard's url in the manifest; only the one form it
// defines, shards/<sha256>.bin, is ever followed, by every reader of the store.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/client.hpp"
#include "client/directory_source.hpp"
#include "dat_testing/builders.hpp"

namespace pak::client {
namespace {

const std::string DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Entry a:0x00000002 has its shard's url, a/b:0x00000001 names the boot pack instead.
Client schema1_store(const dat::testing::TempDir& directory) {
    const std::string text = nlohmann::json::parse(R"({
      "version": 1,
      "generated_at": "2026-12-11T21:34:59Z",
      "source": {"portal_dat_iteration": 0, "cell_dat_iteration": 0, "local_dat_iteration": 0},
      "boot_pack": {"url": "boot.tma", "size": 24, "sha256": ")" + DIGEST + R"(", "covers": []},
      "shards": {
        "a/b:0x00000001": {"sha256": ")" + DIGEST + R"(", "size": 0, "url": "boot.tma"},
        "a:0x00000002": {"sha256": ")" + DIGEST + R"(", "size": 0, "url": "shards/)" + DIGEST + R"(.bin"}
      }
    })").dump();
    auto source = DirectorySource::open(directory.path().string());
    EXPECT_TRUE(source) << source.error().display();
    auto client = Client::from_manifest_text(std::move(*source),
                                             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(client) << client.error().display();
    return std::move(*client);
}

TEST(Schema1Urls, OnlyTheShardsOwnFormIsFollowed) {
    const dat::testing::TempDir directory;
    Client client = schema1_store(directory);
    const std::string shard = "shards/" + DIGEST + ".bin";

    ASSERT_TRUE(client.locate({"a", 2}));
    const auto located = client.locate({"a/b", 1});
    ASSERT_FALSE(located);
    EXPECT_EQ(located.error().display(),
              "manifest.json: entry a/b:0x00000001 has url \"boot.tma\", not shards/<sha256>.bin");

    std::vector<std::string> shards, problems;
    client.check_entries({[&](std::string path, EntryLocation) { shards.push_back(std::move(path)); },
                          [&](std::string path, std::string message) { problems.push_back(path + ": " + message); }});
    EXPECT_EQ(shards, std::vector<std::string>{shard});
    EXPECT_EQ(problems, std::vector<std::string>{"manifest.json: entry a/b:0x00000001 has url \"boot.tma\", not " + shard});

    // A walk hears the entries before the wrong one, then stops at it.
    shards.clear();
    const auto walked = client.walk_entries({[&](std::string path, const EntryLocation&) -> std::expected<void, ClientError> {
                                                 shards.push_back(std::move(path));
                                                 return {};
                                             },
                                             {}});
    EXPECT_EQ(shards, std::vector<std::string>{shard});
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().kind, ClientError::Kind::Format);
    EXPECT_EQ(walked.error().display(), "manifest.json: entry a/b:0x00000001 has url boot.tma, not shards/<sha256>.bin");
}

}  // namespace
}  // namespace pak::client
