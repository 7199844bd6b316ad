#include "verify.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fmt/format.h>
#include <set>
#include <unordered_map>

#include "client/boot_pack.hpp"
#include "client/client.hpp"
#include "client/directory_source.hpp"
#include "client/etag.hpp"
#include "client/http_source.hpp"
#include "client/s3_source.hpp"
#include "common/file_io.hpp"
#include "common/parallel.hpp"
#include "common/quoted.hpp"
#include "common/try.hpp"
#include "leftovers.hpp"
#include "client/store_layout.hpp"
#include "progress.hpp"
#include "report.hpp"
#include "trust.hpp"

namespace pak::cdn {
namespace {

using client::Client;
using client::EntryKey;
using client::EntryLocation;
using client::FetchError;
using client::FetchRequest;
using client::FetchResult;

// With 8 jobs, a source that is not a directory is given 32 parallel transfers, while a directory
// keeps 8.
constexpr unsigned HTTP_TRANSFERS_PER_JOB = 4;
// Links are read in groups of this many names per task.
constexpr std::size_t LINKS_PER_TASK = 4096;

// One distinct shard file to read, and what its entries say it is.
struct ShardCheck {
    EntryLocation expected;  // digest of the first entry met; the size is the largest claimed
    bool fetched = false;
    std::uint64_t actual_size = 0;
    bool etag_names_content = false;  // over HTTP: its ETag is a digest of the bytes read
};

class Verifier {
public:
    // Over HTTP most of a fetch is waiting, so each job keeps several transfers going.
    Verifier(Client& client, client::DirectorySource* directory, client::HttpSource* http, unsigned jobs,
             LinkCheck links)
        : client_(client),
          directory_(directory),
          http_(http),
          jobs_(directory != nullptr ? jobs : jobs * HTTP_TRANSFERS_PER_JOB),
          links_(links) {}

    void run() {
        if (directory_ != nullptr) check_release_switch();
        if (const auto& release = client_.release()) {
            if (!release->signature_problem.empty()) {
                const auto& pointer = client_.manifest().release;
                findings_.problem(pointer ? manifest::signature_path(pointer->url)
                                          : std::string(client::RELEASE_SIGNATURE_FILE),
                                  release->signature_problem);
            }
            note_expiry(*release);
        }
        read_entries();
        check_shards();
        if (client_.has_convention_links()) check_links();
        if (directory_ != nullptr) note_links_to_previous_release();
        check_boot_pack();
        check_other_listed_files();
        // The leftovers step builds sets of every path of its own; the shard
        // checks are done with, and a large store's are hundreds of megabytes.
        shard_count_ = shards_.size();
        shards_ = {};
        shard_paths_ = {};
        shard_index_ = {};
        shard_heads_ = {};
        if (directory_ != nullptr && entries_complete_) note_leftovers();
        progress_.clear();
    }

    const Findings& findings() const { return findings_; }
    std::uint64_t entry_count() const { return entry_count_; }
    std::uint64_t shard_count() const { return shard_count_; }
    std::uint64_t bytes_checked() const { return bytes_checked_; }
    // Links taken as their shards by their answers' ETags, their bytes unread.
    std::uint64_t links_by_etag() const { return links_by_etag_; }

private:
    // With a key an expired release is refused before this; without one a
    // monitor must still see a store nobody signs any more.
    void note_expiry(const client::CheckedRelease& release) {
        const auto expires = client::parse_utc_stamp(release.release.expires);
        if (!expires || *expires > client::seconds_now()) return;
        findings_.note(std::string(client::RELEASE_FILE),
                       fmt::format("release {} expired at {}: a client with the key refuses it, so the store "
                                   "is frozen unless it is signed again",
                                   release.release.sequence, release.release.expires));
    }

