#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "client/manifest_document.hpp"

namespace pak::client {
namespace {

using Json = nlohmann::json;

// Lower case matters here: the reader refuses a digest with upper-case digits, as one of the cases
// below shows.
const std::string DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The raw string is closed and reopened around DIGEST, and the quotes next to the breaks belong to
// the JSON. The namespaces must stay in strictly ascending byte order, or every case built on this
// document would fail for that reason instead of its own.
Json schema2() {
    return Json::parse(R"({
      "version": 2,
      "generated_at": "2026-12-11T21:34:59Z",
      "source": {"portal_dat_iteration": 11, "cell_dat_iteration": 22, "local_dat_iteration": 33},
      "boot_pack": {"url": "boot.tma", "size": 24, "sha256": ")" + DIGEST + R"("},
      "catalog_version": 1,
      "namespaces": ["eor/cell", "eor/portal", "tessmarrow/core"],
      "shard_url_template": "shards/{sha256_prefix2}/{sha256}.bin",
      "catalog_url_template": "manifest/{namespace_slug}.bin"
    })");
}

// Version 1 lists the shards themselves, keyed by namespace and id, where version 2 has namespaces
// and templates. One label is the start of the other, so that the order of the keys as text
// differs from the order by label.
Json schema1() {
    return Json::parse(R"({
      "version": 1,
      "generated_at": "2026-12-11T21:34:59Z",
      "source": {"portal_dat_iteration": 0, "cell_dat_iteration": 0, "local_dat_iteration": 0},
      "boot_pack": {"url": "boot.tma", "size": 24, "sha256": ")" + DIGEST + R"(", "covers": ["a:0x00000002"]},
      "shards": {
        "a/b:0x00000001": {"sha256": ")" + DIGEST + R"(", "size": 0, "url": "shards/)" + DIGEST + R"(.bin"},
        "a:0x00000002": {"sha256": ")" + DIGEST + R"(", "size": 0, "url": "shards/)" + DIGEST + R"(.bin"}
      }
    })");
}

