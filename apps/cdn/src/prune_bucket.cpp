#include "prune_bucket.hpp"

#include <chrono>
#include <fmt/format.h>
#include <set>
#include <unordered_map>

#include "client/client.hpp"
#include "client/s3_source.hpp"
#include "leftovers.hpp"
#include "client/store_layout.hpp"
#include "common/try.hpp"
#include "release_directories.hpp"
#include "report.hpp"
#include "manifest/release_directory.hpp"

namespace pak::cdn {
namespace {

// What clients and CDN edges holding the previous manifest may still fetch
// for about this long.
constexpr std::int64_t DEFAULT_BUCKET_KEEP_SECONDS = 7 * 86400;
constexpr std::array<std::string_view, 2> RELEASE_FILES = {client::RELEASE_FILE, client::RELEASE_SIGNATURE_FILE};

struct Removal {
    std::string key;
    const char* reason;
};

// A key as a bake would name it: a safe relative path with no control character.
bool plain_key(std::string_view key) {
    return !client::has_control_character(key) && client::is_safe_relative_path(key);
}

// Only the shards, links and catalogs a bake names are ever removed, as on
// disk; any other object under the prefix (a README beside the shards, a key
// that climbs with "..") is not the store's and stays.
const char* reason_for(const std::string& key, const References& references) {
    if (references.files.contains(key) || references.links.contains(key) || !plain_key(key)) return nullptr;
    switch (client::classify_store_path(key)) {
        case client::StorePath::Catalog: return UNREFERENCED_CATALOG_OBJECT;
        case client::StorePath::ShardV1:
        case client::StorePath::ShardV2: return UNREFERENCED_SHARD_OBJECT;
        case client::StorePath::Link:
        case client::StorePath::StagedLink: return UNLISTED_LINK;
        case client::StorePath::ReleaseBootPack:
        case client::StorePath::ReleaseCatalog:
        case client::StorePath::SignedRelease:
        case client::StorePath::SignedReleaseSignature: return UNNAMED_RELEASE_OBJECT;
        default: return nullptr;
    }
}

// The release directories a root younger than `keep` seconds may name stay
// with all they reach, as on disk; times are the objects' LastModified.
std::expected<void, client::ClientError> keep_recent_release_directories(client::Client& client,
                                                                        const client::S3Listing& listing,
                                                                        std::int64_t keep, std::int64_t now,
                                                                        References& references) {
    std::unordered_map<std::string, std::optional<std::int64_t>> modified_of;
    std::vector<std::string> paths;
    std::optional<std::int64_t> root_time;
    for (std::size_t index = 0; index < listing.size(); ++index) {
        const client::S3ListedObject object = listing.at(index);
        if (object.key == client::MANIFEST_FILE) root_time = object.modified;
        if (!manifest::release_id_of_path(object.key)) continue;
        paths.emplace_back(object.key);
        modified_of.emplace(std::string(object.key), object.modified);
    }
    if (paths.empty()) return {};
    const auto time_of = [&](const std::string& key) { return modified_of[key]; };
    const std::vector<ReleaseDirectory> directories = group_release_directories(paths, time_of);
    const auto current = manifest::release_id_of_path(client.manifest().boot_pack.url);
    const std::set<std::string> kept = release_directories_to_keep(
        directories, current ? std::optional<std::string>(*current) : std::nullopt, root_time, keep, now);
    return add_kept_release_directories(client, directories, kept, references);
}

void print_report(const std::vector<Removal>& removals, std::size_t kept_young, const Findings& failures,
                  const PruneOptions& options, const std::string& target) {
    const auto problems = failures.problems();
    if (options.json) {
        nlohmann::ordered_json document;
        document["target"] = target;
        document["dry_run"] = options.dry_run;
        auto listed = nlohmann::ordered_json::array();
        for (const Removal& removal : removals) listed.push_back({{"path", removal.key}, {"reason", removal.reason}});
        document[options.dry_run ? "would_remove" : "removed"] = std::move(listed);
        document["kept_younger"] = kept_young;
        document["problems"] = to_json(problems);
        print_json(document);
        return;
    }
    for (const Removal& removal : removals) fmt::print("{}: {}\n", removal.key, removal.reason);
    print_findings(failures);
    fmt::print("prune: {} {}{}{}\n", options.dry_run ? "would remove" : "removed",
               count_of(removals.size(), "object", "objects"),
               kept_young == 0 ? "" : fmt::format(", kept {} younger", count_of(kept_young, "object", "objects")),
               problems.empty() ? "" : fmt::format(", {}", count_of(problems.size(), "problem", "problems")));
}

}  // namespace

CdnResult<bool> run_prune_bucket(const PruneOptions& options) {
    PAK_TRY_ASSIGN(client::S3Settings settings, client::resolve_s3_settings(options.endpoint, client::process_environment()));
    PAK_TRY_ASSIGN(auto opened, client::S3Source::open(options.directory, std::move(settings), client::S3Limits::of(options.limits)));
    client::S3Source& bucket = *opened;
    const std::string target = bucket.location().display();

    // The client owns the bucket's source from here on, so it lives as long as `bucket` is used.
    // It reads the bucket's release file, when there is one, and refuses a
    // manifest or catalog that disagrees with it: what the signed release
    // needs is never taken for unreferenced.
    auto client = client::Client::open(std::move(opened), client::TrustOptions{});
    auto references = [&]() -> std::expected<References, client::ClientError> {
        if (!client) return std::unexpected(client.error());
        PAK_TRY_ASSIGN(const client::EntriesByNamespace entries, client->all_entries());
        return client->references(entries);
    }();
    if (!references) return std::unexpected(std::move(references.error()).within(fmt::format("nothing removed: {}", target)));
    for (const std::string_view name : RELEASE_FILES) references->files.insert(std::string(name));

    auto listing = bucket.list("");
    if (!listing) return std::unexpected(std::move(listing.error()).within("nothing removed: "));
    const std::int64_t keep = options.keep_younger_than.value_or(DEFAULT_BUCKET_KEEP_SECONDS);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (auto kept = keep_recent_release_directories(*client, *listing, keep, now, *references); !kept) {
        return std::unexpected(std::move(kept.error()).within(fmt::format("nothing removed: {}", target)));
    }
    std::vector<Removal> removals;
    std::size_t kept_young = 0;
    for (std::size_t index = 0; index < listing->size(); ++index) {
        const client::S3ListedObject object = listing->at(index);
        const std::string key(object.key);
        const char* reason = reason_for(key, *references);
        if (reason == nullptr) continue;
        // An object whose age cannot be read is kept, as a young one.
        if (!object.modified || now - *object.modified < keep) {
            ++kept_young;
            continue;
        }
        removals.push_back({key, reason});
    }

    Findings failures;
    if (!options.dry_run && !removals.empty()) {
        std::vector<std::string> keys;
        keys.reserve(removals.size());
        for (const Removal& removal : removals) keys.push_back(removal.key);
        PAK_TRY_ASSIGN(const auto removed, bucket.remove(keys));
        for (const auto& [key, code] : removed) failures.problem(key, fmt::format("cannot remove: {}", code));
    }
    print_report(removals, kept_young, failures, options, target);
    return failures.problem_count() == 0;
}

}  // namespace pak::cdn
