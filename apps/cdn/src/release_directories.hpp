#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/client.hpp"

namespace pak::cdn {

// One release directory of a store (releases/<id>/), as prune finds it.
struct ReleaseDirectory {
    std::string id;
    std::vector<std::string> files;  // paths relative to the store
    // The newest modification time of its files, in seconds since the epoch;
    // nothing when one of them could not be read.
    std::optional<std::int64_t> newest;
};

// Groups the paths under releases/ by the release directory they lie in;
// `time_of` gives each file's modification time (nothing when unknown).
std::vector<ReleaseDirectory> group_release_directories(
    const std::vector<std::string>& paths, const std::function<std::optional<std::int64_t>(const std::string&)>& time_of);

// The release directories a root served less than `keep_seconds` before
// `now` may name: the current root's, and each other one unless a newer
// release (a newer release directory, or the current manifest.json written at
// `root_time`) replaced it longer ago than that. A bake writes a release's
// directory before the root that names it, so the oldest newer directory
// tells when a release stopped being served at the latest. Directories whose
// times are unknown, and all of them when `root_time` is unknown, are kept.
std::set<std::string> release_directories_to_keep(const std::vector<ReleaseDirectory>& directories,
                                                  const std::optional<std::string>& current_id,
                                                  std::optional<std::int64_t> root_time, std::int64_t keep_seconds,
                                                  std::int64_t now);

// Adds what the kept release directories other than the current one hold
// to `references`: their files, and the shard files their catalogs name (by
// the current manifest's shard template), so that a client on a root that
// named one still finds every file. A catalog that cannot be read keeps
// nothing more and is reported in the error.
std::expected<void, client::ClientError> add_kept_release_directories(client::Client& client,
                                                                     const std::vector<ReleaseDirectory>& directories,
                                                                     const std::set<std::string>& kept,
                                                                     client::References& references);

}  // namespace pak::cdn
