#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "client/client.hpp"
#include "client/directory_source.hpp"
#include "manifest/release.hpp"
#include "signing/keys.hpp"

namespace pak::client {

// What a release of the store must list, read and hashed: manifest.json,
// the boot pack and every catalog the manifest names, in that order. The
// boot pack must be the one the manifest describes and every catalog must
// decode, so that a release never vouches for a broken store.
std::expected<std::vector<manifest::ReleaseFile>, ClientError> current_release_files(Source& source);

// When and for how long a release is signed.
struct ReleaseTiming {
    std::int64_t signed_at = 0;  // seconds since the epoch: generated_at
    std::uint32_t expires_in_days = 30;
};

// Signs the store's current files as its next release and puts the
// directory's sequence record, release.json, then its signature in place,
// each under a temporary name first; in the immutable layout the record,
// the release file and its signature (as write_immutable_release), then
// manifest.json naming them. The sequence is `sequence` when given, else one
// more than the highest the directory has signed: the largest of its record
// and of the releases already there, in either layout, whose signatures the
// key itself verifies. Either way it must be above that highest one and no
// more than a client accepts. The caller holds the store's lock.
std::expected<manifest::Release, ClientError> sign_release(DirectorySource& directory, const signing::SecretKey& key,
                                                           const ReleaseTiming& timing,
                                                           std::optional<std::uint64_t> sequence = std::nullopt);

// The immutable layout's signed release, written and not yet named by the
// root.
struct ImmutableRelease {
    manifest::Release release;
    manifest::ReleasePointer pointer;  // for manifest.json's "release" member
};

// For a manifest.json of the immutable layout with the text `manifest_text`
// (any "release" member left out), not necessarily in place yet: lists the
// boot pack and catalogs it names (which must be in the store already, as
// it describes them), signs them with a copy of the manifest's other
// members as the next release (its sequence as for sign_release), and
// writes the sequence record, releases/<id>/release-<sha256>.json, then its
// signature beside it, each complete under a temporary name first. Until a
// manifest.json names the release file, no client reads either. The caller
// holds the store's lock.
std::expected<ImmutableRelease, ClientError> write_immutable_release(
    DirectorySource& directory, std::span<const std::uint8_t> manifest_text, const signing::SecretKey& key,
    const ReleaseTiming& timing, std::optional<std::uint64_t> sequence = std::nullopt);

// Whether release files were found, and what became of them.
enum class StaleRelease { None, Kept, Removed };

// For a bake without a key: the release files stay only while release.json
// still lists exactly the store's current files, each as it is, and the
// signature's comment names its sequence and expiry; otherwise both go (the
// signature first), so that a stale release never vouches for new files.
std::expected<StaleRelease, ClientError> remove_stale_release(DirectorySource& directory);

}  // namespace pak::client
