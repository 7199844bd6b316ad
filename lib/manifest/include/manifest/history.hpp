#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pak::manifest {

// history/<counter>.json: one file per root a store switched to, never
// rewritten, so that the list of releases a store served survives every
// later bake, rollback and prune. The counter is the highest already there
// plus one.
inline constexpr std::string_view HISTORY_DIRECTORY = "history";
inline constexpr std::size_t HISTORY_COUNTER_DIGITS = 20;
inline constexpr std::string_view HISTORY_SUFFIX = ".json";
// An entry is a few hundred bytes; a larger one is not an entry.
inline constexpr std::uint64_t HISTORY_ENTRY_SIZE_LIMIT = 4096;
// The most entries a reader takes in: far beyond a store's lifetime of
// releases, and what bounds a walk by counter over plain HTTP.
inline constexpr std::uint64_t HISTORY_ENTRY_COUNT_LIMIT = 100000;

// What made the root switch.
enum class HistoryAction { Bake, Publish, Rollback, Promote };
std::string_view history_action_name(HistoryAction action);
std::optional<HistoryAction> parse_history_action(std::string_view name);

// One switch of a channel's root to a release.
struct HistoryEntry {
    std::uint64_t counter = 1;
    std::string channel;  // "" for the default channel (manifest.json)
    std::string release;  // the release directory's id
    std::optional<std::uint64_t> sequence;  // of the signed release; none when unsigned
    std::string time;  // "YYYY-MM-DDTHH:MM:SSZ", when the root switched
    std::uint64_t entries = 0;  // catalog entries of the release
    std::uint64_t bytes = 0;    // of the files those entries name
    HistoryAction action = HistoryAction::Bake;

    friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;
};

// The file's text: two-space indented JSON, keys in a fixed order, a final
// line break.
std::string history_entry_to_json(const HistoryEntry& entry);

// Parses and checks an entry: every field present, of its type and form,
// nothing else, at most HISTORY_ENTRY_SIZE_LIMIT bytes. The error names the field.
std::expected<HistoryEntry, std::string> parse_history_entry(std::span<const std::uint8_t> text);

// "<20-digit zero-padded counter>.json" and "history/<that>".
std::string history_entry_name(std::uint64_t counter);
std::string history_entry_path(std::uint64_t counter);
// The counter an entry's file name spells (exactly 20 digits, not all
// zero, then ".json"); nothing for any other name.
std::optional<std::uint64_t> parse_history_entry_name(std::string_view name);

}  // namespace pak::manifest
