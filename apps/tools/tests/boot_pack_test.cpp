#include <gtest/gtest.h>

#include <fstream>

#include "boot_pack.hpp"
#include "dat/archive.hpp"
#include "manifest/manifest.hpp"
#include "test_world.hpp"

namespace pak::tools {
namespace {

using dat::testing::TempDir;
using testing::text_bytes;

BundleEntries bundle_of(std::initializer_list<std::pair<BundleKey, std::string_view>> files) {
    BundleEntries entries;
    for (const auto& [key, text] : files) entries[key] = text_bytes(text);
    return entries;
}

TEST(BootPack, HoldsTheKeptEntriesInBundleOrderAndDescribesTheFileOnDisk) {
    TempDir output;
    const auto entries = bundle_of({
        {{"eor/cell", 0xA9B4FFFE}, "not a landblock record"},
        {{"eor/cell", 0xA9B40100}, "interior cell, not kept"},
        {{"eor/portal", 0x0E000002}, "fixed portal file"},
        {{"eor/portal", 0x14000000}, ""},
        {{"eor/portal", 0x0E000003}, "not kept"},
        {{"tessmarrow/core", 0x0E000002}, "other namespaces are never kept"},
    });
    std::ofstream(output / "boot.tma") << "a stale boot pack from an earlier run";

    const auto boot_pack = write_boot_pack(entries, 0xA9B4, output.path());
    ASSERT_TRUE(boot_pack) << boot_pack.error().debug();
    EXPECT_EQ(boot_pack->url, "boot.tma");
    EXPECT_EQ(boot_pack->covers, (std::vector<std::string>{"eor/cell:0xA9B4FFFE", "eor/portal:0x0E000002",
                                                           "eor/portal:0x14000000"}));
    const auto bytes = dat::testing::read_file_bytes(output / "boot.tma").value();
    EXPECT_EQ(boot_pack->size, bytes.size());
    EXPECT_EQ(boot_pack->sha256, manifest::sha256_hex(bytes));

    auto reader = dat::TmaReader::open(output / "boot.tma");
    ASSERT_TRUE(reader);
    ASSERT_EQ(reader->entry_count(), 3u);
    // Entry data lies in the order the entries were added: bundle order.
    std::uint64_t previous_offset = 0;
    for (std::uint32_t index = 0; index < 3; ++index) {
        const auto entry = reader->read_entry_at(index).value();
        EXPECT_GE(entry.offset, previous_offset);
        previous_offset = entry.offset;
        const std::string label(entry.namespace_id()->as_str());
        EXPECT_EQ(reader->get_file_in_namespace(label, entry.file_id).value(),
                  entries.at(BundleKey{label, entry.file_id}));
    }

    const auto again = write_boot_pack(entries, 0xA9B4, output.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->covers, boot_pack->covers);
    EXPECT_EQ(again->sha256, boot_pack->sha256);
}

TEST(BootPack, WithNothingToKeepIsAnEmptyArchive) {
    TempDir output;
    const auto boot_pack = write_boot_pack(bundle_of({{{"tessmarrow/core", 1}, "x"}}), 0xA9B4, output.path());
    ASSERT_TRUE(boot_pack);
    EXPECT_TRUE(boot_pack->covers.empty());
    EXPECT_EQ(boot_pack->size, 28u);
    EXPECT_EQ(boot_pack->sha256,
              manifest::sha256_hex(dat::testing::read_file_bytes(output / "boot.tma").value()));
}

TEST(BootPack, FailuresNameTheBootPackPath) {
    TempDir output;
    const auto missing_dir = output / "missing";
    const auto failed = write_boot_pack({}, 0xA9B4, missing_dir);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().debug(),
              "TmaWrite(\"" + (missing_dir / "boot.tma").string() + "\", \"IO error: No such file or directory (os error 2)\")");
}

}  // namespace
}  // namespace pak::tools
