#include "diff.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fmt/format.h>
#include <map>

#include "client/client.hpp"
#include "client/s3_settings.hpp"
#include "common/try.hpp"
#include "client/store_layout.hpp"
#include "manifest/release_directory.hpp"
#include "report.hpp"
#include "trust.hpp"

namespace pak::cdn {
namespace {

namespace fs = std::filesystem;
using client::Client;
using ShardFiles = std::map<std::string, std::uint64_t>;  // path -> size

constexpr std::array<std::string_view, 2> SIGNED_RELEASE_FILES = {client::RELEASE_FILE, client::RELEASE_SIGNATURE_FILE};
// The release file and its signature are small; anything larger is not one.
constexpr std::uint64_t SIGNED_RELEASE_FILE_LIMIT = std::uint64_t{1} << 20;

// File ids of one namespace. An id is in at most one list, an unchanged entry in none, and each
// list ascends because compare_lists appends in merge order.
struct NamespaceChanges {
    std::vector<std::uint32_t> added;
    std::vector<std::uint32_t> removed;
    std::vector<std::uint32_t> changed;
};

// Also serves as the total of a FileList, where it counts files of other kinds besides shards.
struct ShardCost {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};

// A file of a release other than its shards (manifest.json, boot.tma, the
// catalogs): its size and digest, which tell whether it must be uploaded.
struct ReleaseFile {
    std::uint64_t size = 0;
    client::Digest32 sha256{};

    // Compares size and digest; compare and changed_files decide by this whether a file holds
    // other bytes.
    friend bool operator==(const ReleaseFile&, const ReleaseFile&) = default;
};
using ReleaseFiles = std::map<std::string, ReleaseFile>;  // by path

// Paths with their sizes, and their totals.
struct FileList {
    std::vector<std::pair<std::string, std::uint64_t>> files;
    ShardCost total;

