#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/digest.hpp"

namespace pak::manifest {

inline constexpr std::uint32_t RELEASE_VERSION = 1;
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
struct Release {
    std::uint32_t version = RELEASE_VERSION;
    std::uint64_t sequence = 1;
    std::string generated_at;
    std::string expires;
    std::vector<ReleaseFile> files;  // manifest.json, boot.tma, then the catalogs in namespace order

    friend bool operator==(const Release&, const Release&) = default;
};

// The file's text: two-space indented JSON with its keys in a fixed order
// and a final line break, so that the same release gives the same bytes.
std::string release_to_json(const Release& release);

// Parses and checks release.json: every field present, of its type and
// form, nothing else; paths plain and relative, none listed twice. The error
// names the field.
std::expected<Release, std::string> parse_release(std::span<const std::uint8_t> text);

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
