#include "verify.hpp"

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <set>
#include <thread>
#include <unordered_map>

#include "client/client.hpp"
#include "client/directory_source.hpp"
#include "common/quoted.hpp"
#include "dat/archive.hpp"
#include "leftovers.hpp"
#include "manifest/v2.hpp"
#include "progress.hpp"
#include "report.hpp"

namespace pak::cdn {
namespace {

using client::Client;
using client::EntryKey;
using client::EntryLocation;
using client::FetchError;
using client::FetchRequest;
using client::FetchResult;

constexpr unsigned HTTP_TRANSFERS_PER_JOB = 4;
// Links are read in groups of this many names per task.
constexpr std::size_t LINKS_PER_TASK = 4096;

// Runs task(i) for every i in [0, count) on `threads` threads.
template <class Task>
void for_each_parallel(std::size_t count, unsigned threads, Task&& task) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t index; (index = next.fetch_add(1, std::memory_order_relaxed)) < count;) task(index);
    };
    std::vector<std::jthread> pool;
    for (unsigned helper = 1; helper < threads && helper < count; ++helper) pool.emplace_back(work);
    work();
}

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

// One distinct shard file to read, and what its entries say it is.
struct ShardCheck {
    EntryLocation expected;  // digest of the first entry met; the size is the largest claimed
    bool fetched = false;
    std::uint64_t actual_size = 0;
};

class Verifier {
public:
    // Over HTTP most of a fetch is waiting, so each job keeps several transfers going.
    Verifier(Client& client, client::DirectorySource* directory, unsigned jobs)
        : client_(client), directory_(directory), jobs_(directory != nullptr ? jobs : jobs * HTTP_TRANSFERS_PER_JOB) {}

    void run() {
        if (client_.manifest().version == 1) {
            read_members();
        } else {
            read_catalogs();
        }
        check_shards();
        if (client_.manifest().version == 2) check_links();
        check_boot_pack();
        // The leftovers step builds sets of every path of its own; the shard
        // checks are done with, and a large store's are hundreds of megabytes.
        shard_count_ = shards_.size();
        shards_ = {};
        shard_paths_ = {};
        shard_index_ = {};
        if (directory_ != nullptr && entries_complete_) note_leftovers();
        progress_.clear();
    }

    const Findings& findings() const { return findings_; }
    std::uint64_t entry_count() const { return entry_count_; }
    std::uint64_t shard_count() const { return shard_count_; }
    std::uint64_t bytes_checked() const { return bytes_checked_; }

private:
    void read_members() {
        for (const client::ShardMember& member : client_.manifest().shards) {
            ++entry_count_;
            entries_[member.key.label].push_back({client::first_16(member.sha256), member.size, member.key.file_id});
            const std::string expected_url = client::schema1_shard_url(member.sha256);
            if (member.url != expected_url) {
                findings_.problem("manifest.json", fmt::format("entry {} has url {}, not {}", client::shard_key_of(member.key),
                                                               quote_text(member.url), expected_url));
                continue;
            }
            add_shard(expected_url, EntryLocation{member.key, member.size, client::first_16(member.sha256), member.sha256});
        }
    }

    void read_catalogs() {
        std::unordered_map<std::string, std::string> label_of_catalog;
        for (const std::string& label : client_.manifest().namespaces) {
            auto path = client_.catalog_path(label);
            if (!path) {
                findings_.problem(path.error().path, path.error().message);
                entries_complete_ = false;
                continue;
            }
            if (auto [other, fresh] = label_of_catalog.emplace(*path, label); !fresh) {
                findings_.problem(*path, fmt::format("catalog of both namespaces {} and {}", quote_text(other->second),
                                                     quote_text(label)));
                continue;
            }
            auto catalog = client_.read_catalog(label);
            if (!catalog) {
                findings_.problem(catalog.error().path, catalog.error().message);
                entries_complete_ = false;
                continue;
            }
            check_ascending(*path, *catalog);
            for (const manifest::CatalogEntry& entry : *catalog) {
                add_catalog_entry(label, entry);
            }
            entry_count_ += catalog->size();
            entries_.emplace(label, std::move(*catalog));
        }
    }

    void check_ascending(const std::string& path, const std::vector<manifest::CatalogEntry>& catalog) {
        // Deltas are unsigned, so ids never fall; a zero delta repeats an id.
        for (std::size_t index = 1; index < catalog.size(); ++index) {
            if (catalog[index].file_id == catalog[index - 1].file_id) {
                findings_.problem(path, fmt::format("file id 0x{:08X} is listed more than once", catalog[index].file_id));
            }
        }
    }

