#include "leftovers.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace pak::cdn {
namespace {

using client::TreeEntry;

using manifest::MANIFEST_FILE;
using manifest::SHARDS_DIRECTORY;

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

bool is_lower_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_upper_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// The name without SHARD_SUFFIX, or nothing when it does not end in it.
std::optional<std::string_view> without_suffix(std::string_view name) {
    if (!name.ends_with(manifest::SHARD_SUFFIX)) return std::nullopt;
    name.remove_suffix(manifest::SHARD_SUFFIX.size());
    return name;
}

// What a path under shards/ is by its name, as the layout of either schema
// gives names: shards/<64 digits>.bin, shards/<2 digits>/<32 digits>.bin
// beginning with those two, and shards/<slug>/0x<8 digits>.bin links.
enum class ShardsName { ShardFile, Link, Directory, Unknown };

ShardsName shards_name_of(std::string_view path, TreeEntry::Kind kind) {
    std::string_view relative = path.substr(SHARDS_DIRECTORY.size() + 1);
    const auto slash = relative.find('/');
    if (slash == std::string_view::npos) {
        if (kind == TreeEntry::Kind::Directory) return ShardsName::Directory;
        const auto stem = without_suffix(relative);
        return kind == TreeEntry::Kind::File && stem && is_lower_hex(*stem, 64) ? ShardsName::ShardFile
                                                                                : ShardsName::Unknown;
    }
    const std::string_view parent = relative.substr(0, slash);
    const std::string_view name = relative.substr(slash + 1);
    // A link staged by a bake stopped before renaming it goes like any other.
    const std::string_view unstaged =
        name.starts_with(manifest::STAGED_LINK_PREFIX) ? name.substr(manifest::STAGED_LINK_PREFIX.size()) : name;
    const auto stem = without_suffix(unstaged);
    if (!stem || name.find('/') != std::string_view::npos) return ShardsName::Unknown;
    if (unstaged.size() != name.size() && kind != TreeEntry::Kind::Link) return ShardsName::Unknown;
    if (kind == TreeEntry::Kind::File && is_lower_hex(parent, 2) && is_lower_hex(*stem, 32) && stem->starts_with(parent)) {
        return ShardsName::ShardFile;
    }
    if (kind == TreeEntry::Kind::Link && stem->starts_with("0x") && is_upper_hex(stem->substr(2), 8)) {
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


bool is_staged_link(std::string_view path) {
    const auto slash = path.rfind('/');
    return path.substr(slash == std::string_view::npos ? 0 : slash + 1).starts_with(manifest::STAGED_LINK_PREFIX);
}

bool holds_a_stopped_first_bake(const std::filesystem::path& directory) {
    std::error_code ignored;
    return std::filesystem::is_directory(std::filesystem::symlink_status(directory / SHARDS_DIRECTORY, ignored)) ||
           std::filesystem::is_directory(std::filesystem::symlink_status(directory / TEMPORARY_DIRECTORY, ignored));
}

std::expected<References, client::ClientError> collect_references(const client::Client& client,
                                                                   const client::EntriesByNamespace& entries) {
    References references;
    const auto& manifest = client.manifest();
    references.files.insert(std::string(MANIFEST_FILE));
    references.files.insert(manifest.boot_pack.url);
    for (const auto& member : manifest.shards) references.files.insert(member.url);
    for (const auto& [label, list] : entries) {
        if (manifest.version == 2) {
            auto catalog = client.catalog_path(label);
            if (!catalog) return std::unexpected(catalog.error());
            references.files.insert(*catalog);
        }
        for (const auto& entry : list) {
            if (manifest.version == 2) {
                auto shard = client.shard_path(entry.digest);
                if (!shard) return std::unexpected(shard.error());
                references.files.insert(std::move(*shard));
            }
            references.links.insert(client::convention_link_path(label, entry.file_id));
        }
    }
    // Schema 1 has no convention links: every link found is one no catalog lists.
    if (manifest.version == 1) references.links.clear();
    return references;
}

std::expected<Leftovers, std::string> find_leftovers(client::DirectorySource& directory, const References& references) {
    Leftovers leftovers;
    auto shards = directory.walk(SHARDS_DIRECTORY);
    if (!shards) return std::unexpected(shards.error());
    sort_shards_tree(*shards, references, shards_reached_by_links(directory, *shards, references), leftovers);

    auto temporary = directory.walk(TEMPORARY_DIRECTORY);
    if (!temporary) return std::unexpected(temporary.error());
    sort_temporary_tree(*temporary, leftovers);
    return leftovers;
}

}  // namespace pak::cdn
