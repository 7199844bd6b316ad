#include <gtest/gtest.h>

#include <fstream>

#include "boot/boot_pack.hpp"
#include "dat/archive.hpp"
#include "manifest/manifest.hpp"
#include "common/quoted.hpp"
#include "output_tree.hpp"
#include "test_world.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using dat::testing::TempDir;
using testing::text_bytes;

// A key listed twice keeps the later text, because each pair is assigned through operator[].
BundleEntries bundle_of(std::initializer_list<std::pair<BundleKey, std::string_view>> files) {
    BundleEntries entries;
    for (const auto& [key, text] : files) entries[key] = text_bytes(text);
    return entries;
}

TEST(BootPack, HoldsTheKeptEntriesInBundleOrderAndDescribesTheFileOnDisk) {
    TempDir output;
    // With 0xA9B4 as the landblock, only 0xA9B4FFFE is kept from the cell namespace; 0xA9B40100
    // has the same upper half and is still dropped. The kept record does not parse as a landblock,
    // which must not be an error, and the entry with empty content must still be covered.
    const auto entries = bundle_of({
        {{"eor/cell", 0xA9B4FFFE}, "not a landblock record"},
        {{"eor/cell", 0xA9B40100}, "interior cell, not kept"},
        {{"eor/portal", 0x0E000002}, "fixed portal file"},
        {{"eor/portal", 0x14000000}, ""},
        {{"eor/portal", 0x0E000003}, "not kept"},
        {{"tessmarrow/core", 0x0E000002}, "other namespaces are never kept"},
    });
    // The temporary stream closes at the end of this statement, so the stale text is on disk
    // before the pack is written over it.
    std::ofstream(output / "boot.tma") << "a stale boot pack from an earlier run";

    const auto boot_pack = write_boot_pack(entries, 0xA9B4, output.path());
    ASSERT_TRUE(boot_pack) << boot_pack.error().debug();
    EXPECT_EQ(boot_pack->url, "boot.tma");
    EXPECT_EQ(boot_pack->covers, (std::vector<std::string>{"eor/cell:0xA9B4FFFE", "eor/portal:0x0E000002",
                                                           "eor/portal:0x14000000"}));
    // Size and hash are compared with bytes read back from disk, so a description computed from
    // anything but the finished file would fail here.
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
        // Equal offsets are allowed because an entry without data takes up no room.
        EXPECT_GE(entry.offset, previous_offset);
        previous_offset = entry.offset;
        const std::string label(entry.namespace_id()->as_str());
        EXPECT_EQ(reader->get_file_in_namespace(label, entry.file_id).value(),
                  entries.at(BundleKey{label, entry.file_id}));
    }

    // The second run finds its own earlier output in place and must still produce the same hash,
    // so the result depends on the entries alone.
    const auto again = write_boot_pack(entries, 0xA9B4, output.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->covers, boot_pack->covers);
    EXPECT_EQ(again->sha256, boot_pack->sha256);
}

// A re-bake sets aside the bytes of walked files the output holds. The boot
// pack reads them back from their shard files, and checks them again: a
// file changed since it was compared fails the step, naming the file.
TEST(BootPack, ReadsBytesSetAsideBackFromTheOutputAndChecksThem) {
    // The entries form a chain: landblock info 0xA9B4FFFE refers to object 0x01000001, which
    // refers to 0x08000001. The fixed file 0x0E000002 is reached by no reference, so all four are
    // covered only if the walk follows both links.
    const BundleEntries full = {
        {{"eor/cell", 0xA9B4FFFE}, testing::landblock_info(0xA9B4FFFE, {0x01000001})},
        {{"eor/portal", 0x01000001}, testing::graphics_object({0x08000001})},
        {{"eor/portal", 0x08000001}, text_bytes("a surface too short to walk further")},
        {{"eor/portal", 0x0E000002}, text_bytes("fixed portal file")},
    };
    TempDir fresh;
    const auto expected = write_boot_pack(full, 0xA9B4, fresh.path());
    ASSERT_TRUE(expected) << expected.error().debug();
    ASSERT_EQ(expected->covers.size(), 4u);

    enum class Change { None, OtherBytes, Removed };
    // File 0 matches no key, so the first case leaves every shard file as it was. The error text
    // is the part that follows the quoted path in the message.
    const struct {
        std::uint32_t portal_file;  // whose shard file changes
        Change change;
        std::string error;
    } cases[] = {
        {0, Change::None, ""},
        {0x01000001, Change::OtherBytes, "holds other bytes than when this run compared it"},  // walked
        {0x0E000002, Change::Removed, "No such file or directory (os error 2)"},             // only packed
    };
    for (const std::uint32_t schema : {1u, 2u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE("schema " + std::to_string(schema) + ", file " + std::to_string(c.portal_file));
            TempDir directory;
            BundleEntries aside = full;
            fs::path changed;
            for (auto& [key, bytes] : aside) {
                // The cell entry keeps its bytes in memory, so staging has to combine both kinds
                // of entry.
                if (key.label != "eor/portal") continue;
                const auto digest = manifest::Sha256().digest(bytes.span());
                const auto path = testing::shard_file_path(directory.path(), schema, digest);
                fs::create_directories(path.parent_path());
                std::vector<std::uint8_t> stored(full.at(key).begin(), full.at(key).end());
                // Flipping one bit keeps the size and the digest-derived path unchanged, so only a
                // check of the content can notice the change.
                if (key.file_id == c.portal_file && c.change == Change::OtherBytes) stored.back() ^= 1;
                std::ofstream(path, std::ios::binary)
                    .write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
                if (key.file_id == c.portal_file) changed = path;
                // The view points into full, which therefore has to outlive aside. The digest and
                // the in-output mark are set before the bytes are set aside, since from then on
                // the content has to come from the shard file.
                bytes = EntryBytes::view(full.at(key).span());
                bytes.set_digest(digest);
                bytes.mark_in_output();
                bytes.set_aside();
            }
            if (c.change == Change::Removed) fs::remove(changed);
            OutputDirectory output(directory.path());
            const auto shards = ExistingShards::open(output, schema);
            ASSERT_NE(shards, nullptr);

            const auto staged = stage_boot_pack(aside, 0xA9B4, output, shards.get());
            // A failed staging leaves nothing to publish, so these cases end after the message is
            // compared.
            if (c.change != Change::None) {
                ASSERT_FALSE(staged);
                EXPECT_EQ(staged.error().message(),
                          "re-read shard file " + quote_path(changed.native()) + ": " + c.error);
                continue;
            }
            ASSERT_TRUE(staged) << staged.error().debug();
            ASSERT_TRUE(publish_boot_pack(*staged, output));
            EXPECT_EQ(staged->boot_pack.covers, expected->covers);
            EXPECT_EQ(staged->boot_pack.sha256, expected->sha256);
        }
    }
}

// The only entry lies in a namespace that is not kept. The result is still a real file, 28 bytes
// long with no entries, and not an error or an absent pack.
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
    // The output directory is not created on demand. An empty bundle leaves the file itself as the
    // only thing that can fail.
    const auto failed = write_boot_pack({}, 0xA9B4, missing_dir);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().debug(),
              "TmaWrite(\"" + (missing_dir / "boot.tma").string() + "\", \"IO error: No such file or directory (os error 2)\")");
}

}  // namespace
}  // namespace pak::tools
