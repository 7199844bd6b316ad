#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error.hpp"
#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest.hpp"
#include "manifest/release_directory.hpp"
#include "manifest/v2.hpp"

namespace pak::client {

// manifest.json is read whole; a schema 1 manifest lists every entry, so the
// limit is generous, but it bounds what a server can make a client hold.
inline constexpr std::uint64_t MANIFEST_SIZE_LIMIT = std::uint64_t{256} << 20;

// A bundle entry's address: namespace label and file id, ordered by label bytes, then id.
struct EntryKey {
    std::string label;
    std::uint32_t file_id = 0;

    friend auto operator<=>(const EntryKey&, const EntryKey&) = default;
    friend bool operator==(const EntryKey&, const EntryKey&) = default;
};

// A schema 1 `shards` member.
struct ShardMember {
    EntryKey key;
    manifest::Digest32 sha256{};
    std::uint64_t size = 0;
    std::string url;  // as the manifest gives it; checked against the schema's form where it is used
};

// The boot pack as either schema describes it.
struct BootPackRecord {
    std::string url;  // a plain relative path
    std::uint64_t size = 0;
    manifest::Digest32 sha256{};
    std::vector<EntryKey> covers;  // schema 1 only
};

// Everything a client takes from manifest.json, every field checked.
struct ManifestDocument {
    std::uint32_t version = 0;  // 1 or 2
    std::string generated_at;
    manifest::ManifestSource source;
    BootPackRecord boot_pack;

    // Schema 1: one member per entry, in (label, file id) order.
    std::vector<ShardMember> shards;

    // Schema 2.
    std::uint32_t catalog_version = 0;
    std::vector<std::string> namespaces;  // valid labels, strictly ascending by bytes
    std::string shard_url_template;
    // A manifest may give null, and then a client uses the usual template.
    std::string catalog_url_template;
    // The immutable layout's signed release file, when the manifest names
    // one: its url is releases/<id>/release-<sha256>.json in the boot pack's
    // release directory, and spells the digest the member gives.
    std::optional<manifest::ReleasePointer> release;
};

// The immutable layout when the boot pack and the catalog template both
// name one release directory, else the fixed one.
manifest::StoreLayout layout_of(const ManifestDocument& manifest);

// The fixed name at which a store of the immutable layout also serves a file
// of its release directory, for clients that hard-code it: "boot.tma" for
// "releases/<id>/boot.tma", "manifest/<slug>.bin" for a catalog; nothing for
// a path outside a release directory.
std::optional<std::string> fixed_name_of(std::string_view release_directory_path);

// Parses and checks manifest.json of schema 1 or 2. The error names the
// field and what is wrong with it.
std::expected<ManifestDocument, ClientError> parse_manifest(std::span<const std::uint8_t> text);

// The shard template filled with a 32-digit shard name and its first two
// digits; a path that is not plain is an error of manifest.json's
// shard_url_template.
std::expected<std::string, ClientError> fill_shard_template(std::string_view url_template,
                                                            std::string_view shard_name);

// The catalog template filled with a namespace's slug; a path that is not
// plain is an error of manifest.json's catalog_url_template.
std::expected<std::string, ClientError> fill_catalog_template(std::string_view url_template,
                                                              std::string_view namespace_slug);

// "shards/<64 hex digits>.bin": the only url schema 1 gives a member.
std::string schema1_shard_url(const manifest::Digest32& sha256);

// "<label>:0x<8 upper-case hex digits>" back to its key; nothing when the
// text is not of that form or the label is not a valid namespace label.
std::optional<EntryKey> parse_shard_key(std::string_view text);

// "shards/<namespace slug>/0x<8 upper-case hex digits>.bin": the link that
// gives every schema 2 entry an address without its catalog.
std::string convention_link_path(std::string_view label, std::uint32_t file_id);

// The shard key of an entry, as schema 1 and the boot pack's covers write it.
std::string shard_key_of(const EntryKey& key);

}  // namespace pak::client
