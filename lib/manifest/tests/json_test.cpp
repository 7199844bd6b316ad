#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "manifest/json.hpp"
#include "manifest/manifest.hpp"
#include "manifest/release_directory.hpp"
#include "manifest/v2.hpp"

namespace pak::manifest {
namespace {

// nlohmann's dump(2) produces the same layout, so a parse and re-dump must
// give back exactly the text that was written.
void expect_canonical(const std::string& text) {
    std::string redumped;
    try {
        // ordered_json keeps members in the order they were read. The plain json type sorts its
        // keys, so "boot_pack" would move ahead of "version" and the comparison would fail on
        // correct text.
        redumped = nlohmann::ordered_json::parse(text).dump(2);
    } catch (const std::exception& error) {
        // Text that does not parse is reported together with the parser's message. FAIL returns
        // from this helper only, so the calling test carries on.
        FAIL() << error.what() << "\n" << text;
    }
    EXPECT_EQ(redumped, text);
}

// The portal shard is inserted before the cell shard, while the expected text lists the cell shard
// first: members come out in key order, not insertion order. One shard has size 0, which must
// still be written.
Manifest small_manifest() {
    Manifest manifest;
    manifest.generated_at = "2026-12-11T21:34:59Z";
    manifest.source = {7, 8, 9};
    manifest.boot_pack = {"boot.tma", 42, std::string(64, 'b'), {"eor/cell:0x0000FFFE", "eor/portal:0x0E000002"}};
    manifest.shards["eor/portal:0x0E000002"] = {std::string(64, 'a'), 0, "shards/" + std::string(64, 'a') + ".bin"};
    manifest.shards["eor/cell:0x0000FFFE"] = {std::string(64, 'c'), 128, "shards/" + std::string(64, 'c') + ".bin"};
    return manifest;
}

TEST(Json, SchemaOneLayoutIsExact) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    const std::string c(64, 'c');
    // The text ends at the closing brace with no line break after it.
    const std::string expected = "{\n"
                                 "  \"version\": 1,\n"
                                 "  \"generated_at\": \"2026-12-11T21:34:59Z\",\n"
                                 "  \"source\": {\n"
                                 "    \"portal_dat_iteration\": 7,\n"
                                 "    \"cell_dat_iteration\": 8,\n"
                                 "    \"local_dat_iteration\": 9\n"
                                 "  },\n"
                                 "  \"boot_pack\": {\n"
                                 "    \"url\": \"boot.tma\",\n"
                                 "    \"size\": 42,\n"
                                 "    \"sha256\": \"" + b + "\",\n"
                                 "    \"covers\": [\n"
                                 "      \"eor/cell:0x0000FFFE\",\n"
                                 "      \"eor/portal:0x0E000002\"\n"
                                 "    ]\n"
                                 "  },\n"
                                 "  \"shards\": {\n"
                                 "    \"eor/cell:0x0000FFFE\": {\n"
                                 "      \"sha256\": \"" + c + "\",\n"
                                 "      \"size\": 128,\n"
                                 "      \"url\": \"shards/" + c + ".bin\"\n"
                                 "    },\n"
                                 "    \"eor/portal:0x0E000002\": {\n"
                                 "      \"sha256\": \"" + a + "\",\n"
                                 "      \"size\": 0,\n"
                                 "      \"url\": \"shards/" + a + ".bin\"\n"
                                 "    }\n"
                                 "  }\n"
                                 "}";
    EXPECT_EQ(to_json(small_manifest()), expected);
    expect_canonical(expected);

    // The same members handed out one at a time, the manifest's own map empty.
    Manifest without_members = small_manifest();
    // Copied before the map is cleared below, in the map's own order, because the callback hands
    // out members by index and that order becomes the order in the text.
    const std::vector<std::pair<std::string, ShardEntry>> members(without_members.shards.begin(),
                                                                  without_members.shards.end());
    without_members.shards.clear();
    // The member count is passed separately, since the manifest's own map is empty here and cannot
    // supply it.
    const std::string streamed = to_json(without_members, members.size(), [&](std::size_t i, ShardMemberText& text) {
        text.key = members[i].first;
        text.sha256 = members[i].second.sha256;
        text.size = members[i].second.size;
        text.url = members[i].second.url;
    });
    EXPECT_EQ(streamed, expected);

