#include "leftovers.hpp"

#include <algorithm>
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
    const auto stem = without_suffix(name);
    if (!stem || name.find('/') != std::string_view::npos) return ShardsName::Unknown;
    if (kind == TreeEntry::Kind::File && is_lower_hex(parent, 2) && is_lower_hex(*stem, 32) && stem->starts_with(parent)) {
        return ShardsName::ShardFile;
    }
    if (kind == TreeEntry::Kind::Link && stem->starts_with("0x") && is_upper_hex(stem->substr(2), 8)) {
        return ShardsName::Link;
    }
    return ShardsName::Unknown;
}

void sort_shards_tree(const std::vector<TreeEntry>& tree, const References& references, Leftovers& leftovers) {
    EmptiedDirectories directories;
    for (const TreeEntry& entry : tree) {
        if (entry.path == SHARDS_DIRECTORY) continue;
        bool goes = false;
        if (references.files.contains(entry.path) || references.links.contains(entry.path)) {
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

}  // namespace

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
    sort_shards_tree(*shards, references, leftovers);

    auto temporary = directory.walk(TEMPORARY_DIRECTORY);
    if (!temporary) return std::unexpected(temporary.error());
    sort_temporary_tree(*temporary, leftovers);
    return leftovers;
}

}  // namespace pak::cdn
