#include "rollback_bucket.hpp"

#include <fmt/format.h>

#include "client/channel_root.hpp"
#include "client/history.hpp"
#include "client/release.hpp"
#include "client/release_writer.hpp"
#include "client/s3_source.hpp"
#include "client/store_layout.hpp"
#include "common/try.hpp"
#include "common/utc_stamp.hpp"
#include "manifest/history.hpp"
#include "manifest/release_directory.hpp"

namespace pak::cdn {
namespace {

using client::ClientError;

constexpr std::string_view IMMUTABLE_CACHE = "public, max-age=31536000, immutable";
constexpr std::string_view ROOT_CACHE = "public, max-age=60";
constexpr std::string_view JSON_TYPE = "application/json";
constexpr std::string_view SIGNATURE_TYPE = "text/plain";
constexpr std::size_t SHORTEST_RELEASE_PREFIX = 4;
constexpr std::size_t NAMED_MISSING_FILES = 5;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

client::S3Upload upload_of(std::string key, std::string_view text, std::string_view type, std::string_view cache) {
    client::Bytes body(text.begin(), text.end());
    std::string digest = client::to_hex(client::Sha256().digest(body));
    return client::S3Upload{std::move(key), std::move(body), std::string(type), std::string(cache), std::move(digest)};
}

// Sends `uploads` one after the other, stopping at the first failure.
CdnResult<void> send_in_order(client::S3Source& bucket, std::vector<client::S3Upload> uploads) {
    std::optional<ClientError> failure;
    bucket.upload_many(
        uploads.size(), 1, [&](std::size_t index) -> std::expected<client::S3Upload, ClientError> { return uploads[index]; },
        [&](std::size_t, std::uint64_t, client::S3WriteResult&& result) {
            if (!result && !failure) failure = std::move(result.error()).within("uploading ");
            return !failure;
        });
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// The release directory `wanted` names among the bucket's, and every key of it.
struct ListedRelease {
    std::string id;
    std::vector<std::string> files;
};

CdnResult<ListedRelease> find_listed_release(client::S3Source& bucket, std::string_view wanted) {
    if (wanted.size() < SHORTEST_RELEASE_PREFIX || wanted.size() > manifest::RELEASE_ID_LENGTH) {
        return refused(fmt::format("{} is not a release id or a prefix of one of at least {} digits", std::string(wanted),
                                   SHORTEST_RELEASE_PREFIX));
    }
    PAK_TRY_ASSIGN(const client::S3Listing listing,
                   bucket.list(fmt::format("{}/{}", manifest::RELEASES_DIRECTORY, wanted)));
    std::set<std::string> ids;
    ListedRelease found;
    for (std::size_t index = 0; index < listing.size(); ++index) {
        const std::string key(listing.at(index).key);
        const auto id = manifest::release_id_of_path(key);
        if (!id || !id->starts_with(wanted)) continue;
        ids.insert(std::string(*id));
        found.files.push_back(key);
    }
    if (ids.empty()) {
        return refused(fmt::format("no release directory releases/{}{} in the bucket: it was pruned or never published",
                                   std::string(wanted), wanted.size() < manifest::RELEASE_ID_LENGTH ? "..." : ""));
    }
    if (ids.size() > 1) {
        return refused(fmt::format("{} names {} release directories ({}, ...): give more digits", std::string(wanted),
                                   ids.size(), *ids.begin()));
    }
    found.id = *ids.begin();
    return found;
}

// Above every sequence the bucket's history and the roots it serves name.
CdnResult<std::uint64_t> next_bucket_sequence(client::S3Source& bucket, const signing::SecretKey& key,
                                              const std::vector<manifest::HistoryEntry>& history,
                                              std::initializer_list<std::string_view> channels) {
    std::uint64_t highest = 0;
    for (const manifest::HistoryEntry& entry : history) highest = std::max(highest, entry.sequence.value_or(0));
    highest = std::max(highest, client::verified_root_sequence(bucket, key, manifest::channel_root_path("")));
    for (const std::string_view channel : channels) {
        highest = std::max(highest, client::verified_root_sequence(bucket, key, manifest::channel_root_path(channel)));
    }
    if (highest >= manifest::MAX_RELEASE_SEQUENCE) return refused("the bucket has signed the highest sequence a client accepts");
    return highest + 1;
}

CdnResult<void> refuse_missing(client::S3Source& bucket, std::string_view root_text, std::string_view id,
                               client::ReleaseNeeds& needs) {
    PAK_TRY_ASSIGN(needs, client::release_needs(bucket, root_text));
    if (needs.missing.empty()) return {};
    std::string named;
    for (std::size_t index = 0; index < needs.missing.size() && index < NAMED_MISSING_FILES; ++index) {
        named += (index == 0 ? "" : ", ") + needs.missing[index];
    }
    if (needs.missing.size() > NAMED_MISSING_FILES) {
        named += fmt::format(" and {} more", needs.missing.size() - NAMED_MISSING_FILES);
    }
    return refused(fmt::format("release {} cannot be served again: {} of its objects are gone (pruned): {}", id,
                               needs.missing.size(), named));
}

// What a switch of a channel's root in a bucket points it at.
struct BucketSwitch {
    manifest::HistoryAction action = manifest::HistoryAction::Rollback;
    std::string channel;      // the root switched
    std::string other;        // the channel the release comes from, when another (promote)
    std::string root_text;    // without "release" member
    std::string id;           // the release it names
    std::string what;         // after the release in the report
    std::string dry_run_what; // after the release in the dry run's report
};

// Checks every object the root names is in the bucket, then sends, in this
// order, the new release file and its signature (with a key), the root, and
// the history entry.
CdnResult<bool> switch_bucket_root(client::S3Source& bucket, const RepointOptions& options,
                                   const std::optional<signing::SecretKey>& key, std::int64_t signed_at,
                                   const BucketSwitch& change) {
    const std::string_view command = manifest::history_action_name(change.action);
    const std::string root_path = manifest::channel_root_path(change.channel);
    client::ReleaseNeeds needs;
    PAK_TRY(refuse_missing(bucket, change.root_text, change.id, needs));
    const std::string_view name = client::channel_display_name(change.channel);
    if (options.dry_run) {
        fmt::print("{}: would point channel {} ({}) at release {}{}; nothing changed (dry run)\n", command, name,
                   root_path, change.id, change.dry_run_what);
        return true;
    }
    PAK_TRY_ASSIGN(const std::vector<manifest::HistoryEntry> history, client::read_history(bucket));
    std::vector<client::S3Upload> uploads;
    std::string text = change.root_text;
    std::optional<manifest::Release> signed_release;
    if (key) {
        PAK_TRY_ASSIGN(const std::uint64_t sequence,
                       next_bucket_sequence(bucket, *key, history, {change.channel, change.other}));
        PAK_TRY_ASSIGN(client::SignedImmutableRelease signed_files,
                       client::sign_immutable_release(bucket, bytes_of(change.root_text), *key,
                                                      {signed_at, options.expires_in_days}, sequence, change.channel));
        uploads.push_back(upload_of(signed_files.pointer.url, signed_files.text, JSON_TYPE, IMMUTABLE_CACHE));
        uploads.push_back(upload_of(manifest::signature_path(signed_files.pointer.url), signed_files.signature,
                                    SIGNATURE_TYPE, IMMUTABLE_CACHE));
        auto named = manifest::with_release_pointer(bytes_of(change.root_text), signed_files.pointer);
        if (!named) return refused(named.error());
        text = std::move(*named);
        signed_release = std::move(signed_files.release);
    }
    // The root last: until it goes up, nothing names the new release file.
    uploads.push_back(upload_of(root_path, text, JSON_TYPE, ROOT_CACHE));
    if (auto sent = send_in_order(bucket, std::move(uploads)); !sent) {
        return std::unexpected(std::move(sent.error()).within("nothing switched, or only immutable objects sent: "));
    }
    fmt::print("{}: channel {} ({}) serves release {}{}; {}\n", command, name, root_path, change.id, change.what,
               signed_release ? fmt::format("release {} signed by key {}, expires {}", signed_release->sequence,
                                            signing::key_id_text(key->key_id()), signed_release->expires)
                              : std::string("unsigned"));
    manifest::HistoryEntry entry;
    entry.counter = history.empty() ? 1 : history.back().counter + 1;
    entry.channel = change.channel;
    entry.release = change.id;
    if (signed_release) entry.sequence = signed_release->sequence;
    entry.time = pak::utc_stamp(signed_at);
    entry.entries = needs.entries;
    entry.bytes = needs.bytes;
    entry.action = change.action;
    const std::string entry_text = manifest::history_entry_to_json(entry);
    PAK_TRY(send_in_order(bucket, {upload_of(manifest::history_entry_path(entry.counter), entry_text, JSON_TYPE,
                                             IMMUTABLE_CACHE)}));
    return true;
}

// The bucket `source` names; refused for anything else.
CdnResult<std::unique_ptr<client::Source>> open_bucket(const std::string& source, const std::string& endpoint,
                                                       std::string_view command) {
    PAK_TRY_ASSIGN(auto opened, client::open_source(source, {{}, endpoint}));
    if (dynamic_cast<client::S3Source*>(opened.get()) == nullptr) {
        return refused(fmt::format("{} works on a directory or an s3:// bucket", command));
    }
    return opened;
}

CdnResult<void> refuse_without_key(const std::optional<client::ChannelRoot>& root, const std::optional<signing::SecretKey>& key,
                                   const std::string& store, std::string_view command) {
    if (!root || !root->document.release || key) return {};
    return refused(fmt::format("{} is a signed store: {} needs its secret key (--sign-key KEY), so that "
                               "clients accept the new root",
                               store, command));
}

}  // namespace

CdnResult<bool> run_bucket_rollback(const RollbackOptions& options, const std::optional<signing::SecretKey>& key,
                                    std::int64_t signed_at) {
    PAK_TRY_ASSIGN(const auto opened, open_bucket(options.store.directory, options.endpoint, "rollback"));
    auto& bucket = static_cast<client::S3Source&>(*opened);
    const std::string& channel = options.channel;
    PAK_TRY_ASSIGN(const std::optional<client::ChannelRoot> current, client::read_channel_root(bucket, channel));
    if (!current) {
        return refused(fmt::format("channel {} has no root ({}) to roll back", client::channel_display_name(channel),
                                   manifest::channel_root_path(channel)));
    }
    PAK_TRY(refuse_without_key(current, key, options.store.directory, "rollback"));
    PAK_TRY_ASSIGN(const ListedRelease listed, find_listed_release(bucket, options.release));
    BucketSwitch change;
    change.action = manifest::HistoryAction::Rollback;
    change.channel = channel;
    PAK_TRY_ASSIGN(change.root_text, client::root_of_release(bucket, listed.id, {*current}, listed.files));
    change.id = listed.id;
    change.what = fmt::format(" again, in place of {}", current->release_id);
    change.dry_run_what = " again";
    return switch_bucket_root(bucket, options.store, key, signed_at, change);
}

CdnResult<bool> run_bucket_promote(const PromoteOptions& options, const std::optional<signing::SecretKey>& key,
                                   std::int64_t signed_at) {
    PAK_TRY_ASSIGN(const auto opened, open_bucket(options.store.directory, options.endpoint, "promote"));
    auto& bucket = static_cast<client::S3Source&>(*opened);
    PAK_TRY_ASSIGN(const std::optional<client::ChannelRoot> from, client::read_channel_root(bucket, options.from));
    if (!from) {
        return refused(fmt::format("channel {} has no root ({}) to promote", client::channel_display_name(options.from),
                                   manifest::channel_root_path(options.from)));
    }
    PAK_TRY_ASSIGN(const std::optional<client::ChannelRoot> to, client::read_channel_root(bucket, options.to));
    PAK_TRY(refuse_without_key(from, key, options.store.directory, "promote"));
    PAK_TRY(refuse_without_key(to, key, options.store.directory, "promote"));
    auto root_text = manifest::with_release_pointer(from->text, std::nullopt);
    if (!root_text) return refused(fmt::format("{}: {}", manifest::channel_root_path(options.from), root_text.error()));
    BucketSwitch change;
    change.action = manifest::HistoryAction::Promote;
    change.channel = options.to;
    change.other = options.from;
    change.root_text = std::move(*root_text);
    change.id = from->release_id;
    change.what = fmt::format(" of channel {}{}", client::channel_display_name(options.from),
                              to ? fmt::format(", in place of {}", to->release_id) : std::string());
    change.dry_run_what = change.what;
    return switch_bucket_root(bucket, options.store, key, signed_at, change);
}

}  // namespace pak::cdn
