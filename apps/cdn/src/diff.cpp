#include "diff.hpp"

#include <fmt/format.h>
#include <map>

#include "client/client.hpp"
#include "report.hpp"

namespace pak::cdn {
namespace {

using client::Client;
using ShardFiles = std::map<std::string, std::uint64_t>;  // path -> size

struct NamespaceChanges {
    std::vector<std::uint32_t> added;
    std::vector<std::uint32_t> removed;
    std::vector<std::uint32_t> changed;
};

struct ShardCost {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

struct Comparison {
    std::map<std::string, NamespaceChanges> namespaces;  // only those with changes
    ShardCost needed;        // in NEW, not in OLD
    ShardCost unreferenced;  // in OLD, not in NEW
    bool boot_pack_changed = false;
};

struct Store {
    std::string name;
    Client client;
    client::EntriesByNamespace entries;
    ShardFiles shards;
};

std::expected<ShardFiles, client::ClientError> shard_files_of(const Client& client,
                                                             const client::EntriesByNamespace& entries) {
    ShardFiles files;
    if (client.manifest().version == 1) {
        for (const client::ShardMember& member : client.manifest().shards) {
            files.emplace(client::schema1_shard_url(member.sha256), member.size);
        }
        return files;
    }
    for (const auto& [label, list] : entries) {
        for (const manifest::CatalogEntry& entry : list) {
            auto path = client.shard_path(entry.digest);
            if (!path) return std::unexpected(path.error());
            files.emplace(std::move(*path), entry.size);
        }
    }
    return files;
}

std::expected<Store, std::string> open_store(const std::string& name, const client::SourceSettings& settings) {
    auto fail = [&name](const std::string& message) { return std::unexpected(fmt::format("{}: {}", name, message)); };
    auto source = client::open_source(name, settings);
    if (!source) return std::unexpected(source.error());
    auto client = Client::open(std::move(*source));
    if (!client) return fail(client.error().display());
    auto entries = client->all_entries();
    if (!entries) return fail(entries.error().display());
    auto shards = shard_files_of(*client, *entries);
    if (!shards) return fail(shards.error().display());
    return Store{name, std::move(*client), std::move(*entries), std::move(*shards)};
}

// Both lists ascend by file id; entries are the same when digest and size are.
NamespaceChanges compare_lists(const std::vector<manifest::CatalogEntry>& before,
                               const std::vector<manifest::CatalogEntry>& after) {
    NamespaceChanges changes;
    auto old_entry = before.begin();
    auto new_entry = after.begin();
    while (old_entry != before.end() || new_entry != after.end()) {
        if (new_entry == after.end() || (old_entry != before.end() && old_entry->file_id < new_entry->file_id)) {
            changes.removed.push_back((old_entry++)->file_id);
        } else if (old_entry == before.end() || new_entry->file_id < old_entry->file_id) {
            changes.added.push_back((new_entry++)->file_id);
        } else {
            if (old_entry->digest != new_entry->digest || old_entry->size != new_entry->size) {
                changes.changed.push_back(new_entry->file_id);
            }
            ++old_entry;
            ++new_entry;
        }
    }
    return changes;
}

ShardCost missing_from(const ShardFiles& wanted, const ShardFiles& present) {
    ShardCost cost;
    for (const auto& [path, size] : wanted) {
        if (present.contains(path)) continue;
        ++cost.count;
        cost.bytes += size;
    }
    return cost;
}

Comparison compare(const Store& before, const Store& after) {
    Comparison comparison;
    static const std::vector<manifest::CatalogEntry> NONE;
    std::map<std::string, int> labels;
    for (const auto& [label, list] : before.entries) labels[label];
    for (const auto& [label, list] : after.entries) labels[label];
    for (const auto& [label, unused] : labels) {
        const auto old_list = before.entries.find(label);
        const auto new_list = after.entries.find(label);
        NamespaceChanges changes = compare_lists(old_list == before.entries.end() ? NONE : old_list->second,
                                                 new_list == after.entries.end() ? NONE : new_list->second);
        if (!changes.added.empty() || !changes.removed.empty() || !changes.changed.empty()) {
            comparison.namespaces.emplace(label, std::move(changes));
        }
    }
    comparison.needed = missing_from(after.shards, before.shards);
    comparison.unreferenced = missing_from(before.shards, after.shards);
    const auto& old_boot = before.client.manifest().boot_pack;
    const auto& new_boot = after.client.manifest().boot_pack;
    comparison.boot_pack_changed = old_boot.sha256 != new_boot.sha256 || old_boot.size != new_boot.size;
    return comparison;
}

nlohmann::ordered_json ids_json(const std::vector<std::uint32_t>& ids) {
    auto list = nlohmann::ordered_json::array();
    for (const std::uint32_t id : ids) list.push_back(fmt::format("0x{:08X}", id));
    return list;
}

nlohmann::ordered_json cost_json(const ShardCost& cost) { return {{"count", cost.count}, {"bytes", cost.bytes}}; }

void print_json_report(const Comparison& comparison, const DiffOptions& options) {
    nlohmann::ordered_json document;
    document["old"] = options.old_source;
    document["new"] = options.new_source;
    auto namespaces = nlohmann::ordered_json::object();
    for (const auto& [label, changes] : comparison.namespaces) {
        namespaces[label] = {{"added", ids_json(changes.added)},
                             {"removed", ids_json(changes.removed)},
                             {"changed", ids_json(changes.changed)}};
    }
    document["namespaces"] = std::move(namespaces);
    document["shards_needed"] = cost_json(comparison.needed);
    document["shards_unreferenced"] = cost_json(comparison.unreferenced);
    document["boot_pack_changed"] = comparison.boot_pack_changed;
    print_json(document);
}

void print_text_report(const Comparison& comparison) {
    std::uint64_t added = 0, removed = 0, changed = 0;
    for (const auto& [label, changes] : comparison.namespaces) {
        for (const auto& [ids, what] : {std::pair{&changes.added, "added"}, std::pair{&changes.removed, "removed"},
                                        std::pair{&changes.changed, "changed"}}) {
            for (const std::uint32_t id : *ids) fmt::print("{}: {}\n", manifest::format_shard_key(label, id), what);
        }
        fmt::print("{}: {} added, {} removed, {} changed\n", label, changes.added.size(), changes.removed.size(),
                   changes.changed.size());
        added += changes.added.size();
        removed += changes.removed.size();
        changed += changes.changed.size();
    }
    const ShardCost& needed = comparison.needed;
    const ShardCost& unreferenced = comparison.unreferenced;
    fmt::print("diff: {} added, {} removed, {} changed; NEW needs {} ({}) that OLD lacks; "
               "{} of OLD ({}) no longer referenced; boot pack {}\n",
               count_of(added, "entry", "entries"), removed, changed, count_of(needed.count, "shard", "shards"),
               count_of(needed.bytes, "byte", "bytes"), count_of(unreferenced.count, "shard", "shards"),
               count_of(unreferenced.bytes, "byte", "bytes"), comparison.boot_pack_changed ? "changed" : "unchanged");
}

}  // namespace

std::expected<bool, std::string> run_diff(const DiffOptions& options) {
    auto before = open_store(options.old_source, {options.endpoint});
    if (!before) return std::unexpected(before.error());
    auto after = open_store(options.new_source, {options.endpoint});
    if (!after) return std::unexpected(after.error());
    const Comparison comparison = compare(*before, *after);
    if (options.json) {
        print_json_report(comparison, options);
    } else {
        print_text_report(comparison);
    }
    return true;
}

}  // namespace pak::cdn
