#include "releases.hpp"

#include <fmt/format.h>
#include <map>

#include "client/history.hpp"
#include "common/try.hpp"
#include "manifest/layout.hpp"
#include "release_history.hpp"

namespace pak::cdn {
namespace {

using manifest::HistoryEntry;

// One line of the listing.
struct ListedRelease {
    const HistoryEntry* entry = nullptr;
    bool current = false;
    bool pruned = false;
    std::optional<std::uint64_t> previous;  // the counter of the one before it in its channel
    std::optional<ReleaseChanges> changes;  // none when either release is pruned
};

// Walks each channel's entries oldest first, with the previous release's
// contents at hand, so that no more than two releases are held at once.
std::expected<std::vector<ListedRelease>, client::ClientError> list_releases(
    client::Source& source, const std::vector<HistoryEntry>& history, const StoreRoots& roots,
    const std::optional<std::string>& only_channel) {
    std::vector<ListedRelease> listed(history.size());
    std::map<std::string, std::size_t> newest_of_channel;
    for (std::size_t index = 0; index < history.size(); ++index) newest_of_channel[history[index].channel] = index;
    for (const std::string& channel : channels_of(history)) {
        if (only_channel && channel != *only_channel) continue;
        std::optional<std::size_t> previous;
        ReleaseContents previous_contents;
        for (std::size_t index = 0; index < history.size(); ++index) {
            const HistoryEntry& entry = history[index];
            if (entry.channel != channel) continue;
            PAK_TRY_ASSIGN(ReleaseContents contents, read_release_contents(source, entry.release, roots.namespaces));
            ListedRelease& line = listed[index];
            line.entry = &entry;
            line.pruned = !contents.present;
            const auto current = roots.current.find(channel);
            line.current = newest_of_channel[channel] == index && current != roots.current.end() &&
                           current->second == entry.release;
            if (previous) line.previous = history[*previous].counter;
            if (contents.present && (!previous || previous_contents.present)) {
                line.changes = changes_between(previous_contents, contents);
            }
            previous = index;
            previous_contents = std::move(contents);
        }
    }
    std::erase_if(listed, [](const ListedRelease& line) { return line.entry == nullptr; });
    std::reverse(listed.begin(), listed.end());
    return listed;
}

std::string describe(const ListedRelease& line) {
    const HistoryEntry& entry = *line.entry;
    std::string text = fmt::format("#{} {} {} {} {}", entry.counter, entry.time, manifest::channel_display_name(entry.channel),
                                   entry.release, manifest::history_action_name(entry.action));
    if (entry.sequence) text += fmt::format(" sequence {}", *entry.sequence);
    text += fmt::format(": {} entries, {} bytes", entry.entries, entry.bytes);
    if (line.pruned) {
        text += "; pruned";
    } else if (line.changes) {
        const ReleaseChanges& changes = *line.changes;
        text += fmt::format("; {} added, {} removed, {} changed{}, {} bytes to fetch", changes.added, changes.removed,
                            changes.changed, line.previous ? fmt::format(" since #{}", *line.previous) : "",
                            changes.fetch_bytes);
    }
    if (line.current) text += " (current)";
    return text;
}

nlohmann::ordered_json to_json(const ListedRelease& line) {
    const HistoryEntry& entry = *line.entry;
    nlohmann::ordered_json item;
    item["counter"] = entry.counter;
    item["channel"] = entry.channel;
    item["release"] = entry.release;
    item["action"] = manifest::history_action_name(entry.action);
    item["sequence"] = entry.sequence ? nlohmann::ordered_json(*entry.sequence) : nlohmann::ordered_json(nullptr);
    item["time"] = entry.time;
    item["entries"] = entry.entries;
    item["bytes"] = entry.bytes;
    item["current"] = line.current;
    item["pruned"] = line.pruned;
    item["previous"] = line.previous ? nlohmann::ordered_json(*line.previous) : nlohmann::ordered_json(nullptr);
    if (line.changes) {
        item["changes"] = {{"added", line.changes->added},
                           {"removed", line.changes->removed},
                           {"changed", line.changes->changed},
                           {"fetch_bytes", line.changes->fetch_bytes}};
    } else {
        item["changes"] = nullptr;
    }
    return item;
}

}  // namespace

CdnResult<bool> run_releases(const ReleasesOptions& options) {
    PAK_TRY_ASSIGN(auto source, client::open_source(options.source, {options.http, options.endpoint}));
    PAK_TRY_ASSIGN(const std::vector<HistoryEntry> history, client::read_history(*source));
    std::set<std::string> channels = channels_of(history);
    if (options.channel) channels.insert(*options.channel);
    PAK_TRY_ASSIGN(const StoreRoots roots, read_roots(*source, channels));
    PAK_TRY_ASSIGN(const std::vector<ListedRelease> listed, list_releases(*source, history, roots, options.channel));
    if (options.json) {
        nlohmann::ordered_json document;
        document["source"] = options.source;
        auto releases = nlohmann::ordered_json::array();
        for (const ListedRelease& line : listed) releases.push_back(to_json(line));
        document["releases"] = std::move(releases);
        print_json(document);
        return true;
    }
    for (const ListedRelease& line : listed) fmt::print("{}\n", describe(line));
    fmt::print("releases: {} in the history\n", listed.size());
    return true;
}

}  // namespace pak::cdn
