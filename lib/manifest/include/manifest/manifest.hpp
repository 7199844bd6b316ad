#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/layout.hpp"

namespace pak::manifest {

class JsonWriter;

// The iteration numbers (header `master_map_id`) of the three DAT files of a
// run; 0 for a file that was not read.
struct ManifestSource {
    std::uint32_t portal_dat_iteration = 0;
    std::uint32_t cell_dat_iteration = 0;
    std::uint32_t local_dat_iteration = 0;

    friend bool operator==(const ManifestSource&, const ManifestSource&) = default;
};

// Descriptor of the written boot pack.
struct BootPack {
    std::string url;  // always "boot.tma"
    std::uint64_t size = 0;
    std::string sha256;               // of the file as read back
    std::vector<std::string> covers;  // shard keys, in the order the entries were added
};

// Where one bundle entry's bytes are, in the schema 1 layout.
struct ShardEntry {
    std::string sha256;
    std::uint64_t size = 0;
    std::string url;  // "shards/<sha256>.bin"
};

// The schema 1 manifest. `shards` is keyed by shard key and ordered by its bytes.
struct Manifest {
    std::uint32_t version = 1;
    std::string generated_at;
    ManifestSource source;
    BootPack boot_pack;
    std::map<std::string, ShardEntry> shards;
};

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// The manifest as pretty-printed JSON (two-space indent, no trailing newline).
std::string to_json(const Manifest& manifest);

// One member of a schema 1 manifest's shards, in texts that are reused from
// member to member.
struct ShardMemberText {
    std::string key;
    std::string sha256;
    std::uint64_t size = 0;
    std::string url;
};

// The same text for a manifest whose members are not in `manifest.shards`
// (which is left out) but handed out one at a time: `member(i, text)` fills
// `text` with member i of `member_count`, in the order of the keys' bytes,
// each key once. A writer with a million members keeps them in a form of its
// own this way, instead of three strings and a map node each.
using ShardMemberSource = std::function<void(std::size_t, ShardMemberText&)>;
std::string to_json(const Manifest& manifest, std::size_t member_count, const ShardMemberSource& member);

// The same text in pieces, for a writer that writes a long manifest out as it
// goes and its members on several threads: the text before the first member;
// then members [first, last) with their separators, written over `text`
// (whose room is kept), for any split of [0, member_count) into ranges, in
// order; then the text after the last member. `member` must allow calls from
// several threads at once when the ranges are written on several threads.
std::string manifest_opening_json(const Manifest& manifest);
void shard_members_json(std::size_t first, std::size_t last, const ShardMemberSource& member, std::string& text);
std::string manifest_closing_json(std::size_t member_count);

// What both manifest schemas begin with, in this order.
struct ManifestHeader {
    std::uint32_t version = 0;
    std::string_view generated_at;
    const ManifestSource& source;
    std::string_view boot_pack_url;
    std::uint64_t boot_pack_size = 0;
    std::string_view boot_pack_sha256;
};

// Opens the manifest object and writes "version", "generated_at", "source"
// and "boot_pack" with its "url", "size" and "sha256", leaving the boot pack
// object open for the members a schema adds to it.
void begin_manifest_json(JsonWriter& writer, const ManifestHeader& header);

}  // namespace pak::manifest
