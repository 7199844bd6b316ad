#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/client.hpp"
#include "client/directory_source.hpp"
#include "client/store_layout.hpp"

namespace pak::cdn {

using client::TEMPORARY_DIRECTORY;

using client::References;

// Something found in a store that is neither referenced nor a leftover
// that may go: a file the bake never makes, or one that is not a regular file.
struct StrayEntry {
    std::string path;
    std::string message;
};

// Why each kind of leftover may go, as prune lists it and verify notes it.
inline constexpr char UNREFERENCED_SHARD_FILE[] = "shard file nothing references";
inline constexpr char UNLISTED_LINK[] = "convention link no catalog lists";
inline constexpr char KILLED_RUN_FILE[] = "temporary file left by a killed run";
inline constexpr char EMPTIED_DIRECTORY[] = "directory left empty";
inline constexpr char UNNAMED_RELEASE_FILE[] = "file of a release directory no root names";
// The same for the objects of a bucket, where a shard is an object, not a file.
inline constexpr char UNREFERENCED_CATALOG_OBJECT[] = "catalog nothing references";
inline constexpr char UNREFERENCED_SHARD_OBJECT[] = "shard nothing references";
inline constexpr char UNNAMED_RELEASE_OBJECT[] = "object of a release directory no root names";

// What a store on disk holds that nothing refers to.
struct Leftovers {
    std::vector<std::string> shard_files;  // shard file names under shards/ that nothing references
    std::vector<std::string> links;        // convention link names under shards/ that no catalog lists
    std::vector<std::string> temporary;    // every file a killed bake left in its temporary directory
    std::vector<std::string> release_files;  // files under releases/ that nothing references
    // Directories that are empty once the above are gone, each after its
    // contents: under shards/ (never shards/ itself), under releases/ (never
    // releases/ itself) and the temporary directory.
    std::vector<std::string> directories;
    // What stays whatever is referenced: names the layout does not know
    // (a README beside the shards) and entries that are not regular files,
    // links or directories (a named pipe), which are never opened.
    std::vector<StrayEntry> strays;
};

// The path a link target names, seen from the link's directory; nothing
// when the target is absolute or climbs out of the store.
std::optional<std::string> resolve_link(std::string_view directory, std::string_view target);

using client::is_staged_link;

// A directory without manifest.json that holds what a bake writes first.
bool holds_a_stopped_first_bake(const std::filesystem::path& directory);
inline constexpr std::string_view NO_RELEASE_YET =
    "no release yet: the first bake was stopped; pak-cdn prune --force clears what it left";

// The files under releases/, for prune to tell which release directories a
// recent root may name.
std::expected<std::vector<std::string>, client::ClientError> release_directory_files(client::DirectorySource& directory);

// Shard files that a kept convention link reaches count as referenced, so
// that no link is left dangling. Links staged by a stopped bake are leftovers.
std::expected<Leftovers, client::ClientError> find_leftovers(client::DirectorySource& directory,
                                                             const References& references);

}  // namespace pak::cdn
