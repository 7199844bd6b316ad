/*
 * Writes a manifest as JSON text, either in one pass from a filled Manifest or in three pieces:
 * opening, ranges of shard members, closing. Both ways run through the same helpers, so the field
 * order is set in one place. Control passes from helper to helper with JSON objects still open,
 * and each caller has to close what the one before it left open. The pieces must be joined in
 * order: opening, ranges by ascending index, closing.
 */
#include "manifest/manifest.hpp"

#include <fmt/format.h>

#include <iterator>

#include "manifest/digest.hpp"
#include "manifest/json.hpp"

namespace pak::manifest {

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    // One hasher per thread keeps the function pure for its callers while
    // reusing the looked-up algorithm and context.
    thread_local Sha256 hasher;
    return to_hex(hasher.digest(bytes));
}

// Returns with two objects open, the manifest and its "boot_pack", so that a caller can add
// further boot pack fields. The caller must end "boot_pack" before it writes the next manifest
// field.
void begin_manifest_json(JsonWriter& writer, const ManifestHeader& header) {
    writer.begin_object();
    writer.key("version");
    writer.value(std::uint64_t{header.version});
    writer.key("generated_at");
    writer.value(header.generated_at);
    writer.key("source");
    const ManifestSource& source = header.source;
    writer.begin_object();
    writer.key("portal_dat_iteration");
    writer.value(std::uint64_t{source.portal_dat_iteration});
    writer.key("cell_dat_iteration");
    writer.value(std::uint64_t{source.cell_dat_iteration});
    writer.key("local_dat_iteration");
    writer.value(std::uint64_t{source.local_dat_iteration});
    writer.end_object();
    writer.key("boot_pack");
    writer.begin_object();
    writer.key("url");
    writer.value(header.boot_pack_url);
    writer.key("size");
    writer.value(header.boot_pack_size);
    writer.key("sha256");
    writer.value(header.boot_pack_sha256);
}

namespace {

void write_shard_member(JsonWriter& writer, std::string_view key, std::string_view sha256, std::uint64_t size,
                        std::string_view url) {
    writer.key(key);
    writer.begin_object();
    writer.key("sha256");
    writer.value(sha256);
    writer.key("size");
    writer.value(size);
    writer.key("url");
    writer.value(url);
    writer.end_object();
}

// Everything before the members of "shards", whose object is left open.
void begin_manifest(JsonWriter& writer, const Manifest& manifest) {
    const BootPack& boot_pack = manifest.boot_pack;
    begin_manifest_json(writer, {.version = manifest.version,
                                 .generated_at = manifest.generated_at,
                                 .source = manifest.source,
                                 .boot_pack_url = boot_pack.url,
                                 .boot_pack_size = boot_pack.size,
                                 .boot_pack_sha256 = boot_pack.sha256});
    writer.key("covers");
    writer.begin_array();
    for (const auto& key : boot_pack.covers) writer.value(key);
    writer.end_array();
    // Ends "boot_pack", which begin_manifest_json left open; without this "shards" would land
    // inside it.
    writer.end_object();
    writer.key("shards");
    writer.begin_object();
}

// Closes "shards" and then the manifest itself, the two objects that begin_manifest leaves open.
std::string end_manifest(JsonWriter& writer) {
    writer.end_object();
    writer.end_object();
    return writer.take();
}

}  // namespace

std::string to_json(const Manifest& manifest) {
    JsonWriter writer;
    begin_manifest(writer, manifest);
    for (const auto& [key, entry] : manifest.shards) write_shard_member(writer, key, entry.sha256, entry.size, entry.url);
    return end_manifest(writer);
}

std::string to_json(const Manifest& manifest, std::size_t member_count, const ShardMemberSource& member) {
    std::string json = manifest_opening_json(manifest);
    std::string members;
    // The whole member list is the single range from 0 to member_count.
    shard_members_json(0, member_count, member, members);
    json += members;
    json += manifest_closing_json(member_count);
    return json;
}

// The members sit two objects deep: in "shards", in the manifest.
constexpr std::size_t MEMBER_DEPTH = 2;

std::string manifest_opening_json(const Manifest& manifest) {
    JsonWriter writer;
    begin_manifest(writer, manifest);
    return writer.take();
}

// Writes members first up to but not including last. A range that starts above 0 has members
// before it, and the writer is told so: ranges 0 to 2 and 2 to 5 pass false and then true.
void shard_members_json(std::size_t first, std::size_t last, const ShardMemberSource& member, std::string& text) {
    JsonWriter writer = JsonWriter::inside_objects(MEMBER_DEPTH, first > 0, std::move(text));
    // One buffer serves the whole range, so the callback has to set every field each time, or the
    // previous member's value is written again.
    ShardMemberText member_text;
    for (std::size_t i = first; i < last; ++i) {
        member(i, member_text);
        write_shard_member(writer, member_text.key, member_text.sha256, member_text.size, member_text.url);
    }
    text = writer.take();
}

std::string manifest_closing_json(std::size_t member_count) {
    // The count must be that of all members written before, since it tells the writer whether the
    // "shards" object being closed has any.
    JsonWriter writer = JsonWriter::inside_objects(MEMBER_DEPTH, member_count > 0);
    return end_manifest(writer);
}

}  // namespace pak::manifest
