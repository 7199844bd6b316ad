#include "release/history.hpp"

#include "client/directory_source.hpp"
#include "client/history.hpp"
#include "common/try.hpp"

namespace pak::tools {
namespace {

manifest::HistoryEntry entry_of(const SwitchedRelease& switched) {
    manifest::HistoryEntry entry;
    entry.release = std::string(switched.release_id);
    entry.time = std::string(switched.time);
    entry.action = manifest::HistoryAction::Bake;
    entry.channel = std::string(switched.channel);
    if (switched.signed_release != nullptr && *switched.signed_release) {
        entry.sequence = (*switched.signed_release)->sequence;
    }
    if (switched.namespaces != nullptr) {
        for (const auto& [label, totals] : *switched.namespaces) {
            entry.entries += totals.entries;
            entry.bytes += totals.bytes;
        }
    }
    return entry;
}

// Whether the newest entry of the store's history already names `entry`'s
// release and sequence for its channel.
bool already_newest(const OutputDirectory& output, const manifest::HistoryEntry& entry) {
    auto source = client::DirectorySource::open(output.layout().root().string());
    if (!source) return false;
    auto history = client::read_history(**source);
    if (!history) return false;
    for (auto newest = history->rbegin(); newest != history->rend(); ++newest) {
        if (newest->channel != entry.channel) continue;
        return newest->release == entry.release && newest->sequence == entry.sequence;
    }
    return false;
}

}  // namespace

ToolResult<void> record_bake_history(const OutputDirectory& output, const SwitchedRelease& switched) {
    const manifest::HistoryEntry entry = entry_of(switched);
    if (already_newest(output, entry)) return {};
    const auto appended = [&]() -> IoResult {
        PAK_TRY_ASSIGN(const int root, output.root(false));
        PAK_TRY(client::append_history_entry(root, entry));
        return {};
    }();
    if (!appended) {
        return std::unexpected(ToolError::io("write history", output.layout().root() / manifest::HISTORY_DIRECTORY,
                                             appended.error()));
    }
    return {};
}

}  // namespace pak::tools
