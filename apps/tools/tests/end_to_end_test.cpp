// Runs the built pak-slice binary over small worlds and checks everything it
// prints and writes, as a client would read it.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>
#include <set>

#include "dat/archive.hpp"
#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest.hpp"
#include "manifest/v2.hpp"
#include "run/stamps.hpp"
#include "run_binary.hpp"
#include "test_world.hpp"

namespace pak::tools {
namespace {

namespace fs = std::filesystem;
using dat::testing::TempDir;
using testing::run_pak_slice;
using testing::slurp;
using testing::Bytes;
using testing::text_bytes;
using testing::WorldEntries;

Bytes bytes_of(const fs::path& path) {
    const std::string text = slurp(path);
    return Bytes(text.begin(), text.end());
}

// Name of a schema 2 shard file without its suffix: the first 16 of the 32 digest bytes, written
// as 32 hex digits. Computed here from the contents, so a wrong digest in a catalog cannot confirm
// itself.
std::string shard_name(const Bytes& bytes) {
    const auto full = manifest::Sha256().digest(bytes);
    manifest::Digest16 digest;
    std::copy_n(full.begin(), 16, digest.begin());
    return hex_encode_16(digest);
}

// Entries with equal bytes collapse to one digest in the set, which gives the number of shard
// files a bake should leave on disk.
std::size_t distinct_contents(const WorldEntries& entries) {
    std::set<std::string> contents;
    for (const auto& [key, bytes] : entries) contents.insert(manifest::sha256_hex(bytes));
    return contents.size();
}

// The manifest text with its time stamp replaced, after checking its form.
std::string without_time(std::string text) {
    const std::string key = "\"generated_at\": \"";
    const auto start = text.find(key);
    EXPECT_NE(start, std::string::npos) << text;
    // EXPECT does not stop the function, and npos plus the key size would wrap round, so a text
    // without the key goes back as it is.
    if (start == std::string::npos) return text;
    const auto value = start + key.size();
    const std::string stamp = text.substr(value, 20);
    // A d stands for a digit and other characters for themselves. The shape is 20 characters long,
    // the same length that is cut out above and replaced below.
    const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
        EXPECT_TRUE(shape[i] == 'd' ? digit : stamp[i] == shape[i]) << stamp;
    }
    return text.replace(value, 20, "<time>");
}

// Names no manifest version, so the default of 2 applies unless the caller appends one.
std::vector<std::string> all_inputs(const testing::TestWorld& world, const fs::path& out) {
    return {"--input", world.archive, "--eor-portal", world.portal, "--eor-cell", world.cell,
            "--eor-local", world.local, "--output", out};
}

std::size_t count_regular_files(const fs::path& directory) {
    std::size_t count = 0;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        // is_regular_file follows a link to its target, so without the second test each convention
        // link would count as one more shard.
        if (entry.is_regular_file() && !entry.is_symlink()) ++count;
    }
    return count;
}

// An ASSERT here leaves only this helper; the calling test goes on, marked as failed.
void expect_boot_pack_holds(const fs::path& path, const WorldEntries& entries,
                            const std::vector<std::string>& covers) {
    auto reader = dat::TmaReader::open(path);
    ASSERT_TRUE(reader) << reader.error().display();
    // As long as the covers are distinct, an equal count and a hit for each cover below mean that
    // the pack holds nothing else.
    EXPECT_EQ(reader->entry_count(), covers.size());
    for (const auto& cover : covers) {
        // A cover reads like "eor/portal:0x0E000002". The last colon is at index 10, so the label
        // is the first ten characters and the hex digits start at 13, past the ":0x". Searching
        // from the end lets a label hold a colon itself.
        const auto colon = cover.rfind(':');
        const std::string label = cover.substr(0, colon);
        const auto id = static_cast<std::uint32_t>(std::stoul(cover.substr(colon + 3), nullptr, 16));
        auto bytes = reader->get_file_in_namespace(label, id);
        ASSERT_TRUE(bytes) << cover;
        EXPECT_EQ(*bytes, entries.at({label, id})) << cover;
    }
}