    // The two callbacks split what the client meets: locations go to the shard tables, messages to
    // the findings. The entries are kept for the later steps even when the reading was incomplete,
    // and entry_count_ then counts just those that were read.
    void read_entries() {
        client::CheckedEntries checked = client_.check_entries(
            {[&](std::string path, EntryLocation location) { add_shard(std::move(path), std::move(location)); },
             [&](std::string path, std::string message) { findings_.problem(std::move(path), std::move(message)); }});
        entries_ = std::move(checked.entries);
        entries_complete_ = checked.complete;
        for (const auto& [label, list] : entries_) entry_count_ += list.size();
    }

    // Entries that share a shard share one slot, so the file is fetched once. If two entries claim
    // 100 and 120 bytes for the same path, the slot keeps the first location with size 120; should
    // 100 bytes arrive, check_claimed_sizes reports the second entry.
    void add_shard(std::string path, EntryLocation location) {
        // The path is copied into the index because it is still moved into shard_paths_ below. The
        // current size of shards_ is the slot a new shard takes, which keeps the map and both
        // vectors in step.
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
        if (http_ != nullptr && links_ == LinkCheck::Headers && client_.has_convention_links()) {
            // What the server says of each shard is what its links' answers are compared with.
            shard_heads_.resize(shards_.size());
            http_->fetch_many_described(requests, jobs_,
                                        [&](std::size_t index, FetchResult&& result, const client::ResponseHead& head) {
                                            if (result) {
                                                shard_heads_[index] = head;
                                                shards_[index].etag_names_content =
                                                    client::etag_names_content(head.etag, *result);
                                            }
                                            check_shard(index, result);
                                        });
        } else {
            client_.source().fetch_many(requests, jobs_, [&](std::size_t index, FetchResult&& result) {
                check_shard(index, result);
            });
        }
        check_claimed_sizes();
    }

    // Works on the slot of its own index; what it shares with other calls is the findings, the
    // progress and an atomic total. A failed fetch is reported here once, and later steps pass
    // over the shard without naming it again.
    void check_shard(std::size_t index, const FetchResult& result) {
        const std::string& path = shard_paths_[index];
        ShardCheck& shard = shards_[index];
        if (!result) {
            findings_.problem(path, result.error().message);
            progress_.advance(1);
            return;
        }
        // One hasher for each thread, so that parallel calls do not mix their hashing state.
        thread_local client::Sha256 hasher;
        const client::Digest32 digest = hasher.digest(*result);
        // The full SHA-256 is compared when the first entry met carried one; otherwise only the
        // shortened digest is there to compare.
        const bool named_right = shard.expected.sha256 ? digest == *shard.expected.sha256
                                                       : client::first_16(digest) == shard.expected.digest16;
        if (!named_right) {
            findings_.problem(path, fmt::format("content hashes to {}, not its name", client::to_hex(digest)));
        }
        shard.fetched = true;
        shard.actual_size = result->size();
        // Relaxed order is enough, because the total is a plain sum and no other data is read on
        // the strength of it.
        bytes_checked_.fetch_add(result->size(), std::memory_order_relaxed);
        progress_.advance(1, result->size());
    }

