#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/catalog.hpp"
#include "manifest/digest.hpp"

namespace pak::manifest {

// The names a bake writes inside its output directory. They are also the
// URLs clients use, relative to the directory's root, so the bake and the
// CDN tools spell them from here alone.
inline constexpr std::string_view SHARDS_DIRECTORY = "shards";
inline constexpr std::string_view BOOT_PACK_FILE = "boot.tma";
inline constexpr std::string_view CATALOG_DIRECTORY = "manifest";
inline constexpr std::string_view MANIFEST_FILE = "manifest.json";
inline constexpr std::string_view SHARD_SUFFIX = ".bin";
// The signed release: the digest of every file not named by its digest, and
// its minisign signature.
inline constexpr std::string_view RELEASE_FILE = "release.json";
inline constexpr std::string_view RELEASE_SIGNATURE_FILE = "release.json.minisig";
// Every temporary file of a run lives here, so that a killed run's
// leftovers are found in one place; emptied when a run starts, removed when
// it ends. The CDN tools report and prune what a killed run left in it.
inline constexpr std::string_view TEMPORARY_DIRECTORY = ".pak-slice-tmp";
// What the last complete bake saw of its inputs and wrote, so that the next
// one can skip what has not changed. Only the bake reads it; clients never
// do, and the CDN tools leave it alone (it is neither referenced nor a
// leftover). Removed before a bake changes anything else, written again
// right after manifest.json.
inline constexpr std::string_view REBAKE_STATE_FILE = ".pak-slice-state";
// The highest release sequence the directory has signed, in decimal and a
// line break: whatever becomes of release.json, its next release is signed
// above it, so a client that saw one never meets a lower one. Written before
// release.json, by the bake and by pak-cdn sign alike, and kept by every bake
// and prune; clients never read it.
inline constexpr std::string_view SIGNED_SEQUENCE_FILE = ".pak-slice-sequence";

// The release switch. A bake stages the new catalogs in a directory of this
// name inside the temporary directory and exchanges it with the served one;
// the boot pack and manifest.json wait in the temporary directory under their
// own names with a numbered suffix ("boot.tma.3") until they are renamed into
// place, the boot pack first. So a staged manifest without a staged boot pack
// beside it is a switch that was stopped half-way.
inline constexpr std::string_view STAGED_CATALOG_DIRECTORY = "manifest";
// A convention link whose target changes is made beside it under this prefix
// ("shards/eor-portal/.pak-slice-next.0x0E000002.bin") before the switch and
// renamed over it after.
inline constexpr std::string_view STAGED_LINK_PREFIX = ".pak-slice-next.";

// A channel's root: channels/<name>/manifest.json, over the same shards and
// release directories as the default channel's manifest.json. Paths inside
// any root stay relative to the store's root.
inline constexpr std::string_view CHANNELS_DIRECTORY = "channels";
// How the command line names the default channel, whose root is manifest.json.
inline constexpr std::string_view DEFAULT_CHANNEL_NAME = "default";
inline constexpr std::size_t CHANNEL_NAME_LENGTH_LIMIT = 64;
inline constexpr std::size_t CHANNEL_NAME_LIMIT = CHANNEL_NAME_LENGTH_LIMIT;

// Whether `name` is a channel's name: [a-z0-9][a-z0-9_-]{0,63}. Anything
// else (a slash, a dot, an upper-case letter, nothing) would name a path
// outside the channel's directory or two spellings of one channel.
bool is_channel_name(std::string_view name);
// The channel a command line's option names: "" for the default channel
// (given as "" or "default"), the name for any other; nothing when `text` is
// not a channel's name.
std::optional<std::string> parse_channel_option(std::string_view text);
// What a usage error says of a --channel value that names no channel; ""
// for one that does.
std::string channel_option_problem(std::string_view text);
// The root of `channel` ("" the default one): manifest.json or
// channels/<name>/manifest.json.
std::string channel_root_path(std::string_view channel);
// How reports name a channel: "default" for "".
std::string_view channel_display_name(std::string_view channel);

// The schema 2 manifest's address templates: a client fills them with a
// digest's text or a namespace's slug.
inline constexpr std::string_view SHARD_URL_TEMPLATE = "shards/{sha256_prefix2}/{sha256}.bin";
inline constexpr std::string_view CATALOG_URL_TEMPLATE = "manifest/{namespace_slug}.bin";

// The label with every "/" replaced by "-": the file-name form of a namespace.
std::string namespace_slug(std::string_view label);

// Names made from keys. The fixed-size forms write into a caller's buffer,
// for the loops that name one file per bundle entry and keep their buffers.

// "<64 hex digits>.bin": a schema 1 shard file's name in shards/.
inline constexpr std::size_t SHARD_NAME_V1_LENGTH = 68;
void shard_file_name(const Digest32& sha256, std::span<char, SHARD_NAME_V1_LENGTH> name);
// "<32 hex digits>.bin": a schema 2 shard file's name in its prefix
// directory, which is named by the name's first two digits.
inline constexpr std::size_t SHARD_NAME_V2_LENGTH = 36;
void shard_file_name(const Digest16& digest, std::span<char, SHARD_NAME_V2_LENGTH> name);

// "shards/<64 hex digits>.bin": the only url schema 1 gives a member.
std::string shard_path(const Digest32& sha256);
// The same path written over `path`, which keeps its room.
void shard_path_into(std::string& path, const Digest32& sha256);
// "shards/<2 hex digits>/<32 hex digits>.bin": the schema 2 shard file of a
// digest, as the usual shard template gives it.
std::string shard_path(const Digest16& digest);
// The first half of a content digest: what names its schema 2 shard file.
Digest16 shard_digest(const Digest32& sha256);
// "<2 hex digits>": the name of the prefix directory in shards/ of a schema 2 shard.
std::string shard_prefix_name(const Digest16& digest);
// The same for the digest whose first byte is `first_byte`.
std::string shard_prefix_name(std::uint8_t first_byte);

// "0x<8 upper-case hex digits>.bin": the convention link of a file id in
// its namespace's link directory.
inline constexpr std::size_t LINK_NAME_LENGTH = 14;
void link_name(std::uint32_t file_id, std::span<char, LINK_NAME_LENGTH> name);
std::string link_name(std::uint32_t file_id);
// "../<2 hex digits>/<32 hex digits>.bin": a link's stored target, the
// schema 2 shard of `digest` seen from the link's directory.
inline constexpr std::size_t LINK_TARGET_LENGTH = 42;
void link_target(const Digest16& digest, std::span<char, LINK_TARGET_LENGTH> target);
std::string link_target(const Digest16& digest);
// "shards/<namespace slug>": the link directory of a namespace.
std::string link_directory(std::string_view label);
// "shards/<namespace slug>/0x<8 upper-case hex digits>.bin".
std::string link_path(std::string_view label, std::uint32_t file_id);
// The name a link is staged under beside `name` for the release switch.
std::string staged_link_name(std::string_view name);

// "<namespace slug>.bin" in manifest/, and its path "manifest/<slug>.bin".
std::string catalog_name(std::string_view label);
std::string catalog_path(std::string_view label);
// The paths of a release's own files, those named by neither a digest nor a
// file id, as a bake lays them out: manifest.json, boot.tma, then the
// catalog of each of `namespaces` in their order (schema 2; schema 1 has none).
std::vector<std::string> release_file_paths(std::span<const std::string> namespaces);
// Whether a name in manifest/ is a catalog's.
bool is_catalog_name(std::string_view name);

// ".pak-slice-tmp/<name>.": the beginning of the staged copies of a file
// the release switch renames into place ("boot.tma.3").
std::string staged_file_prefix(std::string_view name);

// "{label}:0x{id:08X}", the key under which a bundle entry is listed.
std::string format_shard_key(std::string_view label, std::uint32_t file_id);
// The same key written over `key`, which keeps its room.
void format_shard_key_into(std::string& key, std::string_view label, std::uint32_t file_id);

// Names recognised. A key's label is whatever comes before ":0x" and the
// last eight digits; whether it is a valid namespace label is the caller's to check.
struct ShardKeyParts {
    std::string_view label;
    std::uint32_t file_id = 0;
};
std::optional<ShardKeyParts> parse_shard_key(std::string_view key);

// The file id of a convention link's name; nothing for any other name.
std::optional<std::uint32_t> parse_link_name(std::string_view name);

// Reads the digest bytes a shard file's name spells into `digest`: 32 from
// a schema 1 name, 16 from a schema 2 one, as the size of `digest` asks.
// False for any other name, and `digest` is then unspecified.
bool parse_shard_file_name(std::string_view name, std::span<std::uint8_t> digest);

// What a path relative to the root of a baked directory names, by its
// spelling alone; whether it is a file, a link or a directory is the
// caller's to check.
enum class StorePath {
    Manifest,             // manifest.json
    BootPack,             // boot.tma
    Release,              // release.json
    ReleaseSignature,     // release.json.minisig
    RebakeState,          // .pak-slice-state
    SignedSequence,       // .pak-slice-sequence
    ShardsDirectory,      // shards
    ShardV1,              // shards/<64 hex digits>.bin
    ShardsSubdirectory,   // any other name in shards/: a prefix or link directory
    ShardV2,              // shards/<2 hex digits>/<32 hex digits beginning with those two>.bin
    Link,                 // shards/<slug>/0x<8 upper-case hex digits>.bin
    StagedLink,           // shards/<slug>/.pak-slice-next.0x<8 upper-case hex digits>.bin
    CatalogDirectory,     // manifest
    Catalog,              // manifest/<slug>.bin
    Temporary,            // .pak-slice-tmp and everything in it
    ReleasesDirectory,    // releases
    ReleaseDirectory,     // releases/<32 hex digits>
    ReleaseBootPack,      // releases/<id>/boot.tma
    ReleaseCatalogDirectory,  // releases/<id>/manifest
    ReleaseCatalog,       // releases/<id>/manifest/<slug>.bin
    SignedRelease,        // releases/<id>/release-<64 hex digits>.json
    SignedReleaseSignature,  // releases/<id>/release-<64 hex digits>.json.minisig
    ChannelsDirectory,    // channels
    ChannelDirectory,     // channels/<channel name>
    ChannelRoot,          // channels/<channel name>/manifest.json
    Unknown,              // a name no bake makes
};
StorePath classify_store_path(std::string_view path);

// Whether every '/'-separated component of `path` names something: none is
// empty, "." or "..", so the path stays below where it is joined on.
bool has_only_named_components(std::string_view path);

// Whether the last component of `path` is a staged link's name.
bool is_staged_link(std::string_view path);

}  // namespace pak::manifest
