#include "prune.hpp"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <set>
#include <unordered_set>

#include "client/client.hpp"
#include "client/directory_source.hpp"
#include "client/s3_settings.hpp"
#include "client/store_layout.hpp"
#include "common/file_io.hpp"
#include "common/quoted.hpp"
#include "common/try.hpp"
#include "leftovers.hpp"
#include "progress.hpp"
#include "prune_bucket.hpp"
#include "release_directories.hpp"
#include "report.hpp"

namespace pak::cdn {
namespace {

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

struct Removal {
    std::string path;
    const char* reason;
    bool directory = false;
};

std::vector<Removal> removals_of(const Leftovers& leftovers) {
    std::vector<Removal> removals;
    for (const auto& path : leftovers.shard_files) removals.push_back({path, UNREFERENCED_SHARD_FILE});
    for (const auto& path : leftovers.links) removals.push_back({path, UNLISTED_LINK});
    for (const auto& path : leftovers.temporary) removals.push_back({path, KILLED_RUN_FILE});
    for (const auto& path : leftovers.release_files) removals.push_back({path, UNNAMED_RELEASE_FILE});
    for (const auto& path : leftovers.directories) removals.push_back({path, EMPTIED_DIRECTORY, true});
    return removals;
}

// Removes in list order (each directory after its contents) and returns
// what was removed; failures become problems. A directory that still holds
// something whose removal failed is not tried: its own failure would say
// nothing new.
std::vector<Removal> remove_all(client::DirectorySource& directory, const std::vector<Removal>& removals,
                                Findings& findings) {
    Progress progress("prune");
    progress.start("removed", removals.size());
    std::vector<Removal> removed;
    std::unordered_set<std::string> still_full;
    for (const Removal& removal : removals) {
        progress.advance(1);
        if (removal.directory && still_full.contains(removal.path)) {
            still_full.insert(parent_of(removal.path));
            continue;
        }
        auto done = removal.directory ? directory.remove_directory(removal.path) : directory.remove_file(removal.path);
        if (done) {
            removed.push_back(removal);
        } else {
            findings.problem(removal.path, "cannot remove: " + done.error().message);
            still_full.insert(parent_of(removal.path));
        }
    }
    return removed;
}

// Keeps what changed less than `seconds` ago, and every directory that still
// holds something kept; a file whose time cannot be read is kept too.
std::size_t keep_young(client::DirectorySource& directory, std::int64_t seconds, std::vector<Removal>& removals) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::unordered_set<std::string> holding;  // directories with something kept inside
    std::vector<Removal> going;
    std::size_t kept = 0;
    for (Removal& removal : removals) {
        if (removal.directory) {
            if (holding.contains(removal.path)) continue;
        } else {
            const auto modified = directory.modified_time(removal.path);
            if (!modified || now - *modified < seconds) {
                ++kept;
                for (auto slash = removal.path.rfind('/'); slash != std::string::npos && slash > 0;
                     slash = removal.path.rfind('/', slash - 1)) {
                    holding.insert(removal.path.substr(0, slash));
                }
                continue;
            }
        }
        going.push_back(std::move(removal));
    }
    removals = std::move(going);
    return kept;
}

// The release directories a root younger than --keep-younger-than may name
// stay with all they reach (none but the current one without it): a client
// or a cache may hold such a root.
std::expected<void, client::ClientError> keep_recent_release_directories(client::Client& client,
                                                                        client::DirectorySource& directory,
                                                                        const PruneOptions& options,
                                                                        References& references) {
    PAK_TRY_ASSIGN(const std::vector<std::string> files, release_directory_files(directory));
    if (files.empty()) return {};
    const auto time_of = [&](const std::string& path) -> std::optional<std::int64_t> {
        auto modified = directory.modified_time(path);
        return modified ? std::optional(*modified) : std::nullopt;
    };
    const std::vector<ReleaseDirectory> directories = group_release_directories(files, time_of);
    const auto current = manifest::release_id_of_path(client.manifest().boot_pack.url);
    const std::set<std::string> kept = release_directories_to_keep(
        directories, current ? std::optional<std::string>(*current) : std::nullopt,
        time_of(std::string(client::MANIFEST_FILE)), options.keep_younger_than.value_or(0), client::seconds_now());
    return add_kept_release_directories(client, directories, kept, references);
}

void print_report(const std::vector<Removal>& removals, const Findings& findings, const PruneOptions& options) {
    const auto problems = findings.problems();
    const auto notes = findings.notes();
    if (options.json) {
        nlohmann::ordered_json document;
        document["directory"] = options.directory;
        document["dry_run"] = options.dry_run;
        auto listed = nlohmann::ordered_json::array();
        for (const Removal& removal : removals) listed.push_back({{"path", removal.path}, {"reason", removal.reason}});
        document[options.dry_run ? "would_remove" : "removed"] = std::move(listed);
        document["problems"] = to_json(problems);
        document["notes"] = to_json(notes);
        print_json(document);
        return;
    }
    for (const Removal& removal : removals) fmt::print("{}: {}\n", removal.path, removal.reason);
    print_findings(findings);
    std::size_t files = 0;
    for (const Removal& removal : removals) files += removal.directory ? 0 : 1;
    fmt::print("prune: {} {} and {}{}{}\n", options.dry_run ? "would remove" : "removed",
               count_of(files, "file or link", "files and links"),
               count_of(removals.size() - files, "directory", "directories"),
               problems.empty() ? "" : fmt::format(", {}", count_of(problems.size(), "problem", "problems")),
               notes.empty() ? "" : fmt::format(", {}", count_of(notes.size(), "note", "notes")));
}

// Everything a bake that stopped before its first release left: the walks
// list each directory after its contents.
std::expected<std::vector<Removal>, client::ClientError> first_bake_leftovers(client::DirectorySource& directory) {
    std::vector<Removal> removals;
    for (const std::string_view top : {client::SHARDS_DIRECTORY, client::CATALOG_DIRECTORY, TEMPORARY_DIRECTORY}) {
        PAK_TRY_ASSIGN(std::vector<client::TreeEntry> tree, directory.walk(top));
        for (auto& entry : tree) {
            const bool is_directory = entry.kind == client::TreeEntry::Kind::Directory;
            removals.push_back({std::move(entry.path), "left by a bake stopped before the first release", is_directory});
        }
    }
    return removals;
}

}  // namespace

