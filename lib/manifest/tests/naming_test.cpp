/*
 * Pins the text of shard keys, SHA-256 hex digests and namespace slugs, including the smallest and
 * largest file ids.
 */
#include <gtest/gtest.h>

#include "manifest/manifest.hpp"
#include "manifest/v2.hpp"

namespace pak::manifest {
namespace {

TEST(Naming, ShardKeysDigestsAndSlugs) {
    EXPECT_EQ(format_shard_key("eor/portal", 0x0E000002), "eor/portal:0x0E000002");
    EXPECT_EQ(format_shard_key("x", 0), "x:0x00000000");
    EXPECT_EQ(format_shard_key("x", 0xFFFFFFFF), "x:0xFFFFFFFF");
    EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const std::string abc = "abc";
    EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size())),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(namespace_slug("tessmarrow/core"), "tessmarrow-core");
    EXPECT_EQ(namespace_slug("plain"), "plain");
    // Every slash gives its own dash, so two in a row stay two, and bytes outside ASCII are kept
    // as they are.
    EXPECT_EQ(namespace_slug("a//b/\xC3\xA9"), "a--b-\xC3\xA9");
}

}  // namespace
}  // namespace pak::manifest