    void add_catalog_entry(const std::string& label, const manifest::CatalogEntry& entry) {
        auto path = client_.shard_path(entry.digest);
        if (!path) {
            findings_.problem(path.error().path, path.error().message);
            return;
        }
        add_shard(std::move(*path), EntryLocation{EntryKey{label, entry.file_id}, entry.size, entry.digest, std::nullopt});
    }

    void add_shard(std::string path, EntryLocation location) {
        const auto [found, fresh] = shard_index_.emplace(path, shards_.size());
        if (fresh) {
            shards_.push_back({std::move(location)});
            shard_paths_.push_back(std::move(path));
        } else {
            auto& expected = shards_[found->second].expected;
            expected.size = std::max(expected.size, location.size);
        }
    }

    void check_shards() {
        std::vector<FetchRequest> requests;
        requests.reserve(shards_.size());
        for (std::size_t index = 0; index < shards_.size(); ++index) {
            requests.push_back({shard_paths_[index], shards_[index].expected.size});
        }
        progress_.start("shards", requests.size());
        client_.source().fetch_many(requests, jobs_, [&](std::size_t index, FetchResult&& result) {
            check_shard(index, result);
        });
        check_claimed_sizes();
    }

    void check_shard(std::size_t index, const FetchResult& result) {
        const std::string& path = shard_paths_[index];
        ShardCheck& shard = shards_[index];
        if (!result) {
            findings_.problem(path, result.error().message);
            progress_.advance(1);
            return;
        }
        thread_local manifest::Sha256 hasher;
        const manifest::Digest32 digest = hasher.digest(*result);
        const bool named_right = shard.expected.sha256 ? digest == *shard.expected.sha256
                                                       : client::first_16(digest) == shard.expected.digest16;
        if (!named_right) {
            findings_.problem(path, fmt::format("content hashes to {}, not its name", manifest::to_hex(digest)));
        }
        shard.fetched = true;
        shard.actual_size = result->size();
        bytes_checked_.fetch_add(result->size(), std::memory_order_relaxed);
        progress_.advance(1, result->size());
    }

    // Every entry that names a shard read whole must give the shard's size.
    void check_claimed_sizes() {
        for (const auto& [label, list] : entries_) {
            for (const manifest::CatalogEntry& entry : list) {
                const EntryKey key{label, entry.file_id};
                auto path = client_.manifest().version == 1 ? member_path(key) : client_.shard_path(entry.digest);
                if (!path) continue;
                const auto found = shard_index_.find(*path);
                if (found == shard_index_.end()) continue;
                const ShardCheck& shard = shards_[found->second];
                if (shard.fetched && shard.actual_size != entry.size) {
                    findings_.problem(*path, fmt::format("{} bytes, but entry {} says {}", shard.actual_size,
                                                         client::shard_key_of(key), entry.size));
                }
            }
        }
    }

    std::expected<std::string, client::ClientError> member_path(const EntryKey& key) {
        auto location = client_.locate(key);
        if (!location) return std::unexpected(location.error());
        return client_.shard_path(*location);
    }

    void check_links() {
        if (directory_ != nullptr) {
            read_links();
        } else {
            fetch_links();
        }
    }

    // On disk, a link's stored target must lead to the shard its catalog names.
    void read_links() {
        struct Task {
            const std::string* label;
            std::size_t first;
            std::size_t count;
        };
        std::vector<Task> tasks;
        for (const auto& [label, list] : entries_) {
            for (std::size_t first = 0; first < list.size(); first += LINKS_PER_TASK) {
                tasks.push_back({&label, first, std::min(LINKS_PER_TASK, list.size() - first)});
            }
        }
        progress_.start("links", entry_count_);
        for_each_parallel(tasks.size(), jobs_, [&](std::size_t index) {
            const Task& task = tasks[index];
            const auto& list = entries_.at(*task.label);
            const std::string directory = fmt::format("shards/{}", manifest::namespace_slug(*task.label));
            std::vector<std::string> names;
            names.reserve(task.count);
            for (std::size_t at = task.first; at < task.first + task.count; ++at) {
                names.push_back(fmt::format("0x{:08X}.bin", list[at].file_id));
            }
            const auto targets = directory_->read_links(directory, names);
            for (std::size_t at = 0; at < names.size(); ++at) {
                check_link_target(directory, names[at], list[task.first + at], targets[at]);
            }
            progress_.advance(task.count);
        });
    }

    void check_link_target(const std::string& directory, const std::string& name, const manifest::CatalogEntry& entry,
                           const std::expected<std::string, FetchError>& target) {
        const std::string link = fmt::format("{}/{}", directory, name);
        if (!target) {
            const bool missing = target.error().kind == FetchError::Kind::Missing;
            findings_.problem(link, missing ? "convention link missing" : target.error().message);
            return;
        }
        auto shard = client_.shard_path(entry.digest);
        if (!shard) return;
        if (resolve_link(directory, *target) != *shard) {
            findings_.problem(link, fmt::format("links to {}, but its catalog names {}", quote_text(*target), *shard));
        }
    }

