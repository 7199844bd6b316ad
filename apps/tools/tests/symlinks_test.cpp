#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include "common/quoted.hpp"
#include "run_binary.hpp"
#include "output/symlinks.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using manifest::CatalogEntry;
using manifest::Digest16;
using testing::slurp;
using testing::TempDir;

// These bytes must stay in step with EMPTY_TARGET, which spells the same 16 bytes in lowercase hex
// and repeats the first one as the directory name.
const Digest16 EMPTY_DIGEST = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14,
                               0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24};
// Relative to the directory holding the link: from shards/eor-portal, ".." is shards, so the link
// reaches shards/e3/.
const std::string EMPTY_TARGET = "../e3/e3b0c44298fc1c149afbf4c8996fb924.bin";

Digest16 digest_of(std::uint8_t seed) {
    Digest16 digest;
    digest.fill(seed);
    return digest;
}

// The target of a link to the shard of 16 equal digest bytes.
std::string repeated_target(const std::string& pair) {
    // For "ab" this gives "../ab/", then "ab" sixteen times (32 hex digits), then ".bin".
    std::string name;
    for (int index = 0; index < 16; ++index) name += pair;
    return "../" + pair + "/" + name + ".bin";
}

// Reads the link without following it, so dangling links work. A failure comes back as text in
// angle brackets, which matches no real target and shows the reason in the failed comparison.
std::string link_target(const fs::path& link) {
    std::error_code error;
    const fs::path target = fs::read_symlink(link, error);
    return error ? fmt::format("<{}>", error.message()) : target.native();
}

// Stages the links and puts them in place at once, as a bake's switch does.
ToolResult<void> write_convention_symlinks(const CatalogMap& catalogs, const OutputDirectory& output) {
    auto staged = stage_convention_symlinks(catalogs, output);
    if (!staged) return std::unexpected(staged.error());
    return staged->publish();
}

TEST(ConventionLinks, NamesAndRelativeTargets) {
    TempDir output;
    // An entry is digest, size, file id. Only the digest and the id shape the link: the size 7
    // appears nowhere in the expected paths.
    const CatalogMap catalogs = {
        {"eor/portal", {{EMPTY_DIGEST, 0, 0x0E000002}, {digest_of(0xAB), 7, 0x0000001F}}},
        {"tessmarrow/core", {{EMPTY_DIGEST, 0, 0x5}, {digest_of(0x0C), 9, 0x4D4F544B}}},
    };
    ASSERT_TRUE(write_convention_symlinks(catalogs, output.path()).has_value());

    struct Case {
        const char* link;
        std::string target;
    };
    // The slash in a namespace becomes a dash, and the id is padded to eight uppercase hex digits,
    // so 0x5 is named 0x00000005.bin.
    const std::vector<Case> cases = {
        {"shards/eor-portal/0x0E000002.bin", EMPTY_TARGET},
        {"shards/eor-portal/0x0000001F.bin", repeated_target("ab")},
        {"shards/tessmarrow-core/0x00000005.bin", EMPTY_TARGET},
        {"shards/tessmarrow-core/0x4D4F544B.bin", repeated_target("0c")},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.link);
        EXPECT_TRUE(fs::is_symlink(output / test.link));
        EXPECT_EQ(link_target(output / test.link), test.target);
    }
    // Exactly the two links: a staging name left behind in the directory would raise the count.
    EXPECT_EQ(std::distance(fs::directory_iterator(output / "shards/eor-portal"), fs::directory_iterator()), 2);

    // Links of equal content in two namespaces reach the same shard file.
    fs::create_directories(output / "shards/e3");
    { std::ofstream(output / "shards/e3/e3b0c44298fc1c149afbf4c8996fb924.bin") << "shard"; }
    // equivalent follows both links to a real file, which is why the shard had to be created
    // first.
    EXPECT_TRUE(fs::equivalent(output / "shards/eor-portal/0x0E000002.bin",
                               output / "shards/tessmarrow-core/0x00000005.bin"));
    EXPECT_EQ(slurp(output / "shards/tessmarrow-core/0x00000005.bin"), "shard");
}

TEST(ConventionLinks, ReplaceStaleLinksAndFilesAndLeaveOthersAlone) {
    TempDir output;
    const fs::path directory = output / "shards/eor-portal";
    fs::create_directories(directory);
    // Three kinds of occupant must give way: a dangling relative link, a dangling absolute link
    // and a regular file.
    fs::create_symlink("../ff/old.bin", directory / "0x00000001.bin");
    fs::create_symlink("/nowhere/at/all", directory / "0x00000002.bin");
    { std::ofstream(directory / "0x00000003.bin") << "stale"; }
    { std::ofstream(directory / "unrelated.bin") << "keep"; }

    std::vector<CatalogEntry> entries;
    // The seed keeps only the low byte of the id, so id 1000 (0x3E8) gets a digest of 0xE8 bytes,
    // and ids 256 apart share a target.
    for (std::uint32_t id = 1; id <= 1000; ++id) entries.push_back({digest_of(static_cast<std::uint8_t>(id)), id, id});
    const CatalogMap catalogs = {{"eor/portal", entries}};
    ASSERT_TRUE(write_convention_symlinks(catalogs, output.path()).has_value());
    // Running again over its own links changes nothing.
    ASSERT_TRUE(write_convention_symlinks(catalogs, output.path()).has_value());

    EXPECT_EQ(link_target(directory / "0x00000001.bin"), repeated_target("01"));
    EXPECT_EQ(link_target(directory / "0x00000002.bin"), repeated_target("02"));
    EXPECT_EQ(link_target(directory / "0x00000003.bin"), repeated_target("03"));
    EXPECT_EQ(link_target(directory / "0x000003E8.bin"), repeated_target("e8"));
    EXPECT_EQ(slurp(directory / "unrelated.bin"), "keep");
    // The 1000 links plus unrelated.bin; the three stale names were replaced, not added to.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory), fs::directory_iterator()), 1001);
}

TEST(ConventionLinks, ReportFailuresWithTheFullLinkPath) {
    TempDir output;
    const fs::path directory = output / "shards/eor-portal";
    // A directory at the link's own path, unlike a stale link or file, is not replaced and makes
    // the write fail.
    fs::create_directories(directory / "0x0E000002.bin");
    const CatalogMap catalogs = {{"eor/portal", {{EMPTY_DIGEST, 0, 1}, {EMPTY_DIGEST, 0, 0x0E000002}}}};
    const auto result = write_convention_symlinks(catalogs, output.path());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(),
              ToolError::validation("symlink " + quote_path((directory / "0x0E000002.bin").native()) + " -> " +
                                    EMPTY_TARGET + ": File exists (os error 17)"));
    EXPECT_TRUE(fs::is_directory(directory / "0x0E000002.bin"));
    // The entry listed before the blocked one still has its link after the failure.
    EXPECT_EQ(link_target(directory / "0x00000001.bin"), EMPTY_TARGET);

    // With a regular file named shards, the namespace directory cannot be created beneath it, so
    // the error names that directory instead of a link.
    TempDir blocked;
    { std::ofstream(blocked / "shards") << "not a directory"; }
    EXPECT_EQ(write_convention_symlinks(catalogs, blocked.path()).error(),
              ToolError::validation("create symlink ns dir " + quote_path((blocked / "shards/eor-portal").native()) +
                                    ": Not a directory (os error 20)"));
}

}  // namespace
}  // namespace pak::tools
