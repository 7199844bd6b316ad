#include "release_history.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/history.hpp"
#include "client/store_layout.hpp"
#include "common/try.hpp"
#include "manifest/layout.hpp"
#include "manifest/release_directory.hpp"
#include "manifest/strict_json.hpp"

namespace pak::cdn {
namespace {

using client::ClientError;

// A root is a few kilobytes; this bounds what a server can make us hold.
constexpr std::uint64_t ROOT_SIZE_LIMIT = std::uint64_t{16} << 20;
// The most namespaces taken from a root.
constexpr std::size_t NAMESPACE_LIMIT = 4096;

std::unexpected<ClientError> format_error(const std::string& path, std::string message) {
    return std::unexpected(ClientError::at(ClientError::Kind::Format, path, std::move(message)));
}

// The release a root names and the namespaces it lists.
std::expected<std::optional<std::string>, ClientError> read_root(const std::string& path, const client::Bytes& bytes,
                                                                 std::set<std::string>& namespaces) {
    auto json = manifest::parse_json_strictly(bytes);
    if (!json) return format_error(path, std::move(json.error()));
    if (!json->is_object()) return format_error(path, "not a JSON object");
    const auto listed = json->find("namespaces");
    if (listed != json->end() && listed->is_array()) {
        if (listed->size() > NAMESPACE_LIMIT) return format_error(path, "namespaces: too many");
        for (const auto& label : *listed) {
            if (label.is_string()) namespaces.insert(label.get<std::string>());
        }
    }
    const auto boot = json->find("boot_pack");
    if (boot == json->end() || !boot->is_object()) return std::nullopt;
    const auto url = boot->find("url");
    if (url == boot->end() || !url->is_string()) return std::nullopt;
    const auto id = manifest::release_id_of_path(url->get_ref<const std::string&>());
    if (!id) return std::nullopt;
    return std::string(*id);
}

}  // namespace

ReleaseChanges changes_between(const ReleaseContents& previous, const ReleaseContents& next) {
    ReleaseChanges changes;
    std::set<manifest::Digest16> held;
    for (const auto& [key, entry] : previous.entries) {
        held.insert(entry.digest);
        const auto found = next.entries.find(key);
        if (found == next.entries.end()) {
            ++changes.removed;
        } else if (found->second.digest != entry.digest || found->second.size != entry.size) {
            ++changes.changed;
        }
    }
    for (const auto& [key, entry] : next.entries) {
        if (!previous.entries.contains(key)) ++changes.added;
        if (held.insert(entry.digest).second) changes.fetch_bytes += entry.size;
    }
    return changes;
}

std::set<std::string> channels_of(const std::vector<manifest::HistoryEntry>& history) {
    std::set<std::string> channels = {""};
    for (const manifest::HistoryEntry& entry : history) channels.insert(entry.channel);
    return channels;
}

std::expected<StoreRoots, ClientError> read_roots(client::Source& source, const std::set<std::string>& channels) {
    StoreRoots roots;
    for (const std::string& channel : channels) {
        const std::string path = manifest::channel_root_path(channel);
        auto bytes = source.fetch(path, ROOT_SIZE_LIMIT);
        if (!bytes && bytes.error().kind == client::FetchError::Kind::Missing) continue;
        if (!bytes) return std::unexpected(ClientError::fetch(path, bytes.error()));
        PAK_TRY_ASSIGN(roots.current[channel], read_root(path, *bytes, roots.namespaces));
    }
    return roots;
}

std::expected<ReleaseContents, ClientError> read_release_contents(client::Source& source, const std::string& id,
                                                                  const std::set<std::string>& namespaces) {
    ReleaseContents contents;
    // One byte is enough to tell a boot pack that is there from one that is not.
    const std::string boot = manifest::release_boot_pack_path(id);
    auto probe = source.fetch(boot, 1);
    if (!probe && probe.error().kind == client::FetchError::Kind::Missing) return contents;
    if (!probe && probe.error().kind != client::FetchError::Kind::TooLarge) {
        return std::unexpected(ClientError::fetch(boot, probe.error()));
    }
    contents.present = true;
    for (const std::string& label : namespaces) {
        const std::string path = manifest::release_catalog_path(id, label);
        if (!client::is_safe_relative_path(path)) continue;
        auto bytes = source.fetch(path, client::CATALOG_SIZE_LIMIT);
        if (!bytes && bytes.error().kind == client::FetchError::Kind::Missing) continue;
        if (!bytes) return std::unexpected(ClientError::fetch(path, bytes.error()));
        auto entries = client::read_catalog(*bytes);
        if (!entries) return format_error(path, entries.error());
        for (const manifest::CatalogEntry& entry : *entries) contents.entries[{label, entry.file_id}] = entry;
    }
    return contents;
}

std::set<std::string> releases_to_keep(const std::vector<manifest::HistoryEntry>& history,
                                       const CurrentReleases& current, std::uint32_t keep) {
    std::set<std::string> kept;
    std::map<std::string, std::set<std::string>> kept_by_channel;
    for (auto entry = history.rbegin(); entry != history.rend(); ++entry) {
        std::set<std::string>& channel = kept_by_channel[entry->channel];
        if (channel.size() < keep) channel.insert(entry->release);
    }
    for (const auto& [channel, releases] : kept_by_channel) kept.insert(releases.begin(), releases.end());
    for (const auto& [channel, release] : current) {
        if (release) kept.insert(*release);
    }
    return kept;
}

std::expected<HistoryRetention, ClientError> releases_kept_by_history(client::Source& source, std::uint32_t keep) {
    PAK_TRY_ASSIGN(const std::vector<manifest::HistoryEntry> history, client::read_history(source));
    PAK_TRY_ASSIGN(const StoreRoots roots, read_roots(source, channels_of(history)));
    HistoryRetention retention;
    retention.kept = releases_to_keep(history, roots.current, keep);
    for (const manifest::HistoryEntry& entry : history) retention.named.insert(entry.release);
    return retention;
}

const char* release_removal_reason(std::string_view path, const HistoryRetention& retention, const char* unnamed,
                                   const char* older) {
    const auto id = manifest::release_id_of_path(path);
    return id && retention.named.contains(std::string(*id)) ? older : unnamed;
}

}  // namespace pak::cdn