// The error as the field and what is wrong with it; every error is of manifest.json.
std::expected<ManifestDocument, std::string> parse(const std::string& text) {
    // The span borrows the bytes of text without a copy, so text has to live until the call
    // returns.
    auto parsed = parse_manifest(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (parsed) return std::move(*parsed);
    // These are EXPECT and not ASSERT because a fatal gtest assertion can only be used in a
    // function that returns void.
    EXPECT_EQ(parsed.error().path, "manifest.json");
    EXPECT_EQ(parsed.error().kind, ClientError::Kind::Format);
    return std::unexpected(parsed.error().message);
}

TEST(ParseManifest, ReadsBothSchemas) {
    const auto v2 = parse(schema2().dump());
    ASSERT_TRUE(v2) << v2.error();
    EXPECT_EQ(v2->version, 2u);
    EXPECT_EQ(v2->source.cell_dat_iteration, 22u);
    EXPECT_EQ(v2->boot_pack.size, 24u);
    EXPECT_EQ(manifest::to_hex(v2->boot_pack.sha256), DIGEST);
    EXPECT_EQ(v2->namespaces, (std::vector<std::string>{"eor/cell", "eor/portal", "tessmarrow/core"}));
    EXPECT_EQ(v2->catalog_url_template, "manifest/{namespace_slug}.bin");

    // An absent catalog template is null, and a client uses the usual one.
    Json without_template = schema2();
    // The key stays in the document with a JSON null as its value, which is a different case from
    // erasing it.
    without_template["catalog_url_template"] = nullptr;
    EXPECT_EQ(parse(without_template.dump())->catalog_url_template, "manifest/{namespace_slug}.bin");

    const auto v1 = parse(schema1().dump());
    ASSERT_TRUE(v1) << v1.error();
    // Key text order puts "a/b:..." first ('/' < ':'); entries are kept by label, then id.
    ASSERT_EQ(v1->shards.size(), 2u);
    // Compared as labels, "a" comes before the longer "a/b" that starts with it, which turns round
    // the order the two keys had in the document.
    EXPECT_EQ(v1->shards[0].key, (EntryKey{"a", 2}));
    EXPECT_EQ(v1->shards[1].key, (EntryKey{"a/b", 1}));
    EXPECT_EQ(v1->boot_pack.covers, (std::vector<EntryKey>{{"a", 2}}));
}

TEST(ParseManifest, NamesTheFieldThatIsWrong) {
    struct Case {
        std::function<Json()> document;
        std::string error;
    };
    auto v2_with = [](std::function<void(Json&)> edit) {
        return [edit] {
            Json document = schema2();
            edit(document);
            return document;
        };
    };
    auto v1_with = [](std::function<void(Json&)> edit) {
        return [edit] {
            Json document = schema1();
            edit(document);
            return document;
        };
    };
    const std::vector<Case> cases = {
        {[] { return Json::array(); }, "not a JSON object"},
        {v2_with([](Json& d) { d.erase("version"); }), "version: missing"},
        {v2_with([](Json& d) { d["version"] = 3; }), "version: unsupported manifest version 3"},
        {v2_with([](Json& d) { d["version"] = "2"; }), "version: not an unsigned integer"},
        {v2_with([](Json& d) { d["version"] = -2; }), "version: not an unsigned integer"},
        {v2_with([](Json& d) { d["version"] = 4294967298u; }), "version: 4294967298 is more than 4294967295"},
        {v2_with([](Json& d) { d["source"].erase("cell_dat_iteration"); }), "source.cell_dat_iteration: missing"},
        {v2_with([](Json& d) { d["boot_pack"]["url"] = "../boot.tma"; }), "boot_pack.url: not a plain relative path"},
        {v2_with([](Json& d) { d["boot_pack"]["url"] = "/etc/passwd"; }), "boot_pack.url: not a plain relative path"},
        {v2_with([](Json& d) { d["boot_pack"]["size"] = 1.5; }), "boot_pack.size: not an unsigned integer"},
        {v2_with([](Json& d) { d["boot_pack"]["sha256"] = "E3" + DIGEST.substr(2); }),
         "boot_pack.sha256: not 64 lower-case hexadecimal digits"},
        {v2_with([](Json& d) { d["catalog_version"] = 2; }), "catalog_version: unsupported catalog version 2"},
        {v2_with([](Json& d) { d["namespaces"] = {"eor/portal", "eor/cell"}; }),
         "namespaces[1]: labels are not in strictly ascending byte order"},
        {v2_with([](Json& d) { d["namespaces"] = {"eor/cell", "eor/cell"}; }),
         "namespaces[1]: labels are not in strictly ascending byte order"},
        {v2_with([](Json& d) { d["namespaces"] = {""}; }), "namespaces[0]: Invalid namespace: namespace label cannot be empty"},
        {v2_with([](Json& d) { d["namespaces"] = {".."}; }), "namespaces[0]: label \"..\" names no directory"},
        {v2_with([](Json& d) { d["shard_url_template"] = "shards/{sha}.bin"; }), "shard_url_template: unknown placeholder"},
        {v2_with([](Json& d) { d["shard_url_template"] = "shards/{sha256_prefix2}.bin"; }),
         "shard_url_template: has no {sha256} placeholder"},
        {v2_with([](Json& d) { d["shard_url_template"] = "../{sha256}.bin"; }),
         "shard_url_template: gives \"../00000000000000000000000000000000.bin\", not a plain relative path"},
        {v2_with([](Json& d) { d["catalog_url_template"] = 5; }), "catalog_url_template: neither a string nor null"},
        {v2_with([](Json& d) { d["catalog_url_template"] = "manifest/all.bin"; }),
         "catalog_url_template: has no {namespace_slug} placeholder"},
        {v1_with([](Json& d) { d["shards"]["eor/cell:0x1"] = d["shards"]["a:0x00000002"]; }),
         "shards[\"eor/cell:0x1\"]: key is not <namespace>:0x<8 upper-case hexadecimal digits>"},
        {v1_with([](Json& d) { d["shards"]["a:0x0000000a"] = d["shards"]["a:0x00000002"]; }),
         "shards[\"a:0x0000000a\"]: key is not <namespace>:0x<8 upper-case hexadecimal digits>"},
        {v1_with([](Json& d) { d["shards"]["a:0x00000002"].erase("url"); }), "shards[\"a:0x00000002\"].url: missing"},
        {v1_with([](Json& d) { d["boot_pack"].erase("covers"); }), "boot_pack.covers: missing"},
        {v1_with([](Json& d) { d["boot_pack"]["covers"] = {"a"}; }),
         "boot_pack.covers[0]: not a shard key <namespace>:0x<8 hexadecimal digits>"},
    };
    for (const Case& test : cases) {
        const std::string text = test.document().dump();
        SCOPED_TRACE(text);
        const auto parsed = parse(text);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), test.error);
    }
    EXPECT_EQ(parse("{\"version\": 2,").error(), "not valid JSON");
    EXPECT_EQ(parse("\xFF").error(), "not valid JSON");
    // A repeated key, at the top or deeper down, is refused; the same key in two objects is not repeated.
    std::string repeated_version = schema2().dump();
    repeated_version.insert(1, R"("version": 1, )");
    const auto twice_at_top = parse(repeated_version);
    ASSERT_FALSE(twice_at_top);
    EXPECT_EQ(twice_at_top.error(), "the key \"version\" appears twice in one object");
    std::string repeated_member = schema1().dump();
    const std::string member = R"("a:0x00000002":)";
    const auto at = repeated_member.find(member);
    ASSERT_NE(at, std::string::npos);
    const auto end = repeated_member.find('}', at) + 1;
    repeated_member.insert(at, repeated_member.substr(at, end - at) + ",");
    const auto twice_deeper = parse(repeated_member);
    ASSERT_FALSE(twice_deeper);
    EXPECT_EQ(twice_deeper.error(), "the key \"a:0x00000002\" appears twice in one object");
}

// The immutable layout: paths under one release directory, and the signed
// release file named by its digest in the same directory.
const std::string RELEASE_ID = "0123456789abcdef0123456789abcdef";
const std::string OTHER_RELEASE_ID = "ffffffffffffffffffffffffffffffff";

