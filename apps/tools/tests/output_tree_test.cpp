// The tests compare output directories by output_tree(): a change to any
// link, file or directory of a tree must show in it, links as links.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "dat_testing/builders.hpp"
#include "output_tree.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using dat::testing::TempDir;
using testing::output_tree;

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Two shards of the same size and a namespace's links to them, as a bake lays them out.
void write_small_tree(const fs::path& root) {
    fs::create_directories(root / "shards/ab");
    fs::create_directories(root / "shards/eor-cell");
    write_text(root / "shards/ab/ab01.bin", "first");
    write_text(root / "shards/ab/ab02.bin", "other");
    fs::create_symlink("../ab/ab01.bin", root / "shards/eor-cell/0x00000001.bin");
    fs::create_symlink("../ab/ab02.bin", root / "shards/eor-cell/0x00000002.bin");
}

TEST(OutputTree, ShowsEveryChangeToALinkAsWellAsToAFile) {
    TempDir directory;
    const fs::path original = directory / "original";
    write_small_tree(original);
    const auto link = [](const fs::path& root) { return root / "shards/eor-cell/0x00000001.bin"; };
    const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> changes = {
        {"a removed link", [&](const fs::path& root) { fs::remove(link(root)); }},
        {"a link to another shard", [&](const fs::path& root) {
             fs::remove(link(root));
             fs::create_symlink("../ab/ab02.bin", link(root));
         }},
        {"a link replaced by a copy of its shard", [&](const fs::path& root) {
             fs::remove(link(root));
             write_text(link(root), "first");
         }},
        {"a link beside the others", [](const fs::path& root) {
             fs::create_symlink("../ab/ab01.bin", root / "shards/eor-cell/.pak-slice-next.0x00000002.bin");
         }},
        {"a shard's bytes", [](const fs::path& root) { write_text(root / "shards/ab/ab01.bin", "frist"); }},
        {"a removed shard", [](const fs::path& root) { fs::remove(root / "shards/ab/ab02.bin"); }},
    };
    const auto unchanged = directory / "unchanged";
    fs::copy(original, unchanged, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    EXPECT_EQ(output_tree(unchanged), output_tree(original));
    for (const auto& [name, change] : changes) {
        SCOPED_TRACE(name);
        const auto changed = directory / "changed";
        fs::remove_all(changed);
        fs::copy(original, changed, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        change(changed);
        EXPECT_NE(output_tree(changed), output_tree(original));
    }
}

}  // namespace
}  // namespace pak::tools
