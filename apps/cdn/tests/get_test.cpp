// pak-cdn get: one entry through the manifest, its catalog and the templates.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cdn_testing.hpp"

namespace pak::cdn {
namespace {

using namespace testing;
using tools::testing::slurp;

// Fetches single entries with pak-cdn get and compares them with the contents the test world was
// baked from. One test reads each entry from a schema 2 store over HTTP and from a schema 1 store
// on disk; the other damages a store and checks the exact error for each way a lookup can fail.
// The helper turns an entry's bytes into a string, the form in which a child's output and a read
// file arrive.
std::string text_of(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(Get, ReturnsExactlyEachEntrysBytesOverHttpAndOnDisk) {
    BakedWorld baked;
    const StoreServer server(baked.store(2, "v2"));
    ASSERT_NE(server.url(), "");
    // A name of its own keeps this copy from replacing the one being served, since store() deletes
    // whatever has the same name.
    const fs::path schema1 = baked.store(1, "v1");
    const fs::path output = baked.directory / "entry.bin";
    bool with_prefix = false;
    for (const auto& [key, bytes] : baked.world.entries) {
        const auto& [label, id] = key;
        SCOPED_TRACE(manifest::format_shard_key(label, id));
        // The id is taken with and without 0x, in either case.
        with_prefix = !with_prefix;
        // Entries alternate between the two spellings: 0xA9B4FFFF is passed either as 0xa9b4ffff
        // or as A9B4FFFF. The second form has no leading zeros.
        const std::string file_id = with_prefix ? fmt::format("0x{:08x}", id) : fmt::format("{:X}", id);

        const RunResult fetched = run_pak_cdn({"get", server.url(), label, file_id});
        EXPECT_EQ(fetched.status, 0) << fetched.err;
        EXPECT_EQ(fetched.err, "");
        EXPECT_EQ(fetched.out, text_of(bytes));

        const RunResult written = run_pak_cdn({"get", "--output", output.string(), schema1.string(), label, file_id});
        EXPECT_EQ(written.status, 0) << written.err;
        EXPECT_EQ(written.out, "");
        // The same output file serves each entry in turn, so a get that failed to replace the
        // earlier contents would show here.
        EXPECT_EQ(slurp(output), text_of(bytes));
    }
}

TEST(Get, NamesWhatIsMissingAndWritesNothing) {
    BakedWorld baked;
    const fs::path store = baked.store(2);
    const fs::path schema1 = baked.store(1, "v1");
    // Only the shard file goes; the catalog still lists the entry, so the lookup succeeds and the
    // read is what fails.
    fs::remove(store / shard_path(INTERIOR));
    std::string terrain = slurp(store / shard_path(TERRAIN));
    // Flipping the lowest bit turns the leading l into m and leaves the length at 17 bytes, so
    // only the hash can reveal the change.
    terrain[0] ^= 0x01;
    write_bytes(store / shard_path(TERRAIN), terrain);
    // The expected digest in the message is the first 32 hex digits, as in a schema 2 shard name,
    // while the computed one is printed in full.
    const std::string expected_digest = manifest::sha256_hex(TERRAIN).substr(0, 32);

    struct Case {
        std::string source;
        std::string label;
        std::string file_id;
        std::string error;
    };
    // A missing entry is blamed on the file that would list it: the namespace's catalog in schema
    // 2, manifest.json in schema 1. Both 1 and 0x1 are reported as 0x00000001.
    const std::vector<Case> cases = {
        {store, "eor/nowhere", "1", "unknown namespace \"eor/nowhere\""},
        {store, "eor/cell", "0x1", "manifest/eor-cell.bin: no entry eor/cell:0x00000001"},
        {store, "eor/cell", "A9B40100", shard_path(INTERIOR) + ": missing"},
        {store, "eor/cell", "A9B4FFFF",
         fmt::format("{}: content hashes to {}, not {}", shard_path(TERRAIN),
                     manifest::sha256_hex(Bytes(terrain.begin(), terrain.end())), expected_digest)},
        {schema1, "eor/nowhere", "1", "unknown namespace \"eor/nowhere\""},
        {schema1, "eor/cell", "1", "manifest.json: no entry eor/cell:0x00000001"},
    };
    const fs::path output = baked.directory / "entry.bin";
    for (const Case& test : cases) {
        SCOPED_TRACE(test.error);
        const RunResult result = run_pak_cdn({"get", "--output", output.string(), test.source, test.label, test.file_id});
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "Error: " + test.error + "\n");
        // No case may create the output file, not even the corrupted shard, whose bytes were there
        // to be read.
        EXPECT_FALSE(fs::exists(output));
    }
}

}  // namespace
}  // namespace pak::cdn