Json immutable() {
    Json document = schema2();
    document["boot_pack"]["url"] = "releases/" + RELEASE_ID + "/boot.tma";
    document["catalog_url_template"] = "releases/" + RELEASE_ID + "/manifest/{namespace_slug}.bin";
    document["release"] = {{"url", "releases/" + RELEASE_ID + "/release-" + DIGEST + ".json"}, {"size", 900}, {"sha256", DIGEST}};
    return document;
}

TEST(ParseManifest, ReadsTheImmutableLayout) {
    const auto parsed = parse(immutable().dump());
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(layout_of(*parsed), manifest::StoreLayout::Immutable);
    ASSERT_TRUE(parsed->release);
    EXPECT_EQ(parsed->release->url, "releases/" + RELEASE_ID + "/release-" + DIGEST + ".json");
    EXPECT_EQ(parsed->release->size, 900u);
    EXPECT_EQ(fill_catalog_template(parsed->catalog_url_template, "eor-cell"),
              "releases/" + RELEASE_ID + "/manifest/eor-cell.bin");

    Json unsigned_immutable = immutable();
    unsigned_immutable.erase("release");
    const auto without_release = parse(unsigned_immutable.dump());
    ASSERT_TRUE(without_release) << without_release.error();
    EXPECT_EQ(layout_of(*without_release), manifest::StoreLayout::Immutable);
    EXPECT_FALSE(without_release->release);

    EXPECT_EQ(layout_of(*parse(schema2().dump())), manifest::StoreLayout::Fixed);
    // Catalogs of one release directory and the boot pack of another are no release of this layout.
    Json mixed = unsigned_immutable;
    mixed["catalog_url_template"] = "releases/" + OTHER_RELEASE_ID + "/manifest/{namespace_slug}.bin";
    EXPECT_EQ(layout_of(*parse(mixed.dump())), manifest::StoreLayout::Fixed);

    const std::string other = std::string(64, 'f');
    const std::vector<std::pair<std::function<void(Json&)>, std::string>> cases = {
        {[](Json& d) { d["release"] = "x"; }, "release: not an object"},
        {[](Json& d) { d["release"].erase("size"); }, "release.size: missing"},
        {[](Json& d) { d["release"]["size"] = 2 << 20; }, "release.size: 2097152 is more than 1048576"},
        {[](Json& d) { d["release"]["url"] = "release.json"; },
         "release.url: not releases/<id>/release-<64 hexadecimal digits>.json"},
        {[&](Json& d) { d["release"]["url"] = "releases/" + OTHER_RELEASE_ID + "/release-" + DIGEST + ".json"; },
         "release.url: not in the release directory of the boot pack"},
        {[&](Json& d) { d["release"]["sha256"] = other; }, "release.sha256: not the digest its url names"},
    };
    for (const auto& [edit, error] : cases) {
        Json document = immutable();
        edit(document);
        SCOPED_TRACE(document.dump());
        const auto refused = parse(document.dump());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), error);
    }
}

TEST(UrlTemplates, FillPlaceholdersAndRefuseUnsafePaths) {
    // {sha256_prefix2} becomes the first two digits of the digest, here "e3". The digest passed in
    // has 32 digits, as many as the sample of zeros in the template error above.
    EXPECT_EQ(fill_shard_template("shards/{sha256_prefix2}/{sha256}.bin", "e3b0c44298fc1c149afbf4c8996fb924"),
              "shards/e3/e3b0c44298fc1c149afbf4c8996fb924.bin");
    EXPECT_EQ(fill_catalog_template("manifest/{namespace_slug}.bin", "eor-portal"), "manifest/eor-portal.bin");
    // The template is fine by itself; the refusal comes from the filled result, "manifest/..".
    EXPECT_FALSE(fill_catalog_template("manifest/{namespace_slug}", ".."));
    // The "/" of the label turns into "-", which keeps the namespace to one directory, and the id
    // is padded to eight digits.
    EXPECT_EQ(convention_link_path("eor/portal", 0x5), "shards/eor-portal/0x00000005.bin");
}

TEST(ShardKeys, ParseOnlyTheFormTheManifestsWrite) {
    EXPECT_EQ(parse_shard_key("eor/portal:0x0E000002"), (EntryKey{"eor/portal", 0x0E000002}));
    // A label may itself hold a ":", so the key is split at the last one: "a:b" and 0xFFFFFFFF,
    // the largest 32-bit id.
    EXPECT_EQ(parse_shard_key("a:b:0xFFFFFFFF"), (EntryKey{"a:b", 0xFFFFFFFF}));
    // In order: an empty label, a digit that is not hexadecimal, an upper-case X, one digit, nine
    // digits, and no ":" at all.
    for (const char* text : {":0x00000001", "a:0x0000000g", "a:0X00000001", "a:0x1", "a:0x000000001", "a0x00000001"}) {
        EXPECT_FALSE(parse_shard_key(text)) << text;
    }
}

}  // namespace
}  // namespace pak::client