    // Keeps the total in step with the list, so files are added through here. Nothing removes
    // duplicates: a path added twice counts twice.
    void add(const std::string& path, std::uint64_t size) {
        files.emplace_back(path, size);
        ++total.count;
        total.bytes += size;
    }
};

// The shards counted in needed and unreferenced are listed again in upload and no_longer_needed,
// next to the other files, so the totals overlap and must not be summed.
struct Comparison {
    std::map<std::string, NamespaceChanges> namespaces;  // only those with changes
    ShardCost needed;        // in NEW, not in OLD
    ShardCost unreferenced;  // in OLD, not in NEW
    bool boot_pack_changed = false;
    FileList upload;           // every file of NEW that OLD lacks or holds other bytes at
    FileList no_longer_needed;  // every file of OLD that NEW does not use
    // Whether the releases differ in anything but manifest.json, which
    // changes with every bake.
    bool differs = false;
};

// A release, or nothing at all: a first release is compared with an empty
// or missing directory.
struct Store {
    std::string name;
    client::EntriesByNamespace entries;
    ShardFiles shards;
    ReleaseFiles files;
    std::optional<ReleaseFile> boot_pack;  // as the manifest describes it, under whichever name
    std::optional<client::CheckedRelease> release;
};

// The bytes of `path`, at most `limit` of them (and at most its signed size),
// as a size and a digest.
std::expected<ReleaseFile, client::ClientError> release_file(Client& client, const std::string& path,
                                                             std::uint64_t limit) {
    PAK_TRY_ASSIGN(const client::Bytes bytes, client.fetch_listed(path, limit));
    return ReleaseFile{bytes.size(), client::Sha256().digest(bytes)};
}

// The same bytes, when the store has a file at `path`; nothing when it has none.
std::expected<std::optional<ReleaseFile>, client::ClientError> release_file_if_there(Client& client,
                                                                                    const std::string& path,
                                                                                    std::uint64_t limit) {
    auto bytes = client.source().fetch(path, limit);
    if (!bytes && bytes.error().kind == client::FetchError::Kind::Missing) return std::nullopt;
    if (!bytes) return std::unexpected(client::error_at(path, bytes.error()));
    return ReleaseFile{bytes->size(), client::Sha256().digest(*bytes)};
}

// The immutable layout's other objects: the signed release file and its
// signature in the release directory, and the fixed-name copies of the boot
// pack and the catalogs, which are objects of their own in a bucket.
std::expected<void, client::ClientError> add_immutable_files(Client& client, ReleaseFiles& files) {
    std::vector<std::string> fixed_names;
    for (const auto& [path, file] : files) {
        if (auto fixed = client::fixed_name_of(path)) fixed_names.push_back(std::move(*fixed));
    }
    if (const auto& pointer = client.manifest().release) {
        files[pointer->url] = ReleaseFile{pointer->size, pointer->sha256};
        const std::string signature = manifest::signature_path(pointer->url);
        PAK_TRY_ASSIGN(files[signature], release_file(client, signature, manifest::RELEASE_SIZE_LIMIT));
    }
    for (const std::string& path : fixed_names) {
        PAK_TRY_ASSIGN(const std::optional<ReleaseFile> fixed, release_file_if_there(client, path, client::CATALOG_SIZE_LIMIT));
        if (fixed) files[path] = *fixed;
    }
    return {};
}

// The files a store holds beside its shards, as publish sends them:
// manifest.json, the catalogs, boot.tma as the manifest describes it, and
// the release file and its signature when the store is signed; in the
// immutable layout also what add_immutable_files adds. (The convention links
// are copies of shards, not uploads.)
std::expected<ReleaseFiles, client::ClientError> release_files_of(Client& client,
                                                                  const client::EntriesByNamespace& entries) {
    ReleaseFiles files;
    for (const std::string_view name : SIGNED_RELEASE_FILES) {
        auto bytes = client.source().fetch(name, SIGNED_RELEASE_FILE_LIMIT);
        if (!bytes && bytes.error().kind == client::FetchError::Kind::Missing) continue;
        if (!bytes) return std::unexpected(client::error_at(std::string(name), bytes.error()));
        files[std::string(name)] = ReleaseFile{bytes->size(), client::Sha256().digest(*bytes)};
    }
    PAK_TRY_ASSIGN(files[std::string(client::MANIFEST_FILE)],
                   release_file(client, std::string(client::MANIFEST_FILE), client::MANIFEST_SIZE_LIMIT));
    const client::BootPackRecord& boot = client.manifest().boot_pack;
    files[boot.url] = ReleaseFile{boot.size, boot.sha256};
    PAK_TRY_ASSIGN(const std::vector<std::string> catalogs, client.catalog_paths(entries));
    for (const std::string& path : catalogs) {
        PAK_TRY_ASSIGN(files[path], release_file(client, path, client::CATALOG_SIZE_LIMIT));
    }
    if (client::layout_of(client.manifest()) == manifest::StoreLayout::Immutable) {
        PAK_TRY(add_immutable_files(client, files));
    }
    return files;
}

// A directory that is not there or holds nothing: no release yet.
bool is_empty_directory(const std::string& name) {
    // A remote store never counts as empty, so an OLD given as a URL has to open as a real store.
    if (client::is_url(name) || client::is_s3_url(name)) return false;
    std::error_code error;
    // Does not follow links: a symbolic link, even one to an empty directory, is not taken as
    // empty. A status that cannot be read gives neither type tested below, so the answer is false.
    const auto status = fs::symlink_status(name, error);
    if (status.type() == fs::file_type::not_found) return true;
    // The error is tested after is_empty has had the chance to set it, so a directory that cannot
    // be read is not mistaken for an empty one.
    return status.type() == fs::file_type::directory && fs::is_empty(name, error) && !error;
}

// Reads a store whose source is open; the error says what, not which store.
std::expected<Store, client::ClientError> read_store(std::string name, std::unique_ptr<client::Source> source,
                                                     const client::TrustOptions& trust) {
    PAK_TRY_ASSIGN(Client client, Client::open(std::move(source), trust));
    PAK_TRY_ASSIGN(client::EntriesByNamespace entries, client.all_entries());
    PAK_TRY_ASSIGN(ShardFiles shards, client.shard_files(entries));
    PAK_TRY_ASSIGN(ReleaseFiles files, release_files_of(client, entries));
    const client::BootPackRecord& boot = client.manifest().boot_pack;
    return Store{std::move(name), std::move(entries), std::move(shards), std::move(files),
                 ReleaseFile{boot.size, boot.sha256}, client.release()};
}

std::expected<Store, client::ClientError> open_store(const std::string& text, const client::SourceSettings& settings,
                                                     const client::TrustOptions& trust, bool may_be_empty) {
    // A signed URL's token stays out of every report.
    const std::string name = client::without_query(text);
    if (may_be_empty && is_empty_directory(text)) return Store{name, {}, {}, {}, std::nullopt, std::nullopt};
    PAK_TRY_ASSIGN(auto source, client::open_source(text, settings));
    auto store = read_store(name, std::move(source), trust);
    if (!store) return std::unexpected(std::move(store.error()).within(fmt::format("{}: ", name)));
    return store;
}

// Both lists ascend by file id; entries are the same when digest and size are.
NamespaceChanges compare_lists(const std::vector<client::CatalogEntry>& before,
                               const std::vector<client::CatalogEntry>& after) {
    NamespaceChanges changes;
    auto old_entry = before.begin();
    auto new_entry = after.begin();
    // A merge of two sorted lists. With ids 1, 3, 5 before and 1, 4, 5 after, where 5 has a new
    // digest: 1 matches, 3 is below 4 and is removed, 4 is below 5 and is added, 5 is changed.
    // Unsorted input would report shared ids as removed and added.
    while (old_entry != before.end() || new_entry != after.end()) {
        // The end checks come before the ids are read. Once the new list is used up, the loop
        // condition guarantees that an old entry is left.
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

// Only paths are looked up; a shard present under the same path with another size is not missing.
// The returned cost covers this call alone, while the list keeps whatever it already held.
ShardCost missing_from(const ShardFiles& wanted, const ShardFiles& present, FileList& list) {
    ShardCost cost;
    for (const auto& [path, size] : wanted) {
        if (present.contains(path)) continue;
        ++cost.count;
        cost.bytes += size;
        list.add(path, size);
    }
    return cost;
}

// manifest.json and the release files that sign it differ between any two bakes.
bool changes_with_every_bake(std::string_view path) {
    return path == client::MANIFEST_FILE || std::ranges::find(SIGNED_RELEASE_FILES, path) != SIGNED_RELEASE_FILES.end();
}

// The files of `wanted` that `present` lacks or holds other bytes at.
void changed_files(const ReleaseFiles& wanted, const ReleaseFiles& present, FileList& list, bool& differs) {
    for (const auto& [path, file] : wanted) {
        const auto found = present.find(path);
        if (found != present.end() && found->second == file) continue;
        list.add(path, file.size);
        if (!changes_with_every_bake(path)) differs = true;
    }
}

// The files of OLD that NEW does not have.
void dropped_files(const ReleaseFiles& before, const ReleaseFiles& after, FileList& list, bool& differs) {
    for (const auto& [path, file] : before) {
        // A path both releases have is not dropped even when its bytes changed; changed_files
        // lists that one for upload.
        if (after.contains(path)) continue;
        list.add(path, file.size);
        // Needs no exception for the manifest: release_files_of puts it in every release it reads,
        // so it is never dropped by a NEW that opened.
        differs = true;
    }
}

Comparison compare(const Store& before, const Store& after) {
    Comparison comparison;
    static const std::vector<client::CatalogEntry> NONE;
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
    comparison.needed = missing_from(after.shards, before.shards, comparison.upload);
    comparison.unreferenced = missing_from(before.shards, after.shards, comparison.no_longer_needed);
    comparison.boot_pack_changed = before.boot_pack != after.boot_pack;
    comparison.differs = !comparison.namespaces.empty() || comparison.needed.count > 0 ||
                         comparison.unreferenced.count > 0 || comparison.boot_pack_changed;
    changed_files(after.files, before.files, comparison.upload, comparison.differs);
    dropped_files(before.files, after.files, comparison.no_longer_needed, comparison.differs);
    return comparison;
}

// Ids are written as strings of eight uppercase hex digits, so 255 becomes 0x000000FF.
nlohmann::ordered_json ids_json(const std::vector<std::uint32_t>& ids) {
    auto list = nlohmann::ordered_json::array();
    for (const std::uint32_t id : ids) list.push_back(fmt::format("0x{:08X}", id));
    return list;
}

nlohmann::ordered_json cost_json(const ShardCost& cost) { return {{"count", cost.count}, {"bytes", cost.bytes}}; }

nlohmann::ordered_json list_json(const FileList& list) {
    auto paths = nlohmann::ordered_json::array();
    for (const auto& [path, size] : list.files) paths.push_back({{"path", path}, {"size", size}});
    // Starts from the totals, so count and bytes precede files in the output; ordered_json keeps
    // insertion order.
    auto document = cost_json(list.total);
    document["files"] = std::move(paths);
    return document;
}

void print_json_report(const Comparison& comparison, const DiffOptions& options) {
    nlohmann::ordered_json document;
    // The options still hold the text as given, so the query is cut off here as well.
    document["old"] = client::without_query(options.old_source);
    document["new"] = client::without_query(options.new_source);
    // Made an object explicitly: a default json value would print as null, not as an empty object,
    // when no namespace changed.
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
    document["upload"] = list_json(comparison.upload);
    document["no_longer_needed"] = list_json(comparison.no_longer_needed);
    print_json(document);
}

void print_text_report(const Comparison& comparison) {
    std::uint64_t added = 0, removed = 0, changed = 0;
    for (const auto& [label, changes] : comparison.namespaces) {
        // Pairs each list with its word by pointer, so the ids are not copied; within a namespace
        // the lines run added, removed, changed.
        for (const auto& [ids, what] : {std::pair{&changes.added, "added"}, std::pair{&changes.removed, "removed"},
                                        std::pair{&changes.changed, "changed"}}) {
            for (const std::uint32_t id : *ids) fmt::print("{}: {}\n", client::format_shard_key(label, id), what);
        }
        fmt::print("{}: {} added, {} removed, {} changed\n", label, changes.added.size(), changes.removed.size(),
                   changes.changed.size());
        added += changes.added.size();
        removed += changes.removed.size();
        changed += changes.changed.size();
    }
    const ShardCost& needed = comparison.needed;
    const ShardCost& unreferenced = comparison.unreferenced;
    // The NEW figure counts shards only, the upload figure every file. With two missing shards,
    // one changed catalog and a changed manifest, it says 2 shards needed and 4 files to upload.
    fmt::print("diff: {} added, {} removed, {} changed; NEW needs {} ({}) that OLD lacks; "
               "{} of OLD ({}) no longer referenced; boot pack {}; upload {} ({})\n",
               count_of(added, "entry", "entries"), removed, changed, count_of(needed.count, "shard", "shards"),
               count_of(needed.bytes, "byte", "bytes"), count_of(unreferenced.count, "shard", "shards"),
               count_of(unreferenced.bytes, "byte", "bytes"), comparison.boot_pack_changed ? "changed" : "unchanged",
               count_of(comparison.upload.total.count, "file", "files"),
               count_of(comparison.upload.total.bytes, "byte", "bytes"));
}

}  // namespace

CdnResult<bool> run_diff(const DiffOptions& options) {
    PAK_TRY_ASSIGN(const client::TrustOptions trust, trust_options(options.trust));
    // OLD is the earlier release by design: only NEW must not fall below what the trust state has seen.
    client::TrustOptions old_trust = trust;
    old_trust.seen_sequence = 0;
    PAK_TRY_ASSIGN(const Store before, open_store(options.old_source, {options.http, options.endpoint}, old_trust, true));
    PAK_TRY_ASSIGN(const Store after, open_store(options.new_source, {options.http, options.endpoint}, trust, false));
    PAK_TRY(remember_release(options.trust, after.release));
    const Comparison comparison = compare(before, after);
    if (options.json) {
        print_json_report(comparison, options);
    } else {
        print_text_report(comparison);
    }
    return !(options.exit_code && comparison.differs);
}

}  // namespace pak::cdn
