#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/source.hpp"
#include "manifest/release.hpp"
#include "manifest/v2.hpp"
#include "signing/keys.hpp"

namespace pak::client {

struct ClientError;

// What a client trusts a store's release with.
struct TrustOptions {
    // With a key, a store must carry a release signed by it.
    std::optional<signing::PublicKey> trusted_key;
    // A release with a lower sequence is refused (a rollback to an older one).
    std::uint64_t min_sequence = 0;
    // The same from what the client remembers: the highest sequence it has
    // seen signed by the key.
    std::uint64_t seen_sequence = 0;
};

// How far a release was checked.
enum class ReleaseTrust {
    Verified,    // its signature checked out against the trusted key
    NotChecked,  // it carries a signature, but no key was given to check it with
    Unsigned,    // it carries no signature
};

struct CheckedRelease {
    manifest::Release release;
    ReleaseTrust trust = ReleaseTrust::Unsigned;
    std::string key_id;  // the trusted key's, when verified
    // Without a key: what shows even so that the signature beside the release
    // is not its own (unreadable, or its trusted comment names another
    // sequence or expiry); empty when nothing shows.
    std::string signature_problem;
};

// Reads a store's release as a client must. With a key: the signature file
// first, then release.json, nothing else until the signature (and its
// trusted comment, which must repeat the release's sequence and expiry)
// checks out; then a release past its expiry at `now` (seconds since the
// epoch) or below the minimum sequence is refused. Without a key: release.json
// when there is one (nothing when it is missing), parsed, and whether a
// signature sits beside it. Each error names the file and the reason.
std::expected<std::optional<CheckedRelease>, ClientError> read_release(Source& source, const TrustOptions& trust,
                                                                       std::int64_t now);

// The same for a store of the immutable layout: the release file is the one
// manifest.json's release member points to (it must have the size and digest
// the member gives, and carry a copy of the manifest), its signature beside it.
std::expected<std::optional<CheckedRelease>, ClientError> read_release(Source& source, const TrustOptions& trust,
                                                                       std::int64_t now,
                                                                       const manifest::ReleasePointer& pointer);
// How messages name the file that holds `release`: "release.json", or "the
// release file" in the immutable layout, whose release file has a name of its own.
std::string_view release_file_name(const manifest::Release& release);

// "not the file release N vouches for, so the store is mid-publish or mixes
// two releases (FIGURES)": what a file other than the listed one means.
std::string not_the_listed_file(const manifest::Release& release, std::string_view figures);

// What is wrong with the bytes of `path` as the release lists them: not
// listed, another size or another digest; nothing when they match.
std::optional<std::string> release_problem(const manifest::Release& release, std::string_view path,
                                           std::span<const std::uint8_t> bytes);

// "release 3 signed by key 0D3BB9D3075A52CE, expires 2027-01-14T07:00:00Z",
// or "release 3 not checked against a key", or "release 3 unsigned".
std::string describe_release(const CheckedRelease& release);

// The seconds since the epoch now, for expiry checks.
std::int64_t seconds_now();

}  // namespace pak::client
