#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "manifest/digest.hpp"
#include "manifest/release.hpp"

namespace pak::manifest {

// How a store names the files of a release. The fixed layout serves them
// under the same names every release (boot.tma, manifest/<slug>.bin,
// release.json); the immutable layout serves them under a release directory
// named from their digests, so that manifest.json is the one name whose
// bytes ever change and a cache cannot mix two releases.
enum class StoreLayout { Fixed, Immutable };

// "fixed" or "immutable", as the command line and reports spell them.
std::string_view layout_name(StoreLayout layout);
std::optional<StoreLayout> parse_layout_name(std::string_view name);

// releases/<id>/: one release's boot pack, catalogs and signed release files.
inline constexpr std::string_view RELEASES_DIRECTORY = "releases";
// An id is this many lower-case hexadecimal digits.
inline constexpr std::size_t RELEASE_ID_LENGTH = 32;
// The signed release file of a release directory is "release-<64 hex>.json"
// (the digest of its own bytes), its minisign signature beside it with
// SIGNATURE_SUFFIX appended.
inline constexpr std::string_view SIGNED_RELEASE_PREFIX = "release-";
inline constexpr std::string_view SIGNED_RELEASE_SUFFIX = ".json";
inline constexpr std::string_view SIGNATURE_SUFFIX = ".minisig";

// The id of the release directory holding `files` (paths relative to the
// directory: "boot.tma", "manifest/<slug>.bin"): the first 32 hexadecimal
// digits of the SHA-256 of the listing "<path> <size> <sha256 hex>\n" of
// each file, in the byte order of the paths. The same files give the same
// id whatever order they are given in; a changed byte gives another.
std::string release_id(std::span<const ReleaseFile> files);

// Whether `text` has the form of an id.
bool is_release_id(std::string_view text);

// "releases/<id>".
std::string release_directory_path(std::string_view id);
// "releases/<id>/boot.tma".
std::string release_boot_pack_path(std::string_view id);
// "releases/<id>/manifest/{namespace_slug}.bin": the catalog template of a
// manifest of the immutable layout.
std::string release_catalog_template(std::string_view id);
// "releases/<id>/manifest/<slug>.bin".
std::string release_catalog_path(std::string_view id, std::string_view label);
// "release-<64 hex>.json" for the digest of the file's bytes.
std::string signed_release_name(const Digest32& sha256);
// "releases/<id>/release-<64 hex>.json".
std::string signed_release_path(std::string_view id, const Digest32& sha256);
// The signature's path beside a signed release file: `release_path` + ".minisig".
std::string signature_path(std::string_view release_path);

// The layout a schema 2 manifest with these two members names: the
// immutable one when both name one release directory
// (releases/<id>/boot.tma and releases/<id>/manifest/{namespace_slug}.bin),
// else the fixed one.
StoreLayout layout_named_by(std::string_view boot_pack_url, std::string_view catalog_url_template);

// The id of the release directory `path` lies in ("releases/<id>/..."); nothing
// when the path is not below one.
std::optional<std::string_view> release_id_of_path(std::string_view path);

// The digest a signed release file's path spells
// ("releases/<id>/release-<64 hex>.json"); nothing for any other path.
std::optional<Digest32> signed_release_digest(std::string_view path);

}  // namespace pak::manifest
