#include "leftovers.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "common/try.hpp"
#include "manifest/release_directory.hpp"

namespace pak::cdn {
namespace {

using client::TreeEntry;

using client::SHARDS_DIRECTORY;

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Counts, per directory, its entries and those that go, so that a directory
// whose every entry goes (or that was empty) goes too. The walk lists every
// directory after its contents, which is the order removal needs.
class EmptiedDirectories {
public:
    void count(const std::string& path, bool goes) {
        auto& tally = tallies_[parent_of(path)];
        ++tally.entries;
        if (goes) ++tally.going;
    }

    bool emptied(const std::string& directory) const {
        const auto found = tallies_.find(directory);
        return found == tallies_.end() || found->second.going == found->second.entries;
    }

private:
    struct Tally {
        std::size_t entries = 0;
        std::size_t going = 0;
    };
    std::unordered_map<std::string, Tally> tallies_;
};

constexpr const char* NOT_REGULAR = "not a regular file, left in place";
constexpr const char* NOT_OURS = "not a name the bake makes, left in place";

// What a path under shards/ is, by its name as the layout module reads it
// and by what it is on disk: a shard must be a file and a link a link.
enum class ShardsName { ShardFile, Link, Directory, Unknown };

ShardsName shards_name_of(std::string_view path, TreeEntry::Kind kind) {
    using client::StorePath;
    const StorePath named = client::classify_store_path(path);
    const bool top_level = named == StorePath::ShardV1 || named == StorePath::ShardsSubdirectory;
    if (kind == TreeEntry::Kind::Directory) return top_level ? ShardsName::Directory : ShardsName::Unknown;
    if (kind == TreeEntry::Kind::File && (named == StorePath::ShardV1 || named == StorePath::ShardV2)) {
        return ShardsName::ShardFile;
    }
    // A link staged by a bake stopped before renaming it goes like any other.
    if (kind == TreeEntry::Kind::Link && (named == StorePath::Link || named == StorePath::StagedLink)) {
        return ShardsName::Link;
    }
    return ShardsName::Unknown;
}

void sort_shards_tree(const std::vector<TreeEntry>& tree, const References& references,
                      const std::unordered_set<std::string>& reached, Leftovers& leftovers) {
    EmptiedDirectories directories;
    for (const TreeEntry& entry : tree) {
        if (entry.path == SHARDS_DIRECTORY) continue;
        bool goes = false;
        if (references.files.contains(entry.path) || references.links.contains(entry.path) ||
            reached.contains(entry.path)) {
            // referenced: stays, whatever it is
        } else if (entry.kind == TreeEntry::Kind::Other) {
            leftovers.strays.push_back({entry.path, NOT_REGULAR});
        } else {
            switch (shards_name_of(entry.path, entry.kind)) {
                case ShardsName::ShardFile:
                    leftovers.shard_files.push_back(entry.path);
                    goes = true;
                    break;
                case ShardsName::Link:
                    leftovers.links.push_back(entry.path);
                    goes = true;
                    break;
                case ShardsName::Directory:
                    goes = directories.emptied(entry.path);
                    if (goes) leftovers.directories.push_back(entry.path);
                    break;
                case ShardsName::Unknown:
                    // A directory deeper down holds nothing the bake makes; an
                    // empty one is left alone like the rest.
                    if (entry.kind != TreeEntry::Kind::Directory) leftovers.strays.push_back({entry.path, NOT_OURS});
                    break;
            }
        }
        directories.count(entry.path, goes);
    }
}

// Everything a run leaves in its temporary directory goes, the directory
// itself last, except what is not a file, a link or a directory.
void sort_temporary_tree(std::vector<TreeEntry>& tree, Leftovers& leftovers) {
    EmptiedDirectories directories;
    for (TreeEntry& entry : tree) {
        bool goes = true;
        if (entry.kind == TreeEntry::Kind::Other) {
            leftovers.strays.push_back({entry.path, NOT_REGULAR});
            goes = false;
        } else if (entry.kind == TreeEntry::Kind::Directory) {
            goes = directories.emptied(entry.path);
            if (goes) leftovers.directories.push_back(entry.path);
        } else {
            leftovers.temporary.push_back(entry.path);
        }
        directories.count(entry.path, goes);
    }
}

// Under releases/, the files of release directories that nothing references
// go, with the directories they leave empty; names no bake makes stay.
void sort_releases_tree(const std::vector<TreeEntry>& tree, const References& references, Leftovers& leftovers) {
    using client::StorePath;
    EmptiedDirectories directories;
    for (const TreeEntry& entry : tree) {
        if (entry.path == manifest::RELEASES_DIRECTORY) continue;
        const StorePath named = client::classify_store_path(entry.path);
        bool goes = false;
        if (references.files.contains(entry.path)) {
            // referenced: stays
        } else if (entry.kind == TreeEntry::Kind::Other) {
            leftovers.strays.push_back({entry.path, NOT_REGULAR});
        } else if (entry.kind == TreeEntry::Kind::Directory) {
            if (named == StorePath::ReleaseDirectory || named == StorePath::ReleaseCatalogDirectory) {
                goes = directories.emptied(entry.path);
                if (goes) leftovers.directories.push_back(entry.path);
            }
        } else if (entry.kind == TreeEntry::Kind::File &&
                   (named == StorePath::ReleaseBootPack || named == StorePath::ReleaseCatalog ||
                    named == StorePath::SignedRelease || named == StorePath::SignedReleaseSignature)) {
            leftovers.release_files.push_back(entry.path);
            goes = true;
        } else {
            leftovers.strays.push_back({entry.path, NOT_OURS});
        }
        directories.count(entry.path, goes);
    }
}

// The shard files that the links prune keeps reach: a link that still
// reaches the previous release's shard after a stopped bake keeps that shard.
std::unordered_set<std::string> shards_reached_by_links(client::DirectorySource& directory,
                                                        const std::vector<TreeEntry>& tree,
                                                        const References& references) {
    std::unordered_map<std::string, std::vector<std::string>> kept_by_directory;
    for (const TreeEntry& entry : tree) {
        if (entry.kind != TreeEntry::Kind::Link || !references.links.contains(entry.path)) continue;
        const auto slash = entry.path.rfind('/');
        kept_by_directory[entry.path.substr(0, slash)].push_back(entry.path.substr(slash + 1));
    }
    std::unordered_set<std::string> reached;
    for (const auto& [parent, names] : kept_by_directory) {
        const auto targets = directory.read_links(parent, names);
        for (const auto& target : targets) {
            if (!target) continue;
            if (auto shard = resolve_link(parent, *target)) reached.insert(std::move(*shard));
        }
    }
    return reached;
}

}  // namespace

// The path a link target names, seen from the link's directory; nothing
// when the target is absolute or climbs out of the store.
std::optional<std::string> resolve_link(std::string_view directory, std::string_view target) {
    if (target.starts_with('/')) return std::nullopt;
    std::vector<std::string_view> components;
    auto push_all = [&](std::string_view path) {
        while (!path.empty()) {
            const auto slash = path.find('/');
            const std::string_view component = path.substr(0, slash);
            path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
            if (component.empty() || component == ".") continue;
            if (component != "..") {
                components.push_back(component);
            } else if (components.empty()) {
                return false;
            } else {
                components.pop_back();
            }
        }
        return true;
    };
    if (!push_all(directory) || !push_all(target)) return std::nullopt;
    std::string resolved;
    for (const auto component : components) {
        if (!resolved.empty()) resolved.push_back('/');
        resolved.append(component);
    }
    return resolved;
}


bool holds_a_stopped_first_bake(const std::filesystem::path& directory) {
    std::error_code ignored;
    return std::filesystem::is_directory(std::filesystem::symlink_status(directory / SHARDS_DIRECTORY, ignored)) ||
           std::filesystem::is_directory(std::filesystem::symlink_status(directory / TEMPORARY_DIRECTORY, ignored));
}

std::expected<Leftovers, client::ClientError> find_leftovers(client::DirectorySource& directory,
                                                             const References& references) {
    Leftovers leftovers;
    PAK_TRY_ASSIGN(const std::vector<TreeEntry> shards, directory.walk(SHARDS_DIRECTORY));
    sort_shards_tree(shards, references, shards_reached_by_links(directory, shards, references), leftovers);

    PAK_TRY_ASSIGN(const std::vector<TreeEntry> releases, directory.walk(manifest::RELEASES_DIRECTORY));
    sort_releases_tree(releases, references, leftovers);

    PAK_TRY_ASSIGN(std::vector<TreeEntry> temporary, directory.walk(TEMPORARY_DIRECTORY));
    sort_temporary_tree(temporary, leftovers);
    return leftovers;
}

std::expected<std::vector<std::string>, client::ClientError> release_directory_files(client::DirectorySource& directory) {
    PAK_TRY_ASSIGN(const std::vector<TreeEntry> tree, directory.walk(manifest::RELEASES_DIRECTORY));
    std::vector<std::string> files;
    for (const TreeEntry& entry : tree) {
        if (entry.kind == TreeEntry::Kind::File) files.push_back(entry.path);
    }
    return files;
}

}  // namespace pak::cdn
