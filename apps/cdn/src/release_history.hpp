#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/client.hpp"
#include "client/source.hpp"
#include "manifest/catalog.hpp"
#include "manifest/history.hpp"

namespace pak::cdn {

// The current root of each channel a store has, by channel name ("" the
// default): the release directory it names, or nothing for a root in the
// fixed layout. A channel whose root is missing is left out.
using CurrentReleases = std::map<std::string, std::optional<std::string>>;

// What a release directory holds, as read back through its catalogs.
struct ReleaseContents {
    bool present = false;  // its boot pack is there: prune has not taken it
    // Every entry, by namespace label and file id.
    std::map<std::pair<std::string, std::uint32_t>, manifest::CatalogEntry> entries;
};

// What changed from one release of a channel to the next.
struct ReleaseChanges {
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    std::uint64_t changed = 0;  // another digest or size under the same key
    // What a client holding the previous release must fetch: the shard files
    // of digests it did not have.
    std::uint64_t fetch_bytes = 0;
};

ReleaseChanges changes_between(const ReleaseContents& previous, const ReleaseContents& next);

// The channels the history names, the default one always among them.
std::set<std::string> channels_of(const std::vector<manifest::HistoryEntry>& history);

// Reads each channel's root (manifest.json, channels/<name>/manifest.json)
// for the release directory it names and the namespaces it lists.
struct StoreRoots {
    CurrentReleases current;
    std::set<std::string> namespaces;  // of every root read
};
std::expected<StoreRoots, client::ClientError> read_roots(client::Source& source, const std::set<std::string>& channels);

// A release directory's catalogs for `namespaces` (a namespace without its
// catalog there is not one of the release's) and whether its boot pack is there.
std::expected<ReleaseContents, client::ClientError> read_release_contents(client::Source& source, const std::string& id,
                                                                          const std::set<std::string>& namespaces);

// The release directories to keep: the last `keep` distinct releases of
// each channel's history, newest first, and each channel's current one.
std::set<std::string> releases_to_keep(const std::vector<manifest::HistoryEntry>& history,
                                       const CurrentReleases& current, std::uint32_t keep);

// What a store's history says of its release directories, read from
// `source`: those it keeps (releases_to_keep), for prune, which keeps them,
// and verify, which then does not note their files as unnamed; and every
// one it names, so that prune can say a release goes for its age.
struct HistoryRetention {
    std::set<std::string> kept;
    std::set<std::string> named;
};
std::expected<HistoryRetention, client::ClientError> releases_kept_by_history(client::Source& source,
                                                                             std::uint32_t keep);

// Why the file or object `path` of a release directory goes: `older` when
// the history names its release (kept by none of the last releases), else
// `unnamed`.
const char* release_removal_reason(std::string_view path, const HistoryRetention& retention, const char* unnamed,
                                   const char* older);

}  // namespace pak::cdn
