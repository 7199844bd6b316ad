#include <gtest/gtest.h>

#include "manifest/digest.hpp"
#include "manifest/layout.hpp"

namespace pak::manifest {
namespace {

Digest32 sha256_of_nothing() { return Sha256().digest({}); }

// Keeps the leading 16 of 32 bytes, so its hex is the first 32 digits of the full digest.
Digest16 first_16(const Digest32& digest) {
    Digest16 half{};
    std::copy_n(digest.begin(), half.size(), half.begin());
    return half;
}

TEST(Layout, NamesMadeFromKeys) {
    const Digest32 empty = sha256_of_nothing();
    EXPECT_EQ(shard_path(empty), "shards/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.bin");
    // The argument type picks the layout: a full digest gives a flat name of 64 digits, a 16-byte
    // one gives 32 digits in a directory named by the first two.
    EXPECT_EQ(shard_path(first_16(empty)), "shards/e3/e3b0c44298fc1c149afbf4c8996fb924.bin");
    EXPECT_EQ(shard_prefix_name(first_16(empty)), "e3");
    // Relative to the directory holding the link: from shards/eor-portal, "../e3/" leads to
    // shards/e3.
    EXPECT_EQ(link_target(first_16(empty)), "../e3/e3b0c44298fc1c149afbf4c8996fb924.bin");
    EXPECT_EQ(link_path("eor/portal", 0x0E000002), "shards/eor-portal/0x0E000002.bin");
    // Eight digits always, upper-case, with a lower-case x.
    EXPECT_EQ(link_name(0x5), "0x00000005.bin");
    EXPECT_EQ(link_name(0x4D4F544B), "0x4D4F544B.bin");
    EXPECT_EQ(staged_link_name("0x0E000002.bin"), ".pak-slice-next.0x0E000002.bin");
    EXPECT_EQ(catalog_path("eor/portal"), "manifest/eor-portal.bin");
    // Ends in a dot, leaving room for a suffix that completes the name.
    EXPECT_EQ(staged_file_prefix(BOOT_PACK_FILE), ".pak-slice-tmp/boot.tma.");

    // The fixed-size form used by the shard writers is the same name.
    std::string reused = "a longer text that the path is written over";
    // The old content must be replaced in full, with none of it left before or after the path.
    shard_path_into(reused, empty);
    EXPECT_EQ(reused, shard_path(empty));
}

TEST(Layout, ShardKeysBothWays) {
    EXPECT_EQ(format_shard_key("eor/portal", 0x0E000002), "eor/portal:0x0E000002");
    struct Case {
        std::string_view key;
        std::optional<std::uint32_t> file_id;
        std::string_view label;
    };
    const Case cases[] = {
        {"eor/portal:0x0E000002", 0x0E000002, "eor/portal"},
        // The id is always the last eleven characters, whatever the label holds.
        {"a:0x1:0x0000001F", 0x1F, "a:0x1"},
        {"x:0x0e000002", std::nullopt, ""},   // lower-case digits are not written
        {"x:0xE000002", std::nullopt, ""},    // seven digits
        {":0x00000001", std::nullopt, ""},    // no label
        {"x-0x00000001", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const auto parsed = parse_shard_key(c.key);
        ASSERT_EQ(parsed.has_value(), c.file_id.has_value());
        if (!parsed) continue;
        EXPECT_EQ(parsed->label, c.label);
        EXPECT_EQ(parsed->file_id, *c.file_id);
        EXPECT_EQ(format_shard_key(parsed->label, parsed->file_id), c.key);
    }
    EXPECT_EQ(parse_link_name(link_name(0xFFFFFFFF)), 0xFFFFFFFFu);
    EXPECT_EQ(parse_link_name("0x0e000002.bin"), std::nullopt);
    EXPECT_EQ(parse_link_name("0x0E000002.tma"), std::nullopt);

    // Shard file names read back into the digest bytes they spell, in both forms.
    const Digest32 digest = sha256_of_nothing();
    std::array<char, SHARD_NAME_V1_LENGTH> v1{};
    std::array<char, SHARD_NAME_V2_LENGTH> v2{};
    shard_file_name(digest, v1);
    shard_file_name(first_16(digest), v2);
    Digest32 whole{};
    Digest16 half{};
    EXPECT_TRUE(parse_shard_file_name(std::string_view(v1.data(), v1.size()), whole));
    EXPECT_EQ(whole, digest);
    EXPECT_TRUE(parse_shard_file_name(std::string_view(v2.data(), v2.size()), half));
    EXPECT_EQ(half, first_16(digest));
    std::string upper(v2.data(), v2.size());
    upper[0] = 'E';
    for (const std::string_view other : {std::string_view(v1.data(), v1.size()), std::string_view(upper),
                                         std::string_view(v2.data(), v2.size() - 1), std::string_view("0x0E000002.bin")}) {
        SCOPED_TRACE(other);
        EXPECT_FALSE(parse_shard_file_name(other, half));
    }
}

TEST(Layout, PathsRecognised) {
    const Digest32 empty = sha256_of_nothing();
    const std::string v1 = shard_path(empty);
    const std::string v2 = shard_path(first_16(empty));
    const std::string link = link_path("eor/portal", 0x0E000002);
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string digest = to_hex(empty);
    const struct {
        std::string path;
        StorePath kind;
    } cases[] = {
        {"manifest.json", StorePath::Manifest},
        {"boot.tma", StorePath::BootPack},
        {"release.json", StorePath::Release},
        {"release.json.minisig", StorePath::ReleaseSignature},
        {".pak-slice-state", StorePath::RebakeState},
        {".pak-slice-sequence", StorePath::SignedSequence},
        {"shards", StorePath::ShardsDirectory},
        {"manifest", StorePath::CatalogDirectory},
        {v1, StorePath::ShardV1},
        {v2, StorePath::ShardV2},
        {link, StorePath::Link},
        {link_directory("eor/portal") + "/" + staged_link_name(link_name(7)), StorePath::StagedLink},
        {catalog_path("eor/portal"), StorePath::Catalog},
        {".pak-slice-tmp", StorePath::Temporary},
        {".pak-slice-tmp/manifest/eor-portal.bin", StorePath::Temporary},
        {"shards/e3", StorePath::ShardsSubdirectory},
        {"shards/eor-portal", StorePath::ShardsSubdirectory},
        // A shard in another prefix directory than its name's, or with
        // upper-case digits, is not one a bake writes.
        {"shards/e4/e3b0c44298fc1c149afbf4c8996fb924.bin", StorePath::Unknown},
        {"shards/E3/E3B0C44298FC1C149AFBF4C8996FB924.bin", StorePath::Unknown},
        {"shards/eor-portal/0x0e000002.bin", StorePath::Unknown},
        {"shards/eor-portal/.pak-slice-next.README", StorePath::Unknown},
        {"shards/a/b/0x0E000002.bin", StorePath::Unknown},
        {"shards/README", StorePath::ShardsSubdirectory},
        {"manifest/notes.txt", StorePath::Unknown},
        {"manifest/a/b.bin", StorePath::Unknown},
        {"README", StorePath::Unknown},
        {"shardsx/0x0E000002.bin", StorePath::Unknown},
        // The release directories of the immutable layout.
        {"releases", StorePath::ReleasesDirectory},
        {"releases/" + id, StorePath::ReleaseDirectory},
        {"releases/" + id + "/boot.tma", StorePath::ReleaseBootPack},
        {"releases/" + id + "/manifest", StorePath::ReleaseCatalogDirectory},
        {"releases/" + id + "/manifest/eor-portal.bin", StorePath::ReleaseCatalog},
        {"releases/" + id + "/release-" + digest + ".json", StorePath::SignedRelease},
        {"releases/" + id + "/release-" + digest + ".json.minisig", StorePath::SignedReleaseSignature},
        {"releases/" + id.substr(1), StorePath::Unknown},
        {"releases/" + id + "0", StorePath::Unknown},
        {"releases/0123456789ABCDEF0123456789ABCDEF/boot.tma", StorePath::Unknown},
        {"releases/" + id + "/manifest/a/b.bin", StorePath::Unknown},
        {"releases/" + id + "/manifest.json", StorePath::Unknown},
        {"releases/" + id + "/release-" + digest.substr(1) + ".json", StorePath::Unknown},
        {"releases/" + id + "/release-" + digest + ".json.sig", StorePath::Unknown},
        {"releases/" + id + "/x/boot.tma", StorePath::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(classify_store_path(c.path), c.kind);
    }
    EXPECT_TRUE(is_staged_link("shards/x/.pak-slice-next.0x00000001.bin"));
    EXPECT_FALSE(is_staged_link(link));
}

}  // namespace
}  // namespace pak::manifest
