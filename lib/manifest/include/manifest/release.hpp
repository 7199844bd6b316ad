#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/digest.hpp"
#include "manifest/v2.hpp"

namespace pak::manifest {

inline constexpr std::uint32_t RELEASE_VERSION = 1;
// The signed release file of the immutable layout: it lists the release
// directory's files and carries a copy of the manifest's other members.
inline constexpr std::uint32_t IMMUTABLE_RELEASE_VERSION = 2;
// A release lists the manifest, the boot pack and one catalog per namespace;
// these bound what a server can make a client hold.
inline constexpr std::uint64_t RELEASE_SIZE_LIMIT = std::uint64_t{1} << 20;
inline constexpr std::size_t RELEASE_FILE_COUNT_LIMIT = 4096;
// The largest sequence a release may carry: far beyond any count of
// releases, and exact in every JSON reader.
inline constexpr std::uint64_t MAX_RELEASE_SEQUENCE = (std::uint64_t{1} << 53) - 1;
// The longest path a release may list.
inline constexpr std::size_t RELEASE_PATH_LIMIT = 1024;

// One file a release vouches for.
struct ReleaseFile {
    std::string path;  // relative to the output directory, "/"-separated
    std::uint64_t size = 0;
    Digest32 sha256{};

    friend bool operator==(const ReleaseFile&, const ReleaseFile&) = default;
};

// release.json: the digest of every file of a bake that is not named by its
// digest, with a sequence number against rollback and an expiry against
// freezing. Stamps are "YYYY-MM-DDTHH:MM:SSZ".
//
// In the immutable layout (version 2) the same record is the file
// releases/<id>/release-<sha256>.json that manifest.json's "release" member
// names. manifest.json cannot list itself there, so the release carries a
// copy of every other member of it instead and a client refuses a manifest
// that differs from the copy.
struct Release {
    std::uint32_t version = RELEASE_VERSION;
    std::uint64_t sequence = 1;
    std::string generated_at;
    std::string expires;
    // Version 1: manifest.json, boot.tma, then the catalogs in namespace
    // order. Version 2: the boot pack, then the catalogs, by their paths in
    // the release directory.
    std::vector<ReleaseFile> files;
    // Version 2 only: manifest.json's members but "release", as the compact
    // JSON text of one object, members in the manifest's order (as
    // manifest_copy gives it).
    std::optional<std::string> manifest;

    friend bool operator==(const Release&, const Release&) = default;
};

// The file's text: two-space indented JSON with its keys in a fixed order
// and a final line break, so that the same release gives the same bytes.
std::string release_to_json(const Release& release);

// Parses and checks release.json: every field present, of its type and
// form, nothing else; paths plain and relative, none listed twice. The error
// names the field.
std::expected<Release, std::string> parse_release(std::span<const std::uint8_t> text);

// The members of manifest.json `text` but "release", as Release::manifest
// holds them. The error says why the text is no JSON object.
std::expected<std::string, std::string> manifest_copy(std::span<const std::uint8_t> text);

// What differs between manifest.json `text` and the copy a version 2
// release carries: the first member missing, added or changed, by name;
// nothing when they agree (and for a release without a copy).
std::optional<std::string> manifest_copy_problem(const Release& release, std::span<const std::uint8_t> text);

// manifest.json `text` with its "release" member set to the pretty-printed
// object `pointer` (url, size, sha256), as the last member, or removed when
// there is none: the text the manifest writer gives for the same fields.
std::expected<std::string, std::string> with_release_pointer(std::span<const std::uint8_t> text,
                                                             const std::optional<ReleasePointer>& pointer);

// The listed file at `path`, or null.
const ReleaseFile* find_release_file(const Release& release, std::string_view path);

// The trusted comment of a release's signature: "sequence:N\texpires:STAMP".
std::string release_trusted_comment(const Release& release);

// Whether a trusted comment names the release's sequence and expiry: among
// its tab- or space-separated "name:value" fields, "sequence" and "expires"
// must be there with the release's values (other fields are allowed, so that
// a comment given to minisign by hand may say more).
bool trusted_comment_matches(std::string_view comment, const Release& release);

// The time a release is signed at: SOURCE_DATE_EPOCH's value when set
// (`source_date_epoch` is the variable's text, or null), else the clock.
std::expected<std::int64_t, std::string> signing_time(const char* source_date_epoch);

}  // namespace pak::manifest