    // Over HTTP, a link's URL must serve the bytes its catalog names.
    void fetch_links() {
        std::vector<FetchRequest> requests;
        std::vector<EntryLocation> expected;
        requests.reserve(entry_count_);
        expected.reserve(entry_count_);
        for (const auto& [label, list] : entries_) {
            for (const manifest::CatalogEntry& entry : list) {
                requests.push_back({client::convention_link_path(label, entry.file_id), entry.size});
                expected.push_back({EntryKey{label, entry.file_id}, entry.size, entry.digest, std::nullopt});
            }
        }
        progress_.start("links", requests.size());
        client_.source().fetch_many(requests, jobs_, [&](std::size_t index, FetchResult&& result) {
            check_served_link(requests[index].path, expected[index], result);
        });
    }

    void check_served_link(const std::string& link, const EntryLocation& expected, const FetchResult& result) {
        if (!result) {
            progress_.advance(1);
            findings_.problem(link, result.error().kind == FetchError::Kind::Missing
                                        ? fmt::format("convention link {}", result.error().message)
                                        : result.error().message);
            return;
        }
        const client::Bytes& bytes = *result;
        progress_.advance(1, bytes.size());
        bytes_checked_.fetch_add(bytes.size(), std::memory_order_relaxed);
        thread_local manifest::Sha256 hasher;
        if (auto problem = client::content_problem(bytes, expected, hasher)) {
            findings_.problem(link, fmt::format("serves other bytes than its catalog names: {}", *problem));
        }
    }

    void check_boot_pack() {
        const client::BootPackRecord& boot = client_.manifest().boot_pack;
        progress_.start("boot pack", 1);
        auto bytes = client_.source().fetch(boot.url, boot.size);
        progress_.advance(1);
        if (!bytes) {
            findings_.problem(boot.url, bytes.error().message);
            return;
        }
        bytes_checked_ += bytes->size();
        if (bytes->size() != boot.size) {
            findings_.problem(boot.url, fmt::format("{} bytes, the manifest says {}", bytes->size(), boot.size));
        }
        manifest::Sha256 hasher;
        const manifest::Digest32 digest = hasher.digest(*bytes);
        if (digest != boot.sha256) {
            findings_.problem(boot.url, fmt::format("content hashes to {}, the manifest says {}", manifest::to_hex(digest),
                                                    manifest::to_hex(boot.sha256)));
        }
        auto reader = dat::TmaReader::from_source(std::make_unique<dat::MemorySource>(std::move(*bytes)));
        if (!reader) {
            findings_.problem(boot.url, reader.error().display());
            return;
        }
        check_boot_entries(*reader, hasher);
    }

    // Every entry of the boot pack reads back and holds the bytes of the same
    // key's shard; with schema 1 the entries are exactly the `covers` list.
    void check_boot_entries(const dat::TmaReader& reader, manifest::Sha256& hasher) {
        const client::BootPackRecord& boot = client_.manifest().boot_pack;
        std::set<EntryKey> held;
        for (std::uint32_t index = 0; index < reader.entry_count(); ++index) {
            auto record = reader.read_entry_at(index);
            if (!record) {
                findings_.problem(boot.url, fmt::format("index record {}: {}", index, record.error().display()));
                return;
            }
            auto namespace_id = record->namespace_id();
            if (!namespace_id) {
                findings_.problem(boot.url, fmt::format("index record {}: {}", index, namespace_id.error().display()));
                continue;
            }
            const EntryKey key{std::string(namespace_id->as_str()), record->file_id};
            held.insert(key);
            const std::string name = client::shard_key_of(key);
            const auto location = locate_entry(key);
            if (!location) {
                findings_.problem(boot.url, fmt::format("entry {} is not an entry of the store", name));
                continue;
            }
            if (record->size != location->size) {
                findings_.problem(boot.url, fmt::format("entry {} differs from its shard: {} bytes, expected {}", name,
                                                        record->size, location->size));
                continue;
            }
            // An entry is decompressed only to the size of a shard file that was
            // read whole, so a boot pack cannot make this hold more than the store
            // does; a shard that could not be read is reported already.
            if (!read_whole(*location)) continue;
            auto bytes = reader.get_file_in_namespace(key.label, key.file_id);
            if (!bytes) {
                findings_.problem(boot.url, fmt::format("entry {}: {}", name, bytes.error().display()));
            } else if (auto problem = client::content_problem(*bytes, *location, hasher)) {
                findings_.problem(boot.url, fmt::format("entry {} differs from its shard: {}", name, *problem));
            }
        }
        if (client_.manifest().version == 1) check_covers(held);
    }

