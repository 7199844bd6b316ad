#include "leftovers.hpp"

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

void sort_shards_tree(const std::vector<TreeEntry>& tree, const References& references, Leftovers& leftovers) {
    EmptiedDirectories directories;
    for (const TreeEntry& entry : tree) {
        if (entry.path == SHARDS_DIRECTORY) continue;
        const bool referenced = references.files.contains(entry.path) || references.links.contains(entry.path);
        bool goes = false;
        if (!referenced && entry.kind == TreeEntry::Kind::File) {
            leftovers.shard_files.push_back(entry.path);
            goes = true;
        } else if (!referenced && entry.kind == TreeEntry::Kind::Link) {
            leftovers.links.push_back(entry.path);
            goes = true;
        } else if (!referenced && entry.kind == TreeEntry::Kind::Directory && directories.emptied(entry.path)) {
            leftovers.directories.push_back(entry.path);
            goes = true;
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
    // Everything in it goes, the directory itself last.
    for (TreeEntry& entry : *temporary) {
        auto& list = entry.kind == TreeEntry::Kind::Directory ? leftovers.directories : leftovers.temporary;
        list.push_back(std::move(entry.path));
    }
    return leftovers;
}

}  // namespace pak::cdn
