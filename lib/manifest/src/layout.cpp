#include "manifest/layout.hpp"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <iterator>

#include "common/hex.hpp"
#include "common/quoted.hpp"
#include "manifest/release_directory.hpp"

namespace pak::manifest {
namespace {

constexpr std::string_view LINK_NAME_START = "0x";
constexpr std::string_view PARENT = "../";
// A shard key ends with ":0x" and eight digits.
constexpr std::string_view KEY_ID_START = ":0x";
// Three characters and eight digits, 11 in all.
constexpr std::size_t KEY_ID_LENGTH = KEY_ID_START.size() + 8;

// Exactly `digits` digits of the one case the layout writes.
bool is_hex(std::string_view text, std::size_t digits, HexCase accepted) {
    return text.size() == digits &&
           std::all_of(text.begin(), text.end(), [&](char c) { return hex_digit_value(c, accepted) >= 0; });
}

// A file id's eight upper-case digits.
std::optional<std::uint32_t> file_id_of(std::string_view digits) {
    // With exactly eight digits an id has a single spelling, and the largest value is UINT32_MAX,
    // so the cast below is lossless.
    if (digits.size() != 8) return std::nullopt;
    const auto value = parse_hex_number(digits, UINT32_MAX, HexCase::Upper);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

// The name without SHARD_SUFFIX, or nothing when it does not end in it.
std::optional<std::string_view> without_suffix(std::string_view name) {
    if (!name.ends_with(SHARD_SUFFIX)) return std::nullopt;
    name.remove_suffix(SHARD_SUFFIX.size());
    return name;
}

// `path` below `directory` ("shards/x" below "shards" is "x"); nothing when it is not below it.
std::optional<std::string_view> below(std::string_view path, std::string_view directory) {
    // The strict size comparison makes the index after it valid. Requiring the slash keeps a mere
    // common beginning out: "shardsx/y" is not below "shards".
    if (path.size() <= directory.size() || !path.starts_with(directory) || path[directory.size()] != '/') {
        return std::nullopt;
    }
    return path.substr(directory.size() + 1);
}

// Takes the path with the shards directory already removed. One component is a flat shard or else
// counted as a subdirectory, whatever its name; two components are a staged link, a link or a
// shard in its prefix directory; anything deeper is unknown.
StorePath classify_in_shards(std::string_view relative) {
    const auto slash = relative.find('/');
    if (slash == std::string_view::npos) {
        const auto stem = without_suffix(relative);
        return stem && is_hex(*stem, 64, HexCase::Lower) ? StorePath::ShardV1 : StorePath::ShardsSubdirectory;
    }
    const std::string_view parent = relative.substr(0, slash);
    const std::string_view name = relative.substr(slash + 1);
    if (name.find('/') != std::string_view::npos) return StorePath::Unknown;
    // The rest after the prefix must itself be a full link name, so a stray file that only shares
    // the prefix is not taken for a staged link.
    if (name.starts_with(STAGED_LINK_PREFIX)) {
        return parse_link_name(name.substr(STAGED_LINK_PREFIX.size())) ? StorePath::StagedLink : StorePath::Unknown;
    }
    if (parse_link_name(name)) return StorePath::Link;
    const auto stem = without_suffix(name);
    // The directory must repeat the first two digits of the name: "ab" may hold a shard starting
    // with "ab", but not one starting with "cd".
    if (stem && is_hex(parent, 2, HexCase::Lower) && is_hex(*stem, 32, HexCase::Lower) && stem->starts_with(parent)) {
        return StorePath::ShardV2;
    }
    return StorePath::Unknown;
}

// A path below releases/: the directory of one release and what it holds.
StorePath classify_in_releases(std::string_view relative) {
    const auto slash = relative.find('/');
    const std::string_view id = relative.substr(0, slash);
    if (!is_release_id(id)) return StorePath::Unknown;
    if (slash == std::string_view::npos) return StorePath::ReleaseDirectory;
    const std::string_view inside = relative.substr(slash + 1);
    if (inside == BOOT_PACK_FILE) return StorePath::ReleaseBootPack;
    if (inside == CATALOG_DIRECTORY) return StorePath::ReleaseCatalogDirectory;
    if (const auto name = below(inside, CATALOG_DIRECTORY)) {
        return is_catalog_name(*name) && name->find('/') == std::string_view::npos ? StorePath::ReleaseCatalog
                                                                                    : StorePath::Unknown;
    }
    const std::string path = fmt::format("{}/{}", RELEASES_DIRECTORY, relative);
    if (signed_release_digest(path)) return StorePath::SignedRelease;
    if (inside.ends_with(SIGNATURE_SUFFIX) &&
        signed_release_digest(std::string_view(path).substr(0, path.size() - SIGNATURE_SUFFIX.size()))) {
        return StorePath::SignedReleaseSignature;
    }
    return StorePath::Unknown;
}

StorePath classify_in_channels(std::string_view relative) {
    const auto slash = relative.find('/');
    if (!is_channel_name(relative.substr(0, slash))) return StorePath::Unknown;
    if (slash == std::string_view::npos) return StorePath::ChannelDirectory;
    return relative.substr(slash + 1) == MANIFEST_FILE ? StorePath::ChannelRoot : StorePath::Unknown;
}

bool is_channel_character(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

}  // namespace

bool is_channel_name(std::string_view name) {
    if (name.empty() || name.size() > CHANNEL_NAME_LENGTH_LIMIT) return false;
    if (name.front() == '_' || name.front() == '-') return false;
    return std::all_of(name.begin(), name.end(), is_channel_character);
}

std::optional<std::string> parse_channel_option(std::string_view text) {
    if (text.empty() || text == DEFAULT_CHANNEL_NAME) return std::string();
    if (!is_channel_name(text)) return std::nullopt;
    return std::string(text);
}

std::string channel_option_problem(std::string_view text) {
    if (parse_channel_option(text)) return "";
    return fmt::format("{} is not a channel's name: a lower-case letter or digit, then up to 63 of those, '_' "
                       "and '-' (default: the top-level manifest.json)",
                       quote_text(text));
}

std::string channel_root_path(std::string_view channel) {
    if (channel.empty()) return std::string(MANIFEST_FILE);
    return fmt::format("{}/{}/{}", CHANNELS_DIRECTORY, channel, MANIFEST_FILE);
}

std::string_view channel_display_name(std::string_view channel) {
    return channel.empty() ? DEFAULT_CHANNEL_NAME : channel;
}

// Makes a label usable as a single path component: "a/b" becomes "a-b". The step cannot be undone,
// since the label "a-b" gives the same slug.
std::string namespace_slug(std::string_view label) {
    std::string slug(label);
    std::replace(slug.begin(), slug.end(), '/', '-');
    return slug;
}

// Fills the span with 64 digits and the suffix; no terminating null is written.
void shard_file_name(const Digest32& sha256, std::span<char, SHARD_NAME_V1_LENGTH> name) {
    hex_encode_into(sha256, name.data());
    std::copy(SHARD_SUFFIX.begin(), SHARD_SUFFIX.end(), name.data() + 64);
}

// Like the longer form, but with 32 digits, so the suffix starts at 32.
void shard_file_name(const Digest16& digest, std::span<char, SHARD_NAME_V2_LENGTH> name) {
    hex_encode_into(digest, name.data());
    std::copy(SHARD_SUFFIX.begin(), SHARD_SUFFIX.end(), name.data() + 32);
}

std::string shard_path(const Digest32& sha256) {
    std::string path;
    shard_path_into(path, sha256);
    return path;
}

// Overwrites the whole string and reuses its room, so a caller that builds many paths can pass the
// same string each time.
void shard_path_into(std::string& path, const Digest32& sha256) {
    path.resize(SHARDS_DIRECTORY.size() + 1 + SHARD_NAME_V1_LENGTH);
    std::copy(SHARDS_DIRECTORY.begin(), SHARDS_DIRECTORY.end(), path.data());
    path[SHARDS_DIRECTORY.size()] = '/';
    shard_file_name(sha256, std::span<char, SHARD_NAME_V1_LENGTH>(path.data() + SHARDS_DIRECTORY.size() + 1,
                                                                  SHARD_NAME_V1_LENGTH));
}

// The first two digits of the name also serve as its directory, which spreads the shards over up
// to 256 directories.
std::string shard_path(const Digest16& digest) {
    std::array<char, SHARD_NAME_V2_LENGTH> name;
    shard_file_name(digest, name);
    const std::string_view text(name.data(), name.size());
    return fmt::format("{}/{}/{}", SHARDS_DIRECTORY, text.substr(0, 2), text);
}

// Keeps the first 16 of the 32 bytes, so the shorter shard name is the beginning of the longer
// one's digits.
Digest16 shard_digest(const Digest32& sha256) {
    Digest16 half;
    std::copy_n(sha256.begin(), half.size(), half.begin());
    return half;
}

std::string shard_prefix_name(const Digest16& digest) { return shard_prefix_name(digest[0]); }

std::string shard_prefix_name(std::uint8_t first_byte) { return hex_encode(std::span(&first_byte, 1)); }

void link_name(std::uint32_t file_id, std::span<char, LINK_NAME_LENGTH> name) {
    std::copy(LINK_NAME_START.begin(), LINK_NAME_START.end(), name.data());
    // Starts with the highest four bits, at shift 28, and ends with the lowest, at shift 0. The id
    // 0x1A gives "0000001A", leading zeros included.
    for (int index = 0; index < 8; ++index) name[2 + index] = UPPER_HEX_DIGITS[(file_id >> (28 - 4 * index)) & 0x0F];
    std::copy(SHARD_SUFFIX.begin(), SHARD_SUFFIX.end(), name.data() + 10);
}

std::string link_name(std::uint32_t file_id) {
    std::string name(LINK_NAME_LENGTH, '\0');
    link_name(file_id, std::span<char, LINK_NAME_LENGTH>(name.data(), LINK_NAME_LENGTH));
    return name;
}

// Writes a target relative to the directory the link is in: "../" leaves the namespace's directory
// for the shards directory, then come the two-digit prefix directory and the shard name. The name
// starts at offset 6, after 3 + 2 + 1 characters.
void link_target(const Digest16& digest, std::span<char, LINK_TARGET_LENGTH> target) {
    std::copy(PARENT.begin(), PARENT.end(), target.data());
    // The shard's name first, then its prefix directory copied from it.
    shard_file_name(digest, target.subspan<6, SHARD_NAME_V2_LENGTH>());
    // Offsets 6 and 7 hold the first two digits of the name, so this must follow the call that
    // writes it.
    target[3] = target[6];
    target[4] = target[7];
    target[5] = '/';
}

std::string link_target(const Digest16& digest) {
    std::string target(LINK_TARGET_LENGTH, '\0');
    link_target(digest, std::span<char, LINK_TARGET_LENGTH>(target.data(), LINK_TARGET_LENGTH));
    return target;
}

// Namespace directories sit beside the two-digit prefix directories, which is why link_target()
// goes up just one level.
std::string link_directory(std::string_view label) {
    return fmt::format("{}/{}", SHARDS_DIRECTORY, namespace_slug(label));
}

std::string link_path(std::string_view label, std::uint32_t file_id) {
    return fmt::format("{}/{}", link_directory(label), link_name(file_id));
}

std::string staged_link_name(std::string_view name) { return std::string(STAGED_LINK_PREFIX).append(name); }

std::string catalog_name(std::string_view label) { return namespace_slug(label).append(SHARD_SUFFIX); }

std::string catalog_path(std::string_view label) {
    return fmt::format("{}/{}", CATALOG_DIRECTORY, catalog_name(label));
}

std::vector<std::string> release_file_paths(std::span<const std::string> namespaces) {
    std::vector<std::string> paths = {std::string(MANIFEST_FILE), std::string(BOOT_PACK_FILE)};
    for (const std::string& label : namespaces) paths.push_back(catalog_path(label));
    return paths;
}

bool is_catalog_name(std::string_view name) { return name.ends_with(SHARD_SUFFIX); }

std::string staged_file_prefix(std::string_view name) { return fmt::format("{}/{}.", TEMPORARY_DIRECTORY, name); }

std::string format_shard_key(std::string_view label, std::uint32_t file_id) {
    std::string key;
    format_shard_key_into(key, label, file_id);
    return key;
}

// Pads the id to eight upper-case digits, the only form parse_shard_key() takes back: label "a/b"
// with id 0x1A gives "a/b:0x0000001A". Clearing the string first lets it be reused from key to
// key.
void format_shard_key_into(std::string& key, std::string_view label, std::uint32_t file_id) {
    key.clear();
    fmt::format_to(std::back_inserter(key), "{}{}{:08X}", label, KEY_ID_START, file_id);
}

// Cuts the fixed-length id off the end, so the label may itself contain a colon or ":0x". The
// returned label is a view into the key and is valid only as long as the key's text is.
std::optional<ShardKeyParts> parse_shard_key(std::string_view key) {
    // A key of exactly the id's length would have an empty label, so it is refused as well.
    if (key.size() <= KEY_ID_LENGTH) return std::nullopt;
    const std::string_view label = key.substr(0, key.size() - KEY_ID_LENGTH);
    const std::string_view id = key.substr(label.size());
    if (!id.starts_with(KEY_ID_START)) return std::nullopt;
    const auto file_id = file_id_of(id.substr(KEY_ID_START.size()));
    if (!file_id) return std::nullopt;
    return ShardKeyParts{label, *file_id};
}

// The inverse of link_name(): the start, eight upper-case digits and the suffix, with nothing
// before, between or after.
std::optional<std::uint32_t> parse_link_name(std::string_view name) {
    const auto stem = without_suffix(name);
    if (!stem || !stem->starts_with(LINK_NAME_START)) return std::nullopt;
    return file_id_of(stem->substr(LINK_NAME_START.size()));
}

bool parse_shard_file_name(std::string_view name, std::span<std::uint8_t> digest) {
    const auto stem = without_suffix(name);
    return stem && hex_decode(*stem, digest, HexCase::Lower);
}

StorePath classify_store_path(std::string_view path) {
    if (path == MANIFEST_FILE) return StorePath::Manifest;
    if (path == BOOT_PACK_FILE) return StorePath::BootPack;
    if (path == RELEASE_FILE) return StorePath::Release;
    if (path == RELEASE_SIGNATURE_FILE) return StorePath::ReleaseSignature;
    if (path == REBAKE_STATE_FILE) return StorePath::RebakeState;
    if (path == SIGNED_SEQUENCE_FILE) return StorePath::SignedSequence;
    if (path == SHARDS_DIRECTORY) return StorePath::ShardsDirectory;
    if (path == CATALOG_DIRECTORY) return StorePath::CatalogDirectory;
    if (path == TEMPORARY_DIRECTORY || below(path, TEMPORARY_DIRECTORY)) return StorePath::Temporary;
    if (const auto relative = below(path, SHARDS_DIRECTORY)) return classify_in_shards(*relative);
    if (path == RELEASES_DIRECTORY) return StorePath::ReleasesDirectory;
    if (const auto relative = below(path, RELEASES_DIRECTORY)) return classify_in_releases(*relative);
    if (path == CHANNELS_DIRECTORY) return StorePath::ChannelsDirectory;
    if (const auto relative = below(path, CHANNELS_DIRECTORY)) return classify_in_channels(*relative);
    if (const auto relative = below(path, CATALOG_DIRECTORY)) {
        return is_catalog_name(*relative) && relative->find('/') == std::string_view::npos ? StorePath::Catalog
                                                                                            : StorePath::Unknown;
    }
    return StorePath::Unknown;
}

// Looks at the last component only and just at its prefix, so unlike classify_store_path() it
// neither checks the rest of the name nor where the link is.
bool is_staged_link(std::string_view path) {
    const auto slash = path.rfind('/');
    return path.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with(STAGED_LINK_PREFIX);
}

// True when no component is empty, "." or "..". This also refuses an empty path and a leading,
// trailing or doubled slash: "a/" ends in an empty component.
bool has_only_named_components(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        // Without a further slash the length is npos minus the start, still more than what is
        // left, so substr() yields the rest of the path.
        const std::string_view component = path.substr(start, slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

}  // namespace pak::manifest
