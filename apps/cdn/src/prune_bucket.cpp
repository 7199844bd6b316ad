#include "prune_bucket.hpp"

#include <chrono>
#include <fmt/format.h>

#include "client/client.hpp"
#include "client/s3_source.hpp"
#include "leftovers.hpp"
#include "client/store_layout.hpp"
#include "common/try.hpp"
#include "common/utc_stamp.hpp"
#include "report.hpp"

namespace pak::cdn {
namespace {

// What clients and CDN edges holding the previous manifest may still fetch
// for about this long.
constexpr std::int64_t DEFAULT_BUCKET_KEEP_SECONDS = 7 * 86400;
constexpr std::size_t LISTING_LIMIT = 20'000'000;
constexpr std::array<std::string_view, 2> RELEASE_FILES = {client::RELEASE_FILE, client::RELEASE_SIGNATURE_FILE};

struct Removal {
    std::string key;
    const char* reason;
};

// Only what a bake puts under shards/ and manifest/ is ever removed; other
// objects under the prefix are not the store's. Under shards/, whatever is
// not a link a bake names is reported as a shard object.
const char* reason_for(const std::string& key, const References& references) {
    if (references.files.contains(key) || references.links.contains(key)) return nullptr;
    const std::string shards = fmt::format("{}/", client::SHARDS_DIRECTORY);
    const std::string catalogs = fmt::format("{}/", client::CATALOG_DIRECTORY);
    if (key.starts_with(catalogs)) return UNREFERENCED_CATALOG_OBJECT;
    if (!key.starts_with(shards)) return nullptr;
    return client::classify_store_path(key) == client::StorePath::Link ? UNLISTED_LINK : UNREFERENCED_SHARD_OBJECT;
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
    PAK_TRY_ASSIGN(auto opened, client::S3Source::open(options.directory, std::move(settings)));
    client::S3Source& bucket = *opened;
    const std::string target = bucket.location().display();

    // The client owns the bucket's source from here on, so it lives as long as `bucket` is used.
    auto client = client::Client::open(std::move(opened));
    auto references = [&]() -> std::expected<References, client::ClientError> {
        if (!client) return std::unexpected(client.error());
        PAK_TRY_ASSIGN(const client::EntriesByNamespace entries, client->all_entries());
        return client->references(entries);
    }();
    if (!references) return std::unexpected(std::move(references.error()).within(fmt::format("nothing removed: {}", target)));
    for (const std::string_view name : RELEASE_FILES) references->files.insert(std::string(name));

    auto listing = bucket.list("", LISTING_LIMIT);
    if (!listing) return std::unexpected(std::move(listing.error()).within("nothing removed: "));
    const std::int64_t keep = options.keep_younger_than.value_or(DEFAULT_BUCKET_KEEP_SECONDS);
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::vector<Removal> removals;
    std::size_t kept_young = 0;
    for (const client::S3Object& object : *listing) {
        const char* reason = reason_for(object.key, *references);
        if (reason == nullptr) continue;
        // An object whose age cannot be read is kept, as a young one.
        const auto modified = parse_listed_stamp(object.last_modified);
        if (!modified || now - *modified < keep) {
            ++kept_young;
            continue;
        }
        removals.push_back({object.key, reason});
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