// Reads the output the way a client would: each entry is fetched once through its catalog and once
// through its link, and both ways must end in the bytes that went into the inputs.
TEST(EndToEnd, SchemaTwoGivesEveryEntryToAClientByCatalogAndByLink) {
    TempDir directory;
    const auto world = testing::write_test_world(directory.path());
    const auto out = directory / "out";
    const auto result = run_pak_slice(all_inputs(world, out));

    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Schema 2 reports distinct contents, not entries: two entries with equal bytes share one
    // shard.
    EXPECT_EQ(result.out, fmt::format("pak-slice: starting (manifest v2)...\n"
                                      "pak-slice: done \u2014 manifest v2, {} unique shards, 8 boot covers, "
                                      "manifest.json at \"{}/manifest.json\"\n",
                                      distinct_contents(world.entries), out.string()));

    const Bytes boot = bytes_of(out / "boot.tma");
    // The whole text is compared, so field order, indentation and the missing newline at the end
    // are all fixed. Doubled braces are fmt escapes: the url template in the file reads
    // {sha256_prefix2} with single braces.
    EXPECT_EQ(without_time(slurp(out / "manifest.json")),
              fmt::format(R"({{
  "version": 2,
  "generated_at": "<time>",
  "source": {{
    "portal_dat_iteration": 11,
    "cell_dat_iteration": 22,
    "local_dat_iteration": 33
  }},
  "boot_pack": {{
    "url": "boot.tma",
    "size": {},
    "sha256": "{}"
  }},
  "catalog_version": 1,
  "namespaces": [
    "eor/cell",
    "eor/local",
    "eor/portal",
    "tessmarrow/core"
  ],
  "shard_url_template": "shards/{{sha256_prefix2}}/{{sha256}}.bin",
  "catalog_url_template": "manifest/{{namespace_slug}}.bin"
}})",
                          boot.size(), manifest::sha256_hex(boot)));
    expect_boot_pack_holds(out / "boot.tma", world.entries, world.boot_covers);

    // What a client does: catalog by template, then shard by template; or the convention link.
    std::map<std::string, std::vector<manifest::CatalogEntry>> catalogs;
    for (const auto& [key, bytes] : world.entries) {
        const auto& [label, id] = key;
        SCOPED_TRACE(manifest::format_shard_key(label, id));
        const auto slug = manifest::namespace_slug(label);
        // Each catalog is read once, at the first entry of its namespace, and kept for the count
        // after the loop.
        if (!catalogs.contains(label)) {
            auto catalog = manifest::read_catalog(bytes_of(out / "manifest" / (slug + ".bin")));
            ASSERT_TRUE(catalog) << catalog.error();
            catalogs[label] = std::move(*catalog);
        }
        const auto& catalog = catalogs[label];
        const auto found = std::find_if(catalog.begin(), catalog.end(),
                                        [id = id](const auto& entry) { return entry.file_id == id; });
        ASSERT_NE(found, catalog.end());
        EXPECT_EQ(found->size, bytes.size());
        const std::string name = hex_encode_16(found->digest);
        EXPECT_EQ(name, shard_name(bytes));
        // The first two digits name the directory and stay part of the file name, as in
        // e3/e3b0c44298fc1c149afbf4c8996fb924.bin.
        EXPECT_EQ(bytes_of(out / "shards" / name.substr(0, 2) / (name + ".bin")), bytes);

        const auto link = out / "shards" / slug / fmt::format("0x{:08X}.bin", id);
        // read_symlink gives the stored text without resolving it. The target is relative to the
        // link's own directory: one step up from shards/eor-cell is shards, so the tree can be
        // moved as a whole.
        EXPECT_EQ(fs::read_symlink(link).string(), fmt::format("../{}/{}.bin", name.substr(0, 2), name));
        EXPECT_EQ(bytes_of(link), bytes);
    }
    // The loop above finds each expected entry; equal counts rule out extra ones in a catalog.
    for (const auto& [label, catalog] : catalogs) {
        EXPECT_EQ(catalog.size(), static_cast<std::size_t>(std::count_if(
                                      world.entries.begin(), world.entries.end(),
                                      [&label](const auto& entry) { return entry.first.first == label; })));
    }
    // Links are not counted, so this holds only if equal contents were written once and no other
    // file was left in the tree.
    EXPECT_EQ(count_regular_files(out / "shards"), distinct_contents(world.entries));
    EXPECT_EQ(count_regular_files(out / "manifest"), 4u);
}