CdnResult<bool> run_prune(const PruneOptions& options) {
    if (client::is_s3_url(options.directory)) return run_prune_bucket(options);
    if (client::is_url(options.directory)) return refused("prune works on a directory, not on a URL");
    // The lock a bake holds on its output directory, held until prune returns.
    const auto lock = lock_directory(options.directory);
    if (!lock) {
        if (lock.error().is_os(EWOULDBLOCK)) {
            return refused(fmt::format("output dir {} is in use by another bake or prune", quote_path(options.directory)));
        }
        return refused(fmt::format("cannot lock {}: {}", quote_path(options.directory), lock.error().display()));
    }
    PAK_TRY_ASSIGN(auto opened, client::DirectorySource::open(options.directory));
    client::DirectorySource& directory = *opened;

    auto client = client::Client::open(std::move(opened));
    auto refuse = [](client::ClientError error) { return std::unexpected(std::move(error).within("nothing removed: ")); };
    if (!client && !std::filesystem::exists(std::filesystem::path(options.directory) / client::MANIFEST_FILE) &&
        holds_a_stopped_first_bake(options.directory)) {
        if (!options.force) return refused(fmt::format("nothing removed: {}", NO_RELEASE_YET));
        auto removals = first_bake_leftovers(directory);
        if (!removals) return refuse(std::move(removals.error()));
        Findings failures;
        if (!options.dry_run) remove_all(directory, *removals, failures);
        print_report(*removals, failures, options);
        return failures.problem_count() == 0;
    }
    if (!client) return refuse(client.error());
    auto entries = client->all_entries();
    if (!entries) return refuse(entries.error());
    auto references = client->references(*entries);
    if (!references) return refuse(references.error());
    if (auto kept = keep_recent_release_directories(*client, directory, options, *references); !kept) {
        return refuse(std::move(kept.error()));
    }
    auto leftovers = find_leftovers(directory, *references);
    if (!leftovers) return refuse(std::move(leftovers.error()));

    std::vector<Removal> removals = removals_of(*leftovers);
    Findings findings;
    for (StrayEntry& stray : leftovers->strays) findings.note(std::move(stray.path), std::move(stray.message));
    if (options.keep_younger_than) keep_young(directory, *options.keep_younger_than, removals);
    if (!options.dry_run) removals = remove_all(directory, removals, findings);
    print_report(removals, findings, options);
    return findings.problem_count() == 0;
}

}  // namespace pak::cdn
