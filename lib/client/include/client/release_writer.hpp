#pragma once

#include <cstdint>
#include <expected>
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
    // A sequence the release must come after besides those of the store's
    // release files: that of a release the store served before a bake
    // switched it to the other layout, whose root no longer names it.
    std::uint64_t follows_sequence = 0;
};

// The highest sequence of the store's releases, in either layout: that of
// release.json and that of the release file manifest.json names, where they
// read as releases; 0 where neither does.
std::uint64_t served_release_sequence(Source& source);

// Signs the store's current files as its next release (the sequence one
// more than the highest of a readable release.json and the release file the
// served manifest.json names, else 1). In the fixed layout it puts
// release.json, then its signature, in place; in the immutable layout the
// release file and its signature (as write_immutable_release), then
// manifest.json naming them. Each file goes under a temporary name first.
// The caller holds the store's lock.
std::expected<manifest::Release, ClientError> sign_release(DirectorySource& directory, const signing::SecretKey& key,
                                                           const ReleaseTiming& timing);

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
// members as the next release, and writes
// releases/<id>/release-<sha256>.json, then its signature beside it, each
// complete under a temporary name first. Until a manifest.json names the
// release file, no client reads either. The caller holds the store's lock.
std::expected<ImmutableRelease, ClientError> write_immutable_release(DirectorySource& directory,
                                                                     std::span<const std::uint8_t> manifest_text,
                                                                     const signing::SecretKey& key,
                                                                     const ReleaseTiming& timing);

// Whether release files were found, and what became of them.
enum class StaleRelease { None, Kept, Removed };

// For a bake without a key: the release files stay only while release.json
// still lists exactly the store's current files, each as it is, and the
// signature's comment names its sequence and expiry; otherwise both go (the
// signature first), so that a stale release never vouches for new files.
std::expected<StaleRelease, ClientError> remove_stale_release(DirectorySource& directory);

}  // namespace pak::client
