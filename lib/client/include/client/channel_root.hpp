#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/directory_source.hpp"
#include "client/manifest_document.hpp"
#include "client/release_writer.hpp"
#include "signing/keys.hpp"

namespace pak::client {

// A channel's root as a store serves it now.
struct ChannelRoot {
    Bytes text;
    ManifestDocument document;
    std::string release_id;  // of the release directory it names
};

// The root of `channel` ("" the default one); nothing when the channel has
// none. A root of the fixed layout is refused: channels, rollback and promote
// need release directories.
std::expected<std::optional<ChannelRoot>, ClientError> read_channel_root(Source& source, std::string_view channel);

// The release directory whose id is `wanted` or begins with it (at least
// four digits), among those the store holds; refused when none or more than
// one match.
std::expected<std::string, ClientError> find_release_directory(DirectorySource& directory, std::string_view wanted);

// The root of release `id` without its "release" member: the text of a
// channel root in `roots` that names the release, else the copy a signed
// release file among `release_files` (the paths in its directory) carries,
// whose name must spell its digest. An unsigned release no root names any
// more keeps no copy of its root.
std::expected<std::string, ClientError> root_of_release(Source& source, std::string_view id,
                                                        const std::vector<ChannelRoot>& roots,
                                                        std::span<const std::string> release_files);

// What a root needs of a store.
struct ReleaseNeeds {
    // The files that are not where the root says: the boot pack and
    // catalogs (each read and checked), then every shard its catalogs name;
    // empty when all are there. Only the first missing release file, since
    // without a catalog its shards are unknown.
    std::vector<std::string> missing;
    std::uint64_t entries = 0;  // in its catalogs
    std::uint64_t bytes = 0;    // of those entries
};
std::expected<ReleaseNeeds, ClientError> release_needs(Source& source, std::string_view root_text);

// What a switch of a channel's root wrote.
struct SwitchedRoot {
    std::string path;                        // the root's
    std::optional<manifest::Release> signed_release;  // with a key
    std::string release_url;                 // the release file the root names, when signed
};

// Makes `root_text` (a root without "release" member) the root of `channel`:
// with a key, first a new release file signed for the channel with the next
// store-wide sequence (as write_immutable_release), then the root naming it,
// by one rename. The caller holds the store's lock.
std::expected<SwitchedRoot, ClientError> switch_channel_root(DirectorySource& directory, std::string_view channel,
                                                             std::string_view root_text,
                                                             const signing::SecretKey* key,
                                                             const ReleaseTiming& timing);

}  // namespace pak::client
