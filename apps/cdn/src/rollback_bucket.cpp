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
                                              std::string_view channel) {
    std::uint64_t highest = 0;
    for (const manifest::HistoryEntry& entry : history) highest = std::max(highest, entry.sequence.value_or(0));
    for (const std::string& root : {manifest::channel_root_path(""), manifest::channel_root_path(channel)}) {
        highest = std::max(highest, client::verified_root_sequence(bucket, key, root));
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

}  // namespace

CdnResult<bool> run_bucket_rollback(const RollbackOptions& options, const std::optional<signing::SecretKey>& key,
                                    std::int64_t signed_at) {
    PAK_TRY_ASSIGN(auto opened, client::open_source(options.store.directory, {{}, options.endpoint}));
    auto* bucket = dynamic_cast<client::S3Source*>(opened.get());
    if (bucket == nullptr) return refused("rollback works on a directory or an s3:// bucket");
    const std::string channel = options.channel;
    const std::string root_path = manifest::channel_root_path(channel);
    PAK_TRY_ASSIGN(const std::optional<client::ChannelRoot> current, client::read_channel_root(*bucket, channel));
    if (!current) {
        return refused(fmt::format("channel {} has no root ({}) to roll back", client::channel_display_name(channel), root_path));
    }
    if (current->document.release && !key) {
        return refused(fmt::format("{} is a signed store: rollback needs its secret key (--sign-key KEY), so that "
                                   "clients accept the new root",
                                   options.store.directory));
    }
    PAK_TRY_ASSIGN(const ListedRelease listed, find_listed_release(*bucket, options.release));
    PAK_TRY_ASSIGN(const std::string root_text,
                   client::root_of_release(*bucket, listed.id, {*current}, listed.files));
    client::ReleaseNeeds needs;
    PAK_TRY(refuse_missing(*bucket, root_text, listed.id, needs));
    const std::string_view name = client::channel_display_name(channel);
    if (options.store.dry_run) {
        fmt::print("rollback: would point channel {} ({}) at release {} again; nothing changed (dry run)\n", name,
                   root_path, listed.id);
        return true;
    }
    PAK_TRY_ASSIGN(const std::vector<manifest::HistoryEntry> history, client::read_history(*bucket));
    std::vector<client::S3Upload> uploads;
    std::string text = root_text;
    std::optional<manifest::Release> signed_release;
    if (key) {
        PAK_TRY_ASSIGN(const std::uint64_t sequence, next_bucket_sequence(*bucket, *key, history, channel));
        PAK_TRY_ASSIGN(client::SignedImmutableRelease signed_files,
                       client::sign_immutable_release(*bucket, bytes_of(root_text), *key,
                                                      {signed_at, options.store.expires_in_days}, sequence, channel));
        uploads.push_back(upload_of(signed_files.pointer.url, signed_files.text, JSON_TYPE, IMMUTABLE_CACHE));
        uploads.push_back(upload_of(manifest::signature_path(signed_files.pointer.url), signed_files.signature,
                                    SIGNATURE_TYPE, IMMUTABLE_CACHE));
        auto named = manifest::with_release_pointer(bytes_of(root_text), signed_files.pointer);
        if (!named) return refused(named.error());
        text = std::move(*named);
        signed_release = std::move(signed_files.release);
    }
    // The root last: until it goes up, nothing names the new release file.
    uploads.push_back(upload_of(root_path, text, JSON_TYPE, ROOT_CACHE));
    if (auto sent = send_in_order(*bucket, std::move(uploads)); !sent) {
        return std::unexpected(std::move(sent.error()).within("nothing switched, or only immutable objects sent: "));
    }
    fmt::print("rollback: channel {} ({}) serves release {} again, in place of {}; {}\n", name, root_path, listed.id,
               current->release_id,
               signed_release ? fmt::format("release {} signed by key {}, expires {}", signed_release->sequence,
                                            signing::key_id_text(key->key_id()), signed_release->expires)
                              : std::string("unsigned"));
    manifest::HistoryEntry entry;
    entry.counter = history.empty() ? 1 : history.back().counter + 1;
    entry.channel = channel;
    entry.release = listed.id;
    if (signed_release) entry.sequence = signed_release->sequence;
    entry.time = pak::utc_stamp(signed_at);
    entry.entries = needs.entries;
    entry.bytes = needs.bytes;
    entry.action = manifest::HistoryAction::Rollback;
    const std::string entry_text = manifest::history_entry_to_json(entry);
    PAK_TRY(send_in_order(*bucket, {upload_of(manifest::history_entry_path(entry.counter), entry_text, JSON_TYPE,
                                              IMMUTABLE_CACHE)}));
    return true;
}

}  // namespace pak::cdn