    // And in pieces, split anywhere, a piece's room reused for the next.
    const ShardMemberSource source = [&](std::size_t i, ShardMemberText& text) {
        text.key = members[i].first;
        text.sha256 = members[i].second.sha256;
        text.size = members[i].second.size;
        text.url = members[i].second.url;
    };
    // Neighbouring numbers bound one half-open range of members. {0, 1, 2} gives the pieces [0, 1)
    // and [1, 2), and {0, 0, 2, 2} puts an empty range before and after the full one, which must
    // add nothing.
    for (const std::vector<std::size_t>& cuts : std::vector<std::vector<std::size_t>>{{0, 2}, {0, 1, 2}, {0, 0, 2, 2}}) {
        std::string pieces = manifest_opening_json(without_members);
        // Starts with other text so that a call which appended to the piece instead of replacing
        // it would put "left over" into the result.
        std::string piece = "left over";
        for (std::size_t n = 1; n < cuts.size(); ++n) {
            // A piece is not told the total, so [0, 1) cannot know that a member follows. The
            // comma between the two members therefore has to arrive with the second piece.
            shard_members_json(cuts[n - 1], cuts[n], source, piece);
            pieces += piece;
        }
        pieces += manifest_closing_json(members.size());
        EXPECT_EQ(pieces, expected) << ::testing::PrintToString(cuts);
    }
    // With no members the object must read "{}" on one line. The opening is the same text as in
    // the pieces above, so it is the count given to the closing that decides whether a line break
    // and indent come before the brace.
    EXPECT_EQ(manifest_opening_json(without_members) + manifest_closing_json(0), to_json(without_members));
}

// The templates and the catalog version are not set here, so the expected text also pins their
// default values.
TEST(Json, SchemaTwoLayoutIsExact) {
    ManifestV2 manifest;
    manifest.generated_at = "2000-02-29T00:00:00Z";
    // 4294967295 is the largest 32-bit value and the size below is the largest 64-bit one; passing
    // either through a narrower or signed type, or the size through a double, would change the
    // digits.
    manifest.source = {1, 0, 4294967295};
    // The short digest "e3" is written as given: the writer does not check its length.
    manifest.boot_pack = {"boot.tma", 18446744073709551615ull, "e3"};
    manifest.namespaces = {"eor/cell", "tessmarrow/core"};
    const std::string expected = "{\n"
                                 "  \"version\": 2,\n"
                                 "  \"generated_at\": \"2000-02-29T00:00:00Z\",\n"
                                 "  \"source\": {\n"
                                 "    \"portal_dat_iteration\": 1,\n"
                                 "    \"cell_dat_iteration\": 0,\n"
                                 "    \"local_dat_iteration\": 4294967295\n"
                                 "  },\n"
                                 "  \"boot_pack\": {\n"
                                 "    \"url\": \"boot.tma\",\n"
                                 "    \"size\": 18446744073709551615,\n"
                                 "    \"sha256\": \"e3\"\n"
                                 "  },\n"
                                 "  \"catalog_version\": 1,\n"
                                 "  \"namespaces\": [\n"
                                 "    \"eor/cell\",\n"
                                 "    \"tessmarrow/core\"\n"
                                 "  ],\n"
                                 "  \"shard_url_template\": \"shards/{sha256_prefix2}/{sha256}.bin\",\n"
                                 "  \"catalog_url_template\": \"manifest/{namespace_slug}.bin\"\n"
                                 "}";
    EXPECT_EQ(to_json(manifest), expected);
    expect_canonical(expected);
}

// The immutable layout's manifest: the release directory's paths, and the
// signed release file's pointer as the last member.
TEST(Json, ReleasePointerIsTheLastMember) {
    ManifestV2 manifest;
    manifest.generated_at = "2000-02-29T00:00:00Z";
    manifest.boot_pack = {"boot.tma", 3, "e3"};
    const std::string id = "0123456789abcdef0123456789abcdef";
    name_release_directory(manifest, id);
    Digest32 digest;
    digest.fill(0xab);
    manifest.release = ReleasePointer{signed_release_path(id, digest), 812, digest};
    const std::string text = to_json(manifest);
    EXPECT_NE(text.find("    \"url\": \"releases/" + id + "/boot.tma\",\n"), std::string::npos) << text;
    const std::string hex_ab = to_hex(digest);
    EXPECT_TRUE(text.ends_with("  \"catalog_url_template\": \"releases/" + id +
                               "/manifest/{namespace_slug}.bin\",\n"
                               "  \"release\": {\n"
                               "    \"url\": \"releases/" + id + "/release-" + hex_ab + ".json\",\n"
                               "    \"size\": 812,\n"
                               "    \"sha256\": \"" + hex_ab + "\"\n"
                               "  }\n"
                               "}"))
        << text;
    expect_canonical(text);
}

// Empty arrays and objects stay on one line as [] and {}, without an inner line break.
TEST(Json, EmptyContainersAndAbsentTemplate) {
    Manifest v1;
    const std::string v1_text = to_json(v1);
    EXPECT_NE(v1_text.find("    \"covers\": []\n"), std::string::npos) << v1_text;
    EXPECT_TRUE(v1_text.ends_with("  \"shards\": {}\n}")) << v1_text;
    expect_canonical(v1_text);

    ManifestV2 v2;
    // The template has a value by default, so it must be reset to get the null form; the key is
    // still written.
    v2.catalog_url_template.reset();
    const std::string v2_text = to_json(v2);
    EXPECT_NE(v2_text.find("  \"namespaces\": [],\n"), std::string::npos) << v2_text;
    EXPECT_TRUE(v2_text.ends_with("  \"catalog_url_template\": null\n}")) << v2_text;
    expect_canonical(v2_text);
}

TEST(Json, EscapesOnlyWhatJsonRequires) {
    struct Case {
        std::string raw;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x1b", R"("\u001b")"},
        {"eor/portal", R"("eor/portal")"},
        {"\x7f", "\"\x7f\""},
        {"h\xC3\xA9llo \xE2\x80\x94 \xF0\x9F\x98\x80", "\"h\xC3\xA9llo \xE2\x80\x94 \xF0\x9F\x98\x80\""},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.written);
        JsonWriter writer;
        writer.begin_array();
        writer.value(test.raw);
        writer.end_array();
        EXPECT_EQ(writer.take(), "[\n  " + test.written + "\n]");
    }
}

