// A whole bake's peak resident memory against the size of its bundle: the
// bundle is held once, never twice.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "dat_testing/limited_child.hpp"
#include "run_binary.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using dat::testing::TempDir;

constexpr std::uint64_t MIB = 1 << 20;

TEST(BakeMemory, AWholeBakeHoldsItsBundleOnceAtMost) {
    if (!dat::testing::RESIDENT_MEMORY_IS_THE_PROGRAMS) {
        GTEST_SKIP() << "under AddressSanitizer resident memory is mostly the sanitizer's";
    }
    // 128 entries of 1 MiB each, all different, that compress to almost
    // nothing: the archive is small, and the bundle is all that is large.
    constexpr std::uint32_t ENTRIES = 128;
    constexpr std::uint64_t BUNDLE = ENTRIES * MIB;
    TempDir directory;
    std::vector<dat::testing::TmaFileSpec> files;
    for (std::uint32_t id = 1; id <= ENTRIES; ++id) {
        dat::testing::Bytes bytes(MIB);
        for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<std::uint8_t>("tessmarrow"[at % 10]);
        for (std::size_t at = 0; at < 4; ++at) bytes[at] = static_cast<std::uint8_t>(id >> (8 * at));
        files.push_back({"big/files", id, std::move(bytes)});
    }
    const fs::path archive = directory / "big.tma";
    ASSERT_TRUE(dat::testing::write_tma(archive, files));
    files.clear();
    ASSERT_LT(fs::file_size(archive), BUNDLE / 4) << "the archive should be small beside its bundle";

    for (const char* schema : {"2", "1"}) {
        SCOPED_TRACE(fmt::format("schema {}", schema));
        const fs::path out = directory / fmt::format("out{}", schema);
        const auto result = testing::run_pak_slice({"--input", archive, "--output", out, "--manifest-version", schema});
        ASSERT_EQ(result.status, 0) << result.err;
        const std::uint64_t peak = static_cast<std::uint64_t>(result.peak_resident_kib) * 1024;
        // The bundle once, and a margin for the program, its threads and its
        // tables (about 12 MiB here) that is far below a second copy of the bundle.
        EXPECT_LT(peak, BUNDLE + BUNDLE / 2) << fmt::format("peak {} MiB for a bundle of {} MiB", peak / MIB, BUNDLE / MIB);
    }
}

}  // namespace
}  // namespace pak::tools
