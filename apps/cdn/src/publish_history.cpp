#include "publish_history.hpp"

#include <algorithm>
#include <cstdlib>
#include <fmt/format.h>
#include <optional>

#include "client/directory_source.hpp"
#include "client/history.hpp"
#include "client/store_layout.hpp"
#include "common/hex.hpp"
#include "common/try.hpp"
#include "common/utc_stamp.hpp"
#include "release_history.hpp"

namespace pak::cdn {
namespace {

using client::ClientError;
using manifest::HistoryEntry;

constexpr std::string_view JSON_TYPE = "application/json";

// Whether two entries record the same switch, whatever their counters.
bool same_switch(const HistoryEntry& first, HistoryEntry second) {
    second.counter = first.counter;
    return first == second;
}

std::expected<void, ClientError> send_entries(client::S3Source& bucket, const std::vector<HistoryEntry>& entries,
                                              std::string_view cache) {
    std::optional<ClientError> failure;
    bucket.upload_many(
        entries.size(), 1,
        [&](std::size_t index) -> std::expected<client::S3Upload, ClientError> {
            const std::string text = manifest::history_entry_to_json(entries[index]);
            client::Bytes body(text.begin(), text.end());
            const std::string digest = client::to_hex(client::Sha256().digest(body));
            return client::S3Upload{manifest::history_entry_path(entries[index].counter), std::move(body),
                                    std::string(JSON_TYPE), std::string(cache), digest};
        },
        [&](std::size_t, std::uint64_t, client::S3WriteResult&& result) {
            if (!result && !failure) failure = std::move(result.error()).within("uploading ");
            return !failure;
        });
    if (failure) return std::unexpected(std::move(*failure));
    return {};
}

// The entry for publishing `release` from a directory whose history is `local`.
std::expected<HistoryEntry, ClientError> publish_entry(client::Source& directory, const std::string& channel,
                                                       const std::string& release,
                                                       const std::set<std::string>& namespaces,
                                                       const std::vector<HistoryEntry>& local) {
    HistoryEntry entry;
    entry.channel = channel;
    entry.release = release;
    entry.action = manifest::HistoryAction::Publish;
    PAK_TRY_ASSIGN(const ReleaseContents contents, read_release_contents(directory, release, namespaces));
    entry.entries = contents.entries.size();
    for (const auto& [key, catalog_entry] : contents.entries) entry.bytes += catalog_entry.size;
    for (auto newest = local.rbegin(); newest != local.rend(); ++newest) {
        if (newest->channel == channel && newest->release == release) {
            entry.sequence = newest->sequence;
            break;
        }
    }
    auto seconds = manifest::signing_time(std::getenv("SOURCE_DATE_EPOCH"));
    if (!seconds) return std::unexpected(ClientError::of(ClientError::Kind::Setting, std::move(seconds.error())));
    entry.time = utc_stamp(*seconds);
    return entry;
}

// Whether the bucket's root names `release` already and its history says
// a switch in the bucket made it so: publishing it again switches nothing.
// A bake copied from the directory is no such switch (a publish stopped
// after its root went up): its publish entry is still to come.
bool already_served(client::S3Source& bucket, const std::vector<HistoryEntry>& remote, const std::string& channel,
                    const std::string& release) {
    const auto newest = std::find_if(remote.rbegin(), remote.rend(),
                                     [&channel](const HistoryEntry& entry) { return entry.channel == channel; });
    if (newest == remote.rend() || newest->release != release || newest->action == manifest::HistoryAction::Bake) {
        return false;
    }
    const auto roots = read_roots(bucket, {channel});
    if (!roots) return false;
    const auto current = roots->current.find(channel);
    return current != roots->current.end() && current->second == release;
}

}  // namespace

std::expected<HistoryPublisher, ClientError> HistoryPublisher::prepare(const std::string& directory,
                                                                      client::S3Source& bucket,
                                                                      const std::string& channel) {
    HistoryPublisher publisher;
    PAK_TRY_ASSIGN(auto source, client::DirectorySource::open(directory));
    PAK_TRY_ASSIGN(const StoreRoots roots, read_roots(*source, {channel}));
    const auto current = roots.current.find(channel);
    if (current == roots.current.end() || !current->second) return publisher;
    PAK_TRY_ASSIGN(const std::vector<HistoryEntry> local, client::read_history(*source));
    PAK_TRY_ASSIGN(const std::vector<HistoryEntry> remote, client::read_history(bucket));
    std::uint64_t counter = remote.empty() ? 0 : remote.back().counter;
    std::vector<HistoryEntry> known = remote;
    for (const HistoryEntry& entry : local) {
        if (std::any_of(known.begin(), known.end(), [&](const HistoryEntry& there) { return same_switch(there, entry); })) continue;
        HistoryEntry copy = entry;
        copy.counter = ++counter;
        known.push_back(copy);
        publisher.copied_.push_back(std::move(copy));
    }
    if (already_served(bucket, remote, channel, *current->second)) return publisher;
    PAK_TRY_ASSIGN(HistoryEntry publish, publish_entry(*source, channel, *current->second, roots.namespaces, local));
    publish.counter = counter + 1;
    if (publish.counter > manifest::HISTORY_ENTRY_COUNT_LIMIT) {
        return std::unexpected(ClientError::of(ClientError::Kind::Refused, "the bucket's history is full"));
    }
    publisher.publish_ = std::move(publish);
    return publisher;
}

std::expected<void, ClientError> HistoryPublisher::send_copied(client::S3Source& bucket, std::string_view cache) const {
    return send_entries(bucket, copied_, cache);
}

std::expected<void, ClientError> HistoryPublisher::send_publish_entry(client::S3Source& bucket, std::string_view cache) const {
    if (!publish_) return {};
    return send_entries(bucket, {*publish_}, cache);
}

}  // namespace pak::cdn