// Every ASCII byte at every position of a string long enough to be scanned a
// word at a time, against nlohmann's escaping.
TEST(Json, EscapingAgreesWithNlohmannForEveryAsciiByte) {
    // Stops at 0x7F because a lone byte from 0x80 up is not valid UTF-8, and nlohmann's dump
    // throws on that.
    for (int byte = 0; byte < 0x80; ++byte) {
        // Seventeen positions cover two 8-byte words and one byte left over, so the character is
        // met in whole words as well as in the tail.
        for (std::size_t position = 0; position < 17; ++position) {
            std::string text = "abcdefghijklmnopq";
            text[position] = static_cast<char>(byte);
            JsonWriter writer;
            writer.value(text);
            // Stops at the first mismatch, which could otherwise repeat for up to 2176
            // combinations.
            ASSERT_EQ(writer.take(), nlohmann::json(text).dump()) << "byte " << byte << " at " << position;
        }
    }
}

TEST(Json, LabelsNeedingEscapesRoundTripThroughAStrictParser) {
    Manifest manifest = small_manifest();
    // Holds a backslash followed by the letter n, which would read back as a line break if the
    // backslash were left unescaped, beside a quote, control characters and two-byte UTF-8.
    const std::string label = "we\"ird\\ns/\xC3\xA9t\xC3\xA9\x01\x1f\t";
    const std::string key = format_shard_key(label, 0x1F);
    manifest.shards[key] = {"x", 1, "y"};
    // The same key goes in as an array value here and as an object key above, so escaping is
    // tested in both places.
    manifest.boot_pack.covers.push_back(key);
    const std::string text = to_json(manifest);
    expect_canonical(text);
    const auto parsed = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(parsed["boot_pack"]["covers"].back(), key);
    EXPECT_TRUE(parsed["shards"].contains(key));

    ManifestV2 v2;
    v2.namespaces = {label, "\xE6\x97\xA5\xE6\x9C\xAC"};
    expect_canonical(to_json(v2));
}

// Each level indents by two: the elements of "a" sit at four spaces and the 0 in the inner array
// at six. An empty key is legal JSON and must be written like another.
TEST(Json, NestingClosesAtTheRightIndent) {
    JsonWriter writer;
    writer.begin_object();
    writer.key("a");
    writer.begin_array();
    writer.begin_object();
    writer.end_object();
    writer.begin_array();
    writer.value(std::uint64_t{0});
    writer.end_array();
    writer.null();
    writer.end_array();
    writer.key("");
    writer.begin_object();
    writer.end_object();
    writer.end_object();
    const std::string text = writer.take();
    EXPECT_EQ(text, "{\n  \"a\": [\n    {},\n    [\n      0\n    ],\n    null\n  ],\n  \"\": {}\n}");
    expect_canonical(text);
}

}  // namespace
}  // namespace pak::manifest