    void check_covers(const std::set<EntryKey>& held) {
        const client::BootPackRecord& boot = client_.manifest().boot_pack;
        const std::set<EntryKey> covers(boot.covers.begin(), boot.covers.end());
        for (const EntryKey& key : covers) {
            if (!held.contains(key)) {
                findings_.problem(boot.url, fmt::format("covers {} but does not hold it", client::shard_key_of(key)));
            }
        }
        for (const EntryKey& key : held) {
            if (!covers.contains(key)) {
                findings_.problem(boot.url, fmt::format("holds {}, which covers does not list", client::shard_key_of(key)));
            }
        }
    }

    // Whether the shard of an entry was read whole, with the entry's size.
    bool read_whole(const EntryLocation& location) const {
        const auto path = client_.shard_path(location);
        if (!path) return false;
        const auto found = shard_index_.find(*path);
        if (found == shard_index_.end()) return false;
        const ShardCheck& shard = shards_[found->second];
        return shard.fetched && shard.actual_size == location.size;
    }

    // An entry as the catalogs (or the `shards` map) describe it.
    std::optional<EntryLocation> locate_entry(const EntryKey& key) const {
        if (client_.manifest().version == 1) {
            const auto& members = client_.manifest().shards;
            const auto found = std::lower_bound(members.begin(), members.end(), key,
                                                [](const client::ShardMember& member, const EntryKey& wanted) {
                                                    return member.key < wanted;
                                                });
            if (found == members.end() || found->key != key) return std::nullopt;
            return EntryLocation{key, found->size, client::first_16(found->sha256), found->sha256};
        }
        const auto list = entries_.find(key.label);
        if (list == entries_.end()) return std::nullopt;
        const auto found = std::lower_bound(list->second.begin(), list->second.end(), key.file_id,
                                            [](const manifest::CatalogEntry& entry, std::uint32_t id) {
                                                return entry.file_id < id;
                                            });
        if (found == list->second.end() || found->file_id != key.file_id) return std::nullopt;
        return EntryLocation{key, found->size, found->digest, std::nullopt};
    }

    void note_leftovers() {
        auto references = collect_references(client_, entries_);
        if (!references) {
            findings_.problem(references.error().path, references.error().message);
            return;
        }
        auto leftovers = find_leftovers(*directory_, *references);
        if (!leftovers) {
            findings_.problem(".", leftovers.error());
            return;
        }
        for (auto& path : leftovers->shard_files) findings_.note(std::move(path), "shard file nothing references");
        for (auto& path : leftovers->links) findings_.note(std::move(path), "convention link no catalog lists");
        for (auto& path : leftovers->temporary) findings_.note(std::move(path), "temporary file left by a killed run");
    }

    Client& client_;
    client::DirectorySource* directory_;
    unsigned jobs_;
    Findings findings_;
    Progress progress_{"verify"};

    client::EntriesByNamespace entries_;
    bool entries_complete_ = true;
    std::uint64_t entry_count_ = 0;
    std::vector<ShardCheck> shards_;
    std::uint64_t shard_count_ = 0;
    std::vector<std::string> shard_paths_;
    std::unordered_map<std::string, std::size_t> shard_index_;
    std::atomic<std::uint64_t> bytes_checked_{0};
};

void print_report(const Verifier& verifier, const Client& client, const VerifyOptions& options) {
    const Findings& findings = verifier.findings();
    const auto problems = findings.problems();
    const auto notes = findings.notes();
    if (options.json) {
        nlohmann::ordered_json document;
        document["source"] = options.source;
        document["schema"] = client.manifest().version;
        document["entries"] = verifier.entry_count();
        document["shards"] = verifier.shard_count();
        document["bytes_checked"] = verifier.bytes_checked();
        document["problems"] = to_json(problems);
        document["notes"] = to_json(notes);
        print_json(document);
        return;
    }
    print_findings(findings);
    fmt::print("verify: {}, {}, {} checked, {}, {}\n", count_of(verifier.entry_count(), "entry", "entries"),
               count_of(verifier.shard_count(), "shard", "shards"), count_of(verifier.bytes_checked(), "byte", "bytes"),
               count_of(problems.size(), "problem", "problems"), count_of(notes.size(), "note", "notes"));
}

}  // namespace

std::expected<bool, std::string> run_verify(const VerifyOptions& options) {
    auto source = client::open_source(options.source, {options.endpoint});
    if (!source) return std::unexpected(source.error());
    auto* directory = dynamic_cast<client::DirectorySource*>(source->get());
    auto client = Client::open(std::move(*source));
    if (!client) return std::unexpected(client.error().display());
    Verifier verifier(*client, directory, options.jobs);
    verifier.run();
    print_report(verifier, *client, options);
    return verifier.findings().problem_count() == 0;
}

}  // namespace pak::cdn
