#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>

#include "output/catalogs.hpp"
#include "release/switch.hpp"
#include "common/quoted.hpp"
#include "run_binary.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using manifest::CatalogEntry;
using manifest::Digest16;
using testing::slurp;
using testing::TempDir;

// In these tests it is used only for entries of size 0.
const Digest16 EMPTY_DIGEST = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14,
                               0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24};

// Fills all sixteen bytes with the seed, so different seeds give different digests.
Digest16 digest_of(std::uint8_t seed) {
    Digest16 digest;
    digest.fill(seed);
    return digest;
}

std::vector<std::uint8_t> file_bytes(const fs::path& path) {
    const std::string text = slurp(path);
    return {text.begin(), text.end()};
}

std::vector<std::string> directory_listing(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order. Sorting by bytes puts eor-cell-x.bin before
    // eor-cell.bin, because a dash sorts before a dot, although the label eor/cell sorts before
    // eor/cell/x.
    std::sort(names.begin(), names.end());
    return names;
}

std::string quoted(const fs::path& path) { return quote_path(path.native()); }

// Stages the catalogs and switches them in at once, as a bake does.
ToolResult<std::vector<std::string>> write_namespace_catalogs(CatalogMap&& catalogs, const OutputDirectory& output) {
    // The catalogs are moved in, so a caller that needs its map again has to pass a copy.
    auto labels = stage_namespace_catalogs(std::move(catalogs), output);
    if (!labels) return labels;
    // Switching happens only after every catalog has been staged; a staging error returns first.
    if (auto switched = switch_catalogs(output); !switched) return std::unexpected(switched.error());
    return labels;
}

