#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "manifest/manifest.hpp"
#include "run_binary.hpp"
#include "shards.hpp"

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