// Builds the expected manifest text by hand from the entries, in the iteration order of
// world.entries, so a change in order, spacing or commas shows.
TEST(EndToEnd, SchemaOneListsEveryEntryInKeyOrder) {
    TempDir directory;
    const auto world = testing::write_test_world(directory.path());
    const auto out = directory / "out";
    auto args = all_inputs(world, out);
    args.insert(args.end(), {"--manifest-version", "1"});
    const auto result = run_pak_slice(args);

    ASSERT_EQ(result.status, 0) << result.err;
    // Here the reported number is that of the entries, even where contents repeat; the files on
    // disk are still counted by content further down.
    EXPECT_EQ(result.out, fmt::format("pak-slice: starting (manifest v1)...\n"
                                      "pak-slice: done \u2014 manifest v1, {} unique shards, 8 boot covers, "
                                      "manifest.json at \"{}/manifest.json\"\n",
                                      world.entries.size(), out.string()));

    const Bytes boot = bytes_of(out / "boot.tma");
    std::string expected = fmt::format(R"({{
  "version": 1,
  "generated_at": "<time>",
  "source": {{
    "portal_dat_iteration": 11,
    "cell_dat_iteration": 22,
    "local_dat_iteration": 33
  }},
  "boot_pack": {{
    "url": "boot.tma",
    "size": {},
    "sha256": "{}",
    "covers": [
)",
                                       boot.size(), manifest::sha256_hex(boot));
    for (std::size_t i = 0; i < world.boot_covers.size(); ++i) {
        expected += fmt::format("      \"{}\"{}\n", world.boot_covers[i], i + 1 < world.boot_covers.size() ? "," : "");
    }
    expected += "    ]\n  },\n  \"shards\": {\n";
    // Raised before it is compared: with three entries the comparisons see 1, 2 and 3, so the last
    // one gets no comma.
    std::size_t index = 0;
    for (const auto& [key, bytes] : world.entries) {
        const auto sha256 = manifest::sha256_hex(bytes);
        expected += fmt::format(
            "    \"{}\": {{\n      \"sha256\": \"{}\",\n      \"size\": {},\n      \"url\": \"shards/{}.bin\"\n    }}{}\n",
            manifest::format_shard_key(key.first, key.second), sha256, bytes.size(), sha256,
            ++index < world.entries.size() ? "," : "");
        // Schema 1 puts shards straight under shards/ and names them by all 64 hex digits.
        EXPECT_EQ(bytes_of(out / "shards" / (sha256 + ".bin")), bytes);
    }
    expected += "  }\n}";
    EXPECT_EQ(without_time(slurp(out / "manifest.json")), expected);
    EXPECT_EQ(count_regular_files(out / "shards"), distinct_contents(world.entries));
    expect_boot_pack_holds(out / "boot.tma", world.entries, world.boot_covers);
}

// A bundle without entries is a valid input, not an error: boot pack, shards directory and
// manifest must still be there for a client to read.
TEST(EndToEnd, EmptyBundleStillWritesEveryOutput) {
    TempDir directory;
    ASSERT_TRUE(dat::testing::write_tma(directory / "empty.tma", {}));
    for (const char* version : {"1", "2"}) {
        SCOPED_TRACE(version);
        const auto out = directory / (std::string("out") + version);
        const auto result =
            run_pak_slice({"--input", directory / "empty.tma", "--output", out, "--manifest-version", version});
        ASSERT_EQ(result.status, 0) << result.err;
        EXPECT_NE(result.out.find(std::string("manifest v") + version + ", 0 unique shards, 0 boot covers"),
                  std::string::npos);
        EXPECT_EQ(fs::file_size(out / "boot.tma"), 28u);
        // is_empty throws on a missing path, so this also shows that the directory was made.
        EXPECT_TRUE(fs::is_empty(out / "shards"));
        const std::string manifest = slurp(out / "manifest.json");
        if (std::string(version) == "1") {
            // Empty lists stay on one line as [] and {}, unlike filled ones, which put each item
            // on a line of its own.
            EXPECT_NE(manifest.find("\"covers\": []\n  },\n  \"shards\": {}\n}"), std::string::npos) << manifest;
        } else {
            EXPECT_TRUE(fs::is_empty(out / "manifest"));
            EXPECT_NE(manifest.find("\"namespaces\": [],"), std::string::npos) << manifest;
        }
    }
}

TEST(EndToEnd, LabelsNeedingEscapesAndPrefixLabelsKeepTheirOrder) {
    TempDir directory;
    // The second label extends the first, and the third holds a quote and a backslash that JSON
    // has to escape.
    const std::vector<dat::testing::TmaFileSpec> files = {
        {"eor/cell", 1, text_bytes("a")},
        {"eor/cell/x", 1, text_bytes("b")},
        {"q\"uote\\d", 7, text_bytes("")},
    };
    ASSERT_TRUE(dat::testing::write_tma(directory / "labels.tma", files));
    const auto out = directory / "out";
    const auto result =
        run_pak_slice({"--input", directory / "labels.tma", "--output", out, "--manifest-version", "1"});
    ASSERT_EQ(result.status, 0) << result.err;
    const std::string manifest = slurp(out / "manifest.json");
    const auto nested = manifest.find("\"eor/cell/x:0x00000001\"");
    const auto plain = manifest.find("\"eor/cell:0x00000001\"");
    const auto escaped = manifest.find(R"("q\"uote\\d:0x00000007")");
    ASSERT_NE(nested, std::string::npos);
    ASSERT_NE(plain, std::string::npos);
    ASSERT_NE(escaped, std::string::npos);
    EXPECT_LT(nested, plain);  // "/" sorts before ":" in the key text
    EXPECT_TRUE(fs::exists(out / "shards/e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855.bin"));
}

TEST(EndToEnd, RerunReplacesStaleLinksAndFilesAndRemovesNothingElse) {
    TempDir directory;
    const auto world = testing::write_test_world(directory.path());
    const auto out = directory / "out";
    ASSERT_EQ(run_pak_slice(all_inputs(world, out)).status, 0);

    const auto link = out / "shards/eor-portal/0x0E000002.bin";
    fs::remove(link);
    // Left dangling on purpose: the rerun must replace the link without relying on its target.
    fs::create_symlink("../00/stale.bin", link);
    const auto other_link = out / "shards/eor-cell/0xA9B4FFFF.bin";
    // The link must go first, or the stream would write through it into the shard file it points
    // to.
    fs::remove(other_link);
    std::ofstream(other_link) << "a stale regular file";
    std::ofstream(out / "shards/keep-me.txt") << "unrelated";
    std::ofstream(out / "boot.tma") << "stale";

    const auto result = run_pak_slice(all_inputs(world, out));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(fs::read_symlink(link).string(), "../e3/e3b0c44298fc1c149afbf4c8996fb924.bin");
    EXPECT_TRUE(fs::is_symlink(other_link));
    EXPECT_EQ(bytes_of(other_link), text_bytes("landblock terrain"));
    EXPECT_TRUE(fs::exists(out / "shards/keep-me.txt"));
    expect_boot_pack_holds(out / "boot.tma", world.entries, world.boot_covers);
}

TEST(EndToEnd, FailuresReportOneErrorLine) {
    TempDir directory;
    const auto world = testing::write_test_world(directory.path());
    std::ofstream(directory / "not-a-dat") << "short";
    ASSERT_TRUE(dat::testing::write_tma(directory / "slug.tma", {{"eor-portal", 1, text_bytes("x")}}));

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string error;
    };
    // Shared by four of the five cases, so the checks after the loop cover what those failing runs
    // left behind together.
    const auto out = directory / "out";
    const std::vector<Case> cases = {
        {"no input", {"--output", out},
         R"(Error: Validation("--input or one of --eor-portal/--eor-cell/--eor-local required"))"},
        {"missing archive", {"--input", directory / "none.tma", "--output", out},
         fmt::format(R"x(Error: DatOpen("{0}", "Failed to open file at {0}: No such file or directory (os error 2)"))x",
                     (directory / "none.tma").string())},
        {"short DAT", {"--eor-local", directory / "not-a-dat", "--output", out},
         fmt::format(R"x(Error: DatOpen("{}", "Binary read error: failed to fill whole buffer; While parsing field 'magic' in DatHeader)x",
                     (directory / "not-a-dat").string())},
        {"directory at a link path", {"--eor-cell", world.cell, "--output", directory / "linkdir"},
         fmt::format(R"x(Error: Validation("symlink \"{}\" -> ../)x", (directory / "linkdir/shards/eor-cell/0xA9B40100.bin").string())},
        {"shared slug", {"--input", directory / "slug.tma", "--eor-portal", world.portal, "--output", out},
         R"(Error: Validation("namespaces \"eor-portal\" and \"eor/portal\" share the slug \"eor-portal\""))"},
    };
    // A directory stands where the link for 0xA9B40100 belongs, so the run gets as far as the
    // links before it fails.
    fs::create_directories(directory / "linkdir/shards/eor-cell/0xA9B40100.bin");
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto result = run_pak_slice(test.args);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, "pak-slice: starting (manifest v2)...\n");
        // Only the start is compared, as some expected texts stop before the end of the message.
        EXPECT_TRUE(result.err.starts_with(test.error)) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    EXPECT_TRUE(fs::is_directory(out));
    // Shared slugs fail before any link directory or catalog is made.
    EXPECT_FALSE(fs::exists(out / "shards/eor-portal"));
    EXPECT_FALSE(fs::exists(out / "manifest"));
}

}  // namespace
}  // namespace pak::tools
