// The immutable layout's names: the release id of a set of files and the
// paths of a release directory.

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "manifest/manifest.hpp"
#include "manifest/release_directory.hpp"

namespace pak::manifest {
namespace {

Digest32 digest_of(std::uint8_t fill) {
    Digest32 digest;
    digest.fill(fill);
    return digest;
}

std::vector<ReleaseFile> sample_files() {
    return {{"manifest/eor-cell.bin", 5, digest_of(0xab)}, {"boot.tma", 99, digest_of(0x01)}};
}

TEST(ReleaseId, IsTheDigestOfTheSortedListing) {
    const std::string listing = "boot.tma 99 " + to_hex(digest_of(0x01)) +
                                "\nmanifest/eor-cell.bin 5 " + to_hex(digest_of(0xab)) + "\n";
    const std::string expected =
        sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(listing.data()), listing.size())).substr(0, 32);
    std::vector<ReleaseFile> files = sample_files();
    EXPECT_EQ(release_id(files), expected);
    std::swap(files[0], files[1]);
    EXPECT_EQ(release_id(files), expected);
    EXPECT_TRUE(is_release_id(expected));
}

TEST(ReleaseId, ChangesWithEveryFieldOfEveryFile) {
    const std::string id = release_id(sample_files());
    const std::vector<std::function<void(std::vector<ReleaseFile>&)>> edits = {
        [](auto& files) { files[0].path = "manifest/eor-local.bin"; },
        [](auto& files) { files[1].size = 98; },
        [](auto& files) { files[1].sha256[31] ^= 1; },
        [](auto& files) { files.pop_back(); },
        [](auto& files) { files.push_back({"manifest/x.bin", 0, digest_of(0)}); },
    };
    for (std::size_t index = 0; index < edits.size(); ++index) {
        std::vector<ReleaseFile> files = sample_files();
        edits[index](files);
        EXPECT_NE(release_id(files), id) << "edit " << index;
    }
}

TEST(ReleaseDirectory, PathsAndWhatTheySpell) {
    const std::string id = "0123456789abcdef0123456789abcdef";
    const Digest32 digest = digest_of(0xcd);
    const std::string hex = to_hex(digest);
    EXPECT_EQ(release_directory_path(id), "releases/" + id);
    EXPECT_EQ(release_boot_pack_path(id), "releases/" + id + "/boot.tma");
    EXPECT_EQ(release_catalog_template(id), "releases/" + id + "/manifest/{namespace_slug}.bin");
    EXPECT_EQ(release_catalog_path(id, "eor/portal"), "releases/" + id + "/manifest/eor-portal.bin");
    EXPECT_EQ(signed_release_path(id, digest), "releases/" + id + "/release-" + hex + ".json");
    EXPECT_EQ(signature_path(signed_release_path(id, digest)), "releases/" + id + "/release-" + hex + ".json.minisig");

    EXPECT_EQ(release_id_of_path(release_boot_pack_path(id)), id);
    EXPECT_EQ(signed_release_digest(signed_release_path(id, digest)), digest);
    for (const std::string& path : {std::string("boot.tma"), "releases/" + id, "releases/" + id + "/", "releases/" + id.substr(2) + "/boot.tma",
                                    "releasesx/" + id + "/boot.tma", "releases/" + std::string(32, 'A') + "/boot.tma"}) {
        EXPECT_EQ(release_id_of_path(path), std::nullopt) << path;
    }
    for (const std::string& path : {"releases/" + id + "/release-" + hex, "releases/" + id + "/release-" + hex + ".json.minisig",
                                    "releases/" + id + "/release-" + hex.substr(1) + "0.jsn", std::string("release-") + hex + ".json",
                                    "releases/" + id + "/x/release-" + hex + ".json"}) {
        EXPECT_EQ(signed_release_digest(path), std::nullopt) << path;
    }

    EXPECT_EQ(parse_layout_name("immutable"), StoreLayout::Immutable);
    EXPECT_EQ(parse_layout_name("fixed"), StoreLayout::Fixed);
    EXPECT_EQ(parse_layout_name("Immutable"), std::nullopt);
    EXPECT_EQ(layout_name(StoreLayout::Immutable), "immutable");
}

}  // namespace
}  // namespace pak::manifest