    // Every entry that names a shard read whole must give the shard's size.
    void check_claimed_sizes() {
        // The shard slot remembers only the largest claim, so each entry is compared by itself
        // here. Entries without a listed path, or whose shard is not in the index or was not
        // fetched, are passed over.
        for (const auto& [label, list] : entries_) {
            for (const client::CatalogEntry& entry : list) {
                const EntryKey key{label, entry.file_id};
                auto path = client_.listed_shard_path(key, entry);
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

    void check_links() {
        // A directory's links are read from disk whichever kind of check was asked for, short of
        // None. Asking for headers only applies to an HTTP source; a source that fits neither case
        // has its links fetched in full.
        if (links_ == LinkCheck::None) return;
        if (directory_ != nullptr) {
            read_links();
        } else if (http_ != nullptr && links_ == LinkCheck::Headers) {
            ask_links();
        } else {
            fetch_links();
        }
    }

    // On disk, a link's stored target must lead to the shard its catalog names.
    void read_links() {
        // A slice of one namespace's entry list. The label points at the key inside entries_,
        // which must therefore stay unchanged while the tasks run.
        struct Task {
            const std::string* label;
            std::size_t first;
            std::size_t count;
        };
        std::vector<Task> tasks;
        for (const auto& [label, list] : entries_) {
            // A list of 10000 entries becomes three tasks of 4096, 4096 and 1808 names; an empty
            // list gives none.
            for (std::size_t first = 0; first < list.size(); first += LINKS_PER_TASK) {
                tasks.push_back({&label, first, std::min(LINKS_PER_TASK, list.size() - first)});
            }
        }
        progress_.start("links", entry_count_);
        for_each_index(tasks.size(), jobs_, [&](std::size_t index) {
            const Task& task = tasks[index];
            const auto& list = entries_.at(*task.label);
            const std::string directory = client::link_directory(*task.label);
            std::vector<std::string> names;
            names.reserve(task.count);
            for (std::size_t at = task.first; at < task.first + task.count; ++at) {
                names.push_back(client::link_name(list[at].file_id));
            }
            const auto targets = directory_->read_links(directory, names);
            // The targets are taken to stand in the order of the names, so position `at` in both
            // belongs to entry first + at of the list.
            for (std::size_t at = 0; at < names.size(); ++at) {
                check_link_target(directory, names[at], list[task.first + at], targets[at]);
            }
            progress_.advance(task.count);
        });
    }

    // The tests go from cheap to costly: the staged link is looked up on disk only after the
    // stored target turned out to lead elsewhere. A missing link is a problem at once, without a
    // look for a staged one.
    void check_link_target(const std::string& directory, const std::string& name, const client::CatalogEntry& entry,
                           const std::expected<std::string, FetchError>& target) {
        const std::string link = fmt::format("{}/{}", directory, name);
        if (!target) {
            const bool missing = target.error().kind == FetchError::Kind::Missing;
            findings_.problem(link, missing ? "convention link missing" : target.error().message);
            return;
        }
        // A digest that gives no shard path leaves nothing to compare the target with, so no
        // finding is made about the link.
        auto shard = client_.shard_path(entry.digest);
        if (!shard) return;
        if (resolve_link(directory, *target) == *shard) return;
        if (staged_beside(directory, name, *shard)) {
            links_to_previous_release_.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        findings_.problem(link, fmt::format("links to {}, but its catalog names {}", quote_text(*target), *shard));
    }

    // A link a bake made beside `name` for the switch, reaching `shard`: the
    // bake stopped after the switch and before renaming it into place.
    bool staged_beside(const std::string& directory, const std::string& name, const std::string& shard) {
        // Reads a single name through the same batch call as the links themselves. A staged link
        // that is missing, unreadable or leads to another shard gives false, and the caller then
        // reports the mismatch as a problem.
        const std::string staged_name = client::staged_link_name(name);
        const auto staged = directory_->read_links(directory, std::span<const std::string>(&staged_name, 1));
        return staged.size() == 1 && staged[0] && resolve_link(directory, *staged[0]) == shard;
    }

    void note_links_to_previous_release() {
        // The links are summed up in one note instead of one each, since an interrupted bake can
        // leave very many of them. As a note it does not make the verification fail.
        const std::uint64_t count = links_to_previous_release_.load();
        if (count == 0) return;
        findings_.note(std::string(client::SHARDS_DIRECTORY),
                       fmt::format("{} still reach the previous release: a bake stopped before renaming the new "
                                   "ones into place, and the next bake completes them",
                                   count_of(count, "convention link", "convention links")));
    }

    // A staged manifest without a staged boot pack beside it: a bake stopped
    // between the renames of its release switch, so manifest.json, the
    // catalogs and boot.tma need not be of one release.
    void check_release_switch() {
        // Only a staged manifest with no staged boot pack is reported. Both together, neither, or
        // a boot pack alone give no finding here, nor does a temporary directory that cannot be
        // walked.
        auto temporary = directory_->walk(client::TEMPORARY_DIRECTORY);
        if (!temporary) return;
        bool staged_manifest = false;
        bool staged_boot_pack = false;
        const std::string manifest_prefix = client::staged_file_prefix(client::MANIFEST_FILE);
        const std::string boot_prefix = client::staged_file_prefix(client::BOOT_PACK_FILE);
        for (const auto& entry : *temporary) {
            if (entry.kind != client::TreeEntry::Kind::File) continue;
            // Staged files are matched by prefix, so what follows it in the name does not matter,
            // and several staged manifests count as one.
            staged_manifest = staged_manifest || entry.path.starts_with(manifest_prefix);
            staged_boot_pack = staged_boot_pack || entry.path.starts_with(boot_prefix);
        }
        if (!staged_manifest || staged_boot_pack) return;
        findings_.problem(std::string(client::MANIFEST_FILE),
                          "interrupted switch: a bake stopped between the renames that put its release in place, "
                          "so manifest.json, the catalogs and boot.tma may be of two releases; the next bake "
                          "completes the switch");
    }

    // Every entry's convention link, with what it must serve; starts the links' progress.
    void link_requests(std::vector<FetchRequest>& requests, std::vector<EntryLocation>& expected) {
        // The two vectors are filled in parallel: a callback that gets an index finds the link's
        // path in one and what it must serve in the other. Anything that drops or reorders
        // requests must do the same to both.
        requests.reserve(entry_count_);
        expected.reserve(entry_count_);
        for (const auto& [label, list] : entries_) {
            for (const client::CatalogEntry& entry : list) {
                requests.push_back({client::convention_link_path(label, entry.file_id), entry.size});
                // No full SHA-256 is given, so the content is judged by the entry's size and its
                // shorter digest.
                expected.push_back({EntryKey{label, entry.file_id}, entry.size, entry.digest, std::nullopt});
            }
        }
        progress_.start("links", requests.size());
    }

    // Over HTTP, a link's URL must serve the bytes its catalog names.
    void fetch_links() {
        std::vector<FetchRequest> requests;
        std::vector<EntryLocation> expected;
        link_requests(requests, expected);
        fetch_served_links(requests, expected);
    }

    void fetch_served_links(const std::vector<FetchRequest>& requests, const std::vector<EntryLocation>& expected) {
        client_.source().fetch_many(requests, jobs_, [&](std::size_t index, FetchResult&& result) {
            check_served_link(requests[index].path, expected[index], result);
        });
    }

    // Over HTTP, each link is asked for without its body; one whose answer
    // shows the file of its shard (its size, and the ETag that names the
    // shard's content) is not fetched again. The rest are fetched and checked
    // byte by byte. A server whose ETags name no content (or that gives none)
    // proves nothing by its answers, so its links are fetched at once: the
    // same size and time of another file would pass for the shard.
    void ask_links() {
        if (std::none_of(shards_.begin(), shards_.end(), [](const ShardCheck& shard) { return shard.etag_names_content; })) {
            fetch_links();
            return;
        }
        std::vector<FetchRequest> requests;
        std::vector<EntryLocation> expected;
        link_requests(requests, expected);
        std::vector<FetchRequest> unproven;
        std::vector<EntryLocation> unproven_expected;
        http_->head_many(requests, jobs_, [&](std::size_t index, client::HeadResult&& head) {
            const std::string& link = requests[index].path;
            if (!head) {
                progress_.advance(1);
                findings_.problem(link, head.error().kind == FetchError::Kind::Missing
                                            ? fmt::format("convention link {}", head.error().message)
                                            : head.error().message);
                return;
            }
            const std::uint64_t size = expected[index].size;
            if (head->content_length && *head->content_length != size) {
                progress_.advance(1);
                findings_.problem(link, fmt::format("serves other bytes than its catalog names: {} bytes, expected {}",
                                                    *head->content_length, size));
                return;
            }
            if (serves_its_shard(expected[index], *head)) {
                links_by_etag_.fetch_add(1, std::memory_order_relaxed);
                progress_.advance(1);
                return;
            }
            unproven.push_back(requests[index]);
            unproven_expected.push_back(expected[index]);
        });
        fetch_served_links(unproven, unproven_expected);
    }

    // Whether a link's answer proves it serves the shard its catalog names:
    // the shard was read whole with the entry's size and came with an ETag
    // naming its content, and the link's answer gives that size and tag.
    bool serves_its_shard(const EntryLocation& expected, const client::ResponseHead& link) const {
        if (link.content_length != expected.size) return false;
        const auto path = client_.shard_path(expected.digest16);
        if (!path) return false;
        const auto found = shard_index_.find(*path);
        if (found == shard_index_.end() || found->second >= shard_heads_.size()) return false;
        const ShardCheck& shard = shards_[found->second];
        if (!shard.fetched || shard.actual_size != expected.size) return false;
        if (!shard.etag_names_content) return false;
        return link.etag == shard_heads_[found->second].etag;
    }

    // The last step for links that are downloaded, whether all of them were or only those their
    // headers left unproven.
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
        thread_local client::Sha256 hasher;
        if (auto problem = client::content_problem(bytes, expected, hasher)) {
            findings_.problem(link, fmt::format("serves other bytes than its catalog names: {}", *problem));
        }
    }

    // The checks of list, size and digest do not stop one another, so one damaged boot pack can
    // give several findings. Its entries are still examined as long as the reader can open it.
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
        if (auto problem = client_.check_listed(boot.url, *bytes)) findings_.problem(problem->path, problem->message);
        if (bytes->size() != boot.size) {
            findings_.problem(boot.url, fmt::format("{} bytes, the manifest says {}", bytes->size(), boot.size));
        }
        client::Sha256 hasher;
        const client::Digest32 digest = hasher.digest(*bytes);
        if (digest != boot.sha256) {
            findings_.problem(boot.url, fmt::format("content hashes to {}, the manifest says {}", client::to_hex(digest),
                                                    client::to_hex(boot.sha256)));
        }
        // The bytes are moved into the reader, so everything that needs them directly has to come
        // before this line.
        auto reader = client::BootPackReader::open(std::move(*bytes));
        if (!reader) {
            findings_.problem(boot.url, reader.error().message);
            return;
        }
        check_boot_entries(*reader, hasher);
    }

    // Every entry of the boot pack reads back and holds the bytes of the same
    // key's shard; with schema 1 the entries are exactly the `covers` list.
    void check_boot_entries(const client::BootPackReader& reader, client::Sha256& hasher) {
        const client::BootPackRecord& boot = client_.manifest().boot_pack;
        std::set<EntryKey> held;
        for (std::uint32_t index = 0; index < reader.entry_count(); ++index) {
            auto record = reader.entry_at(index);
            if (!record) {
                findings_.problem(boot.url, fmt::format("index record {}: {}", index, record.error().message));
                // An unreadable record ends the whole check, the comparison with covers included,
                // because the set of held keys would be incomplete. Other bad records are reported
                // and skipped one by one.
                if (record.error().kind == client::BootPackEntryError::Kind::Unreadable) return;
                continue;
            }
            const EntryKey& key = record->key;
            // Recorded before the entry is checked, so that one with a wrong size or unknown to
            // the store still counts as held when covers is compared.
            held.insert(key);
            const std::string name = client::shard_key_of(key);
            const auto location = client_.find_entry(entries_, key);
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
            auto bytes = reader.bytes_of(key);
            if (!bytes) {
                findings_.problem(boot.url, fmt::format("entry {}: {}", name, bytes.error().message));
            } else if (auto problem = client::content_problem(*bytes, *location, hasher)) {
                findings_.problem(boot.url, fmt::format("entry {} differs from its shard: {}", name, *problem));
            }
        }
        // A null pointer means there is no covers list, and then there is nothing to compare the
        // held keys with.
        if (const auto* covers = client_.boot_pack_covers()) check_covers(*covers, held);
    }

    // Every file the release lists that the steps above did not read must
    // be in the store as listed, or the release vouches for a store that is
    // not there.
    void check_other_listed_files() {
        const auto& release = client_.release();
        if (!release) return;
        std::set<std::string> read = {std::string(client::MANIFEST_FILE), client_.manifest().boot_pack.url};
        for (const std::string& label : client_.manifest().namespaces) {
            if (auto path = client_.catalog_path(label)) read.insert(std::move(*path));
        }
        for (const client::ReleaseFile& file : release->release.files) {
            if (read.contains(file.path)) continue;
            // No listed file of a release is larger than a catalog may be.
            auto bytes = client_.fetch_listed(file.path, client::CATALOG_SIZE_LIMIT);
            if (!bytes) {
                const bool missing = bytes.error().cause == FetchError::Kind::Missing;
                findings_.problem(file.path, missing ? fmt::format("listed in {}, but missing from the store",
                                                                   client::release_file_name(release->release))
                                                     : bytes.error().message);
                continue;
            }
            bytes_checked_ += bytes->size();
            if (auto problem = client_.check_listed(file.path, *bytes)) findings_.problem(problem->path, problem->message);
        }
    }

    void check_covers(const std::vector<EntryKey>& listed, const std::set<EntryKey>& held) {
        const client::BootPackRecord& boot = client_.manifest().boot_pack;
        // As a set, a key listed twice counts once. If covers lists A and B while the pack holds B
        // and C, A is reported as not held and C as not listed.
        const std::set<EntryKey> covers(listed.begin(), listed.end());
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
        // Relies on the shard tables, so it gives false for every entry once run() has emptied
        // them.
        const auto path = client_.shard_path(location);
        if (!path) return false;
        const auto found = shard_index_.find(*path);
        if (found == shard_index_.end()) return false;
        const ShardCheck& shard = shards_[found->second];
        return shard.fetched && shard.actual_size == location.size;
    }

    void note_leftovers() {
        auto references = client_.references(entries_);
        if (!references) {
            findings_.problem(references.error().path, references.error().message);
            return;
        }
        auto leftovers = find_leftovers(*directory_, *references);
        if (!leftovers) {
            findings_.problem(".", leftovers.error().display());
            return;
        }
        for (auto& path : leftovers->shard_files) findings_.note(std::move(path), UNREFERENCED_SHARD_FILE);
        for (auto& path : leftovers->links) {
            // Staged links are counted in the note on links to the previous release.
            if (is_staged_link(path)) continue;
            findings_.note(std::move(path), UNLISTED_LINK);
        }
        for (auto& path : leftovers->temporary) findings_.note(std::move(path), KILLED_RUN_FILE);
        for (auto& path : leftovers->release_files) findings_.note(std::move(path), UNNAMED_RELEASE_FILE);
        for (auto& stray : leftovers->strays) findings_.note(std::move(stray.path), std::move(stray.message));
    }

    Client& client_;
    client::DirectorySource* directory_;
    client::HttpSource* http_;
    unsigned jobs_;
    LinkCheck links_;
    Findings findings_;
    Progress progress_{"verify"};

    client::EntriesByNamespace entries_;
    bool entries_complete_ = true;
    std::uint64_t entry_count_ = 0;
    std::vector<ShardCheck> shards_;
    std::uint64_t shard_count_ = 0;
    std::vector<std::string> shard_paths_;
    std::unordered_map<std::string, std::size_t> shard_index_;
    std::vector<client::ResponseHead> shard_heads_;  // by shard, when links are checked by their answers
    std::atomic<std::uint64_t> bytes_checked_{0};
    std::atomic<std::uint64_t> links_to_previous_release_{0};
    std::atomic<std::uint64_t> links_by_etag_{0};
};

nlohmann::ordered_json release_json(const client::CheckedRelease& release) {
    // Indexed by the numeric value of ReleaseTrust, so the texts must keep the order of its
    // enumerators, and a new enumerator needs a text here.
    static constexpr const char* TRUST[] = {"verified", "not checked", "unsigned"};
    nlohmann::ordered_json document;
    document["sequence"] = release.release.sequence;
    document["expires"] = release.release.expires;
    document["signature"] = TRUST[static_cast<int>(release.trust)];
    // The key id is given only for a verified signature; in the other states the field is left
    // out.
    if (release.trust == client::ReleaseTrust::Verified) document["key_id"] = release.key_id;
    return document;
}

void print_report(const Verifier& verifier, const Client& client, const VerifyOptions& options, bool locked,
                  std::uint64_t retried) {
    const Findings& findings = verifier.findings();
    const auto problems = findings.problems();
    const auto notes = findings.notes();
    if (options.json) {
        nlohmann::ordered_json document;
        document["source"] = client::without_query(options.source);
        document["schema"] = client.manifest().version;
        document["layout"] = manifest::layout_name(client::layout_of(client.manifest()));
        document["entries"] = verifier.entry_count();
        document["shards"] = verifier.shard_count();
        document["bytes_checked"] = verifier.bytes_checked();
        if (verifier.links_by_etag() != 0) document["links_checked_by_etag"] = verifier.links_by_etag();
        if (locked) document["lock_held"] = true;
        document["retried_requests"] = retried;
        if (const auto& release = client.release()) document["release"] = release_json(*release);
        document["problems"] = to_json(problems);
        document["notes"] = to_json(notes);
        print_json(document);
        return;
    }
    if (options.verbose || (!options.quiet && ::isatty(STDOUT_FILENO) == 0)) {
        print_findings(findings);
    } else if (!options.quiet) {
        print_grouped_findings(findings);
    }
    // Retries are named only when there were some.
    const std::string retries = retried == 0 ? "" : fmt::format(", {} retried", count_of(retried, "request", "requests"));
    // What the cheap link check did not read is said, so that nobody takes it for more.
    const std::string by_etag =
        verifier.links_by_etag() == 0
            ? ""
            : fmt::format(" ({} by their ETags alone)", count_of(verifier.links_by_etag(), "link", "links"));
    const auto& release = client.release();
    // The fixed layout is the one a store has unless it says otherwise.
    const bool immutable = client::layout_of(client.manifest()) == manifest::StoreLayout::Immutable;
    fmt::print("verify: {}, {}, {} checked{}, {}, {}{}{}{}\n", count_of(verifier.entry_count(), "entry", "entries"),
               count_of(verifier.shard_count(), "shard", "shards"), count_of(verifier.bytes_checked(), "byte", "bytes"),
               by_etag, count_of(problems.size(), "problem", "problems"), count_of(notes.size(), "note", "notes"), retries,
               immutable ? "; immutable layout" : "", release ? "; " + client::describe_release(*release) : "");
}

}  // namespace

CdnResult<bool> run_verify(const VerifyOptions& options) {
    PAK_TRY_ASSIGN(const client::TrustOptions trust, trust_options(options.trust));
    PAK_TRY_ASSIGN(auto source, client::open_source(options.source, {options.http, options.endpoint}));
    auto* directory = dynamic_cast<client::DirectorySource*>(source.get());
    const bool locked = directory != nullptr && directory_locked(options.source).value_or(false);
    if (locked && !options.json) {
        fmt::print("{}: note: a bake or prune holds this directory's lock, so what it serves may change while "
                   "verify reads it\n",
                   options.source);
    }
    auto* http = dynamic_cast<client::HttpSource*>(source.get());
    auto client = Client::open(std::move(source), trust);
    if (!client && directory != nullptr &&
        !std::filesystem::exists(std::filesystem::path(options.source) / client::MANIFEST_FILE) &&
        holds_a_stopped_first_bake(options.source)) {
        return refused(std::string(NO_RELEASE_YET));
    }
    if (!client) return std::unexpected(std::move(client.error()));
    PAK_TRY(remember_release(options.trust, client->release()));
    Verifier verifier(*client, directory, http, options.jobs, options.links);
    verifier.run();
    // A bucket that failed every read in a long run has nothing to report object by object.
    if (const auto* bucket = dynamic_cast<const client::S3Source*>(&client->source()); bucket && bucket->failing()) {
        return refused(fmt::format("{}: the server is failing: {}; verify stopped", bucket->location().display(),
                                   *bucket->failing()));
    }
    print_report(verifier, *client, options, locked, http != nullptr ? http->retried_requests() : 0);
    return verifier.findings().problem_count() == 0;
}

}  // namespace pak::cdn
