// docs/format.md shows a catalog's bytes and both manifests of one small bake.
// These tests read the marked examples out of the document and hold them to
// the readers and writers, so that the document cannot drift from the code.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "dat/archive_writer.hpp"
#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest.hpp"
#include "manifest/release.hpp"
#include "manifest/v2.hpp"

namespace pak::manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string document_text() {
    std::ifstream in(PAK_FORMAT_DOC);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines that follow the marker "<!-- checked: NAME -->" and that `keep`
// accepts, up to the first one it does not.
template <typename Keep>
std::vector<std::string> marked_lines(const std::string& name, Keep keep) {
    const auto lines = lines_of(document_text());
    const std::string marker = "<!-- checked: " + name + " -->";
    const auto at = std::find(lines.begin(), lines.end(), marker);
    EXPECT_NE(at, lines.end()) << "no marker " << marker << " in " << PAK_FORMAT_DOC;
    std::vector<std::string> kept;
    for (auto line = at == lines.end() ? at : at + 1; line != lines.end() && keep(*line); ++line) kept.push_back(*line);
    return kept;
}

// The body of the fenced block right after the marker, without its fences.
std::string marked_block(const std::string& name) {
    bool open = false;
    bool closed = false;
    const auto lines = marked_lines(name, [&](const std::string& line) {
        if (closed) return false;
        if (line.starts_with("```")) {
            closed = open;
            open = true;
        }
        return true;
    });
    EXPECT_GE(lines.size(), 2u) << "no fenced block after the marker " << name;
    if (lines.size() < 2) return {};
    std::string body;
    for (auto line = lines.begin() + 1; line + 1 != lines.end(); ++line) body += *line + "\n";
    if (!body.empty()) body.pop_back();
    return body;
}

// "OFFSET: XX XX ..." lines; each offset must be the count of bytes before it.
Bytes parse_hex_dump(const std::string& dump) {
    Bytes bytes;
    for (const auto& line : lines_of(dump)) {
        const auto colon = line.find(':');
        EXPECT_NE(colon, std::string::npos) << line;
        if (colon == std::string::npos) return {};
        EXPECT_EQ(std::stoul(line.substr(0, colon), nullptr, 16), bytes.size()) << line;
        std::istringstream tokens(line.substr(colon + 1));
        for (std::string token; tokens >> token;) {
            EXPECT_EQ(token.size(), 2u) << line;
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(token, nullptr, 16)));
        }
    }
    return bytes;
}