TEST(NamespaceCatalogs, WritesOneExactFilePerNamespaceAndReturnsSortedLabels) {
    TempDir output;
    // The entries are deliberately out of order; reading the catalog back must return the second
    // one first.
    const std::vector<CatalogEntry> core = {{digest_of(2), 300, 0x06005EE6}, {digest_of(1), 128, 0x06005EE5}};
    CatalogMap catalogs;
    catalogs["tessmarrow/core"] = core;
    catalogs["eor/portal"] = {{EMPTY_DIGEST, 0, 0x0E000002}};
    catalogs["eor/cell/x"] = {{digest_of(3), 1, 1}};
    catalogs["eor/cell"] = {{digest_of(4), 1, 1}};
    catalogs["\xC3\xA9t\xC3\xA9"] = {{digest_of(5), 1, 1}};
    catalogs["Z"] = {{digest_of(6), 1, 1}};

    const auto labels = write_namespace_catalogs(std::move(catalogs), output.path());
    ASSERT_TRUE(labels.has_value()) << labels.error().debug();
    EXPECT_EQ(*labels, (std::vector<std::string>{"Z", "eor/cell", "eor/cell/x", "eor/portal", "tessmarrow/core",
                                                 "\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(directory_listing(output / "manifest"),
              (std::vector<std::string>{"Z.bin", "eor-cell-x.bin", "eor-cell.bin", "eor-portal.bin",
                                        "tessmarrow-core.bin", "\xC3\xA9t\xC3\xA9.bin"}));

    const auto portal = file_bytes(output / "manifest/eor-portal.bin");
    ASSERT_EQ(portal.size(), 45u);
    // These four bytes hold the file id 0x0E000002 in groups of seven bits, lowest group first,
    // with the top bit set on all but the last: 0x02 + (0x70 << 21) = 0x0E000002.
    EXPECT_EQ(std::vector(portal.begin() + 16, portal.begin() + 20), (std::vector<std::uint8_t>{0x82, 0x80, 0x80, 0x70}));
    EXPECT_EQ(portal[36], 0x00);
    EXPECT_EQ(manifest::read_catalog(portal).value(), (std::vector<CatalogEntry>{{EMPTY_DIGEST, 0, 0x0E000002}}));

    const auto core_file = file_bytes(output / "manifest/tessmarrow-core.bin");
    EXPECT_EQ(core_file, manifest::NamespaceCatalog("tessmarrow/core", 0, core).encode().value());
    EXPECT_EQ(manifest::read_catalog(core_file).value(),
              (std::vector<CatalogEntry>{core[1], core[0]}));
}

TEST(NamespaceCatalogs, ReplacesEarlierCatalogsKeepsOtherFilesAndHonoursTheUmask) {
    TempDir output;
    fs::create_directories(output / "manifest");
    { std::ofstream(output / "manifest/eor-portal.bin") << std::string(500, 'x'); }
    { std::ofstream(output / "manifest/notes.txt") << "keep"; }
    // The umask belongs to the whole process, so it is restored before the first ASSERT, which
    // could otherwise leave the test early and pass the mask on to later tests.
    const mode_t previous_mask = umask(027);
    CatalogMap catalogs;
    catalogs["eor/portal"] = {{EMPTY_DIGEST, 0, 0x0E000002}};
    catalogs["eor/local"] = {{EMPTY_DIGEST, 0, 1}};
    // Neither deeper nor out exists yet, so the write has to create the whole path.
    const auto labels = write_namespace_catalogs(std::move(catalogs), output / "deeper/out");
    const auto again = write_namespace_catalogs(CatalogMap{{"eor/portal", {{EMPTY_DIGEST, 0, 0x0E000002}}}},
                                                output.path());
    umask(previous_mask);
    ASSERT_TRUE(labels.has_value()) << labels.error().debug();
    ASSERT_TRUE(again.has_value()) << again.error().debug();
    // The earlier file was 500 bytes long, so a size of 45 shows that none of its tail is left.
    EXPECT_EQ(fs::file_size(output / "manifest/eor-portal.bin"), 45u);
    EXPECT_EQ(slurp(output / "manifest/notes.txt"), "keep");

    struct stat status;
    ASSERT_EQ(stat((output / "deeper/out/manifest/eor-local.bin").c_str(), &status), 0);
    // Files start from 0666 and directories from 0777; clearing the bits of 027 gives 0640 here
    // and 0750 for the directory below.
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    ASSERT_EQ(stat((output / "deeper").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0750u);
}

TEST(NamespaceCatalogs, ReportsFileSystemFailuresWithQuotedPaths) {
    TempDir temp;
    const CatalogMap one = {{"eor/portal", {{EMPTY_DIGEST, 0, 0x0E000002}}}};

    { std::ofstream(temp / "plain") << "x"; }
    // A regular file stands where the output directory should be, so creating the manifest
    // directory under it fails.
    auto result = write_namespace_catalogs(CatalogMap(one), temp / "plain");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ToolError::validation("create manifest dir " + quoted(temp / "plain/manifest") +
                                                    ": Not a directory (os error 20)"));

    // A directory already occupies the catalog's final name, and the error must name that path.
    fs::create_directories(temp / "out/manifest/eor-portal.bin");
    result = write_namespace_catalogs(CatalogMap(one), temp / "out");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ToolError::validation("create catalog " + quoted(temp / "out/manifest/eor-portal.bin") +
                                                    ": Is a directory (os error 21)"));

    // A file size limit makes the write itself fail after the file is created.
    rlimit previous;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    // By default SIGXFSZ ends the process. When it is ignored, the write fails with an ordinary
    // error that can be reported.
    const auto previous_handler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = previous;
    // The limit of 20 bytes is below the 45 this catalog needs. Only the soft limit is lowered, so
    // the process may raise it again afterwards.
    small.rlim_cur = 20;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    result = write_namespace_catalogs(CatalogMap(one), temp / "limited");
    // The limit covers every file the process writes, so it is lifted before any check can fail
    // and return.
    setrlimit(RLIMIT_FSIZE, &previous);
    signal(SIGXFSZ, previous_handler);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ToolError::validation("write catalog " + quoted(temp / "limited/manifest/eor-portal.bin") +
                                                    ": File too large (os error 27)"));
}

TEST(SlugCollisions, NameBothLabelsAndTheSlugInSortedOrder) {
    EXPECT_TRUE(check_slug_collisions(CatalogMap{}).has_value());
    // The label eor-local equals its own slug, which is no collision as long as no other label
    // maps to it.
    EXPECT_TRUE(check_slug_collisions(CatalogMap{{"eor/portal", {}}, {"eor/cell", {}}, {"eor-local", {}}}).has_value());

    // Two pairs collide here, but only the first in sorted order is reported. A dash sorts before
    // a slash, so eor-portal is named ahead of eor/portal.
    const CatalogMap colliding = {{"x/y", {}}, {"eor/portal", {}}, {"x-y", {}}, {"eor-portal", {}}, {"a", {}}};
    const auto expected = ToolError::validation(
        "namespaces \"eor-portal\" and \"eor/portal\" share the slug \"eor-portal\"");
    EXPECT_EQ(check_slug_collisions(colliding).error(), expected);

    // Quotes inside a label are escaped in the message, in the slug as well as in both names.
    EXPECT_EQ(check_slug_collisions(CatalogMap{{"a/\"b", {}}, {"a-\"b", {}}}).error(),
              ToolError::validation(R"(namespaces "a-\"b" and "a/\"b" share the slug "a-\"b")"));
}

}  // namespace
}  // namespace pak::tools