Digest16 digest16_of(const std::string& content) {
    Sha256 hasher;
    const Digest32 digest = hasher.digest(std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
    Digest16 prefix;
    std::copy_n(digest.begin(), prefix.size(), prefix.begin());
    return prefix;
}

std::string hex_of(const Digest16& digest) {
    std::string text;
    for (const auto byte : digest) text += fmt::format("{:02x}", byte);
    return text;
}

// The eor/portal files of the example bake, as the document introduces them.
std::vector<CatalogEntry> example_portal_entries() {
    return {
        {digest16_of(""), 0, 0x0E000002},
        {digest16_of("hello"), 5, 0x0E000003},
        {digest16_of(std::string(300, 'a')), 300, 0x0E000100},
    };
}

// The bytes of every file of the example bake.
const std::map<std::pair<std::string, std::uint32_t>, std::string>& example_files() {
    static const std::map<std::pair<std::string, std::uint32_t>, std::string> files = {
        {{"eor/portal", 0x0E000002}, ""},
        {{"eor/portal", 0x0E000003}, "hello"},
        {{"eor/portal", 0x0E000100}, std::string(300, 'a')},
        {{"tessmarrow/core", 0x00000001}, "hello"},
    };
    return files;
}

// The boot pack a bake makes of the example files `covers` names, in the
// order the bake adds them; empty when one is not an example file.
Bytes boot_pack_of(const std::vector<std::pair<std::string, std::uint32_t>>& covers) {
    const auto path = std::filesystem::temp_directory_path() / fmt::format("pak-boot-example-{}.tma", ::getpid());
    auto writer = dat::TmaStreamWriter::create(path);
    if (!writer) return {};
    for (const auto& key : covers) {
        const auto found = example_files().find(key);
        if (found == example_files().end()) return {};
        const std::string& content = found->second;
        if (!writer->add(key.first, key.second, 0,
                         std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()))) {
            return {};
        }
    }
    if (!std::move(*writer).finish()) return {};
    std::ifstream in(path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return bytes;
}

TEST(FormatDocument, CatalogExampleDecodesToItsEntriesAndIsTheWritersBytes) {
    const Bytes bytes = parse_hex_dump(marked_block("catalog-bytes"));
    ASSERT_EQ(bytes.size(), 83u);

    const auto decoded = read_catalog(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, example_portal_entries());

    const auto encoded = NamespaceCatalog("eor/portal", 0, *decoded).encode();
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    EXPECT_EQ(*encoded, bytes);
}

TEST(FormatDocument, CatalogEntriesTableStatesTheDecodedEntries) {
    const auto rows = marked_lines("catalog-entries", [](const std::string& line) { return line.starts_with("|"); });
    std::vector<std::string> stated;
    for (const auto& row : rows) {
        if (row.starts_with("| 0x")) stated.push_back(row);
    }
    std::vector<std::string> expected;
    for (const auto& entry : example_portal_entries()) {
        expected.push_back(fmt::format("| 0x{:08X} | {} | {} |", entry.file_id, hex_of(entry.digest), entry.size));
    }
    EXPECT_EQ(stated, expected);
}

TEST(FormatDocument, SchemaTwoExampleIsWhatTheWriterWrites) {
    const std::string text = marked_block("manifest-v2");
    const auto json = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << text;

    ManifestV2 manifest;
    manifest.generated_at = json.at("generated_at");
    manifest.boot_pack = {json.at("boot_pack").at("url"), json.at("boot_pack").at("size"),
                          json.at("boot_pack").at("sha256")};
    manifest.namespaces = json.at("namespaces").get<std::vector<std::string>>();
    EXPECT_EQ(to_json(manifest), text);

    EXPECT_EQ(json.at("version"), 2);
    EXPECT_EQ(json.at("catalog_version"), CATALOG_FORMAT_VERSION);
    EXPECT_EQ(json.at("shard_url_template"), SHARD_URL_TEMPLATE);
    EXPECT_EQ(json.at("catalog_url_template"), CATALOG_URL_TEMPLATE);
    EXPECT_EQ(manifest.namespaces, (std::vector<std::string>{"eor/portal", "tessmarrow/core"}));
}

TEST(FormatDocument, SchemaOneExampleIsWhatTheWriterWritesAndAgreesWithTheCatalog) {
    const std::string text = marked_block("manifest-v1");
    const auto json = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << text;

    Manifest manifest;
    manifest.generated_at = json.at("generated_at");
    const auto& boot = json.at("boot_pack");
    manifest.boot_pack = {boot.at("url"), boot.at("size"), boot.at("sha256"),
                          boot.at("covers").get<std::vector<std::string>>()};
    for (const auto& [key, member] : json.at("shards").items()) {
        manifest.shards[key] = {member.at("sha256"), member.at("size"), member.at("url")};
    }
    EXPECT_EQ(to_json(manifest), text);

    // The same files as the catalog example: the catalog's digest is the first
    // half of the full SHA-256, and the shard is named by the full one.
    for (const auto& entry : example_portal_entries()) {
        const auto found = manifest.shards.find(format_shard_key("eor/portal", entry.file_id));
        ASSERT_NE(found, manifest.shards.end()) << entry.file_id;
        EXPECT_EQ(found->second.sha256.substr(0, 32), hex_of(entry.digest));
        EXPECT_EQ(found->second.size, entry.size);
        EXPECT_EQ(found->second.url, "shards/" + found->second.sha256 + ".bin");
    }
    EXPECT_EQ(manifest.shards.at("tessmarrow/core:0x00000001").sha256,
              manifest.shards.at("eor/portal:0x0E000003").sha256);

    // Both bakes wrote the boot pack that the archive writer makes of the
    // files its covers name.
    std::vector<std::pair<std::string, std::uint32_t>> covers;
    for (const std::string key : boot.at("covers")) {
        const auto colon = key.rfind(':');
        covers.emplace_back(key.substr(0, colon), static_cast<std::uint32_t>(std::stoul(key.substr(colon + 1), nullptr, 16)));
    }
    const Bytes boot_pack = boot_pack_of(covers);
    ASSERT_FALSE(boot_pack.empty());
    const auto v2 = nlohmann::json::parse(marked_block("manifest-v2"), nullptr, false);
    ASSERT_FALSE(v2.is_discarded());
    for (const auto* stated : {&boot, &v2.at("boot_pack")}) {
        EXPECT_EQ(stated->at("size"), boot_pack.size());
        EXPECT_EQ(stated->at("sha256"), sha256_hex(boot_pack));
    }
}

TEST(FormatDocument, ReleaseExampleReadsBackAndIsTheWritersBytes) {
    const std::string text = marked_block("release");
    const auto release = parse_release(Bytes(text.begin(), text.end()));
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release_to_json(*release), text + "\n");  // the block ends without the final line break
    EXPECT_EQ(release_trusted_comment(*release), "sequence:2\texpires:2027-01-14T07:00:00Z");
}

}  // namespace
}  // namespace pak::manifest
