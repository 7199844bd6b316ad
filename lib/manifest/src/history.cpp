#include "manifest/history.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/utc_stamp.hpp"
#include "manifest/layout.hpp"
#include "manifest/release.hpp"
#include "manifest/release_directory.hpp"
#include "manifest/strict_json.hpp"

namespace pak::manifest {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> ACTION_NAMES = {"bake", "publish", "rollback", "promote"};
constexpr std::array<std::string_view, 8> FIELDS = {"counter", "channel", "release", "sequence",
                                                    "time",    "entries", "bytes",   "action"};

std::unexpected<std::string> field_error(std::string_view field, std::string_view problem) {
    return std::unexpected(fmt::format("{}: {}", field, problem));
}

std::expected<void, std::string> exact_members(const Json& object) {
    for (const std::string_view name : FIELDS) {
        if (!object.contains(name)) return field_error(name, "missing");
    }
    for (const auto& [name, value] : object.items()) {
        if (std::find(FIELDS.begin(), FIELDS.end(), name) == FIELDS.end()) {
            return field_error(name, "not a field of a history entry");
        }
    }
    return {};
}

std::expected<std::uint64_t, std::string> whole_number(const Json& object, std::string_view name) {
    const Json& value = object.at(name);
    if (!value.is_number_unsigned()) return field_error(name, "not a whole number of 0 or more");
    return value.get<std::uint64_t>();
}

std::expected<std::string, std::string> text_field(const Json& object, std::string_view name, bool (*valid)(std::string_view),
                                                   std::string_view form) {
    const Json& value = object.at(name);
    if (!value.is_string() || !valid(value.get_ref<const std::string&>())) return field_error(name, form);
    return value.get<std::string>();
}

bool is_channel_or_default(std::string_view name) { return name.empty() || is_channel_name(name); }
bool is_stamp(std::string_view text) { return parse_utc_stamp(text).has_value(); }
bool is_action(std::string_view text) { return parse_history_action(text).has_value(); }

std::expected<std::optional<std::uint64_t>, std::string> sequence_field(const Json& object) {
    const Json& value = object.at("sequence");
    if (value.is_null()) return std::nullopt;
    if (!value.is_number_unsigned() || value.get<std::uint64_t>() == 0 ||
        value.get<std::uint64_t>() > MAX_RELEASE_SEQUENCE) {
        return field_error("sequence", fmt::format("neither null nor a number from 1 to {}", MAX_RELEASE_SEQUENCE));
    }
    return value.get<std::uint64_t>();
}

}  // namespace

std::string_view history_action_name(HistoryAction action) { return ACTION_NAMES[static_cast<std::size_t>(action)]; }

std::optional<HistoryAction> parse_history_action(std::string_view name) {
    const auto found = std::find(ACTION_NAMES.begin(), ACTION_NAMES.end(), name);
    if (found == ACTION_NAMES.end()) return std::nullopt;
    return static_cast<HistoryAction>(found - ACTION_NAMES.begin());
}

std::string history_entry_to_json(const HistoryEntry& entry) {
    Json document;
    document["counter"] = entry.counter;
    document["channel"] = entry.channel;
    document["release"] = entry.release;
    document["sequence"] = entry.sequence ? Json(*entry.sequence) : Json(nullptr);
    document["time"] = entry.time;
    document["entries"] = entry.entries;
    document["bytes"] = entry.bytes;
    document["action"] = history_action_name(entry.action);
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::expected<HistoryEntry, std::string> parse_history_entry(std::span<const std::uint8_t> text) {
    if (text.size() > HISTORY_ENTRY_SIZE_LIMIT) {
        return std::unexpected(
            fmt::format("{} bytes, more than the {} a history entry may have", text.size(), HISTORY_ENTRY_SIZE_LIMIT));
    }
    auto parsed = parse_ordered_json_strictly(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const Json& json = *parsed;
    if (!json.is_object()) return std::unexpected(std::string("not a JSON object"));
    if (auto members = exact_members(json); !members) return std::unexpected(members.error());

    HistoryEntry entry;
    auto counter = whole_number(json, "counter");
    if (!counter) return std::unexpected(counter.error());
    if (*counter == 0 || *counter > HISTORY_ENTRY_COUNT_LIMIT) {
        return field_error("counter", fmt::format("not a number from 1 to {}", HISTORY_ENTRY_COUNT_LIMIT));
    }
    entry.counter = *counter;
    auto channel = text_field(json, "channel", is_channel_or_default, "not a channel name");
    if (!channel) return std::unexpected(channel.error());
    entry.channel = std::move(*channel);
    auto release = text_field(json, "release", is_release_id, "not a release id of 32 lower-case hexadecimal digits");
    if (!release) return std::unexpected(release.error());
    entry.release = std::move(*release);
    auto sequence = sequence_field(json);
    if (!sequence) return std::unexpected(sequence.error());
    entry.sequence = *sequence;
    auto time = text_field(json, "time", is_stamp, "not a time of the form YYYY-MM-DDTHH:MM:SSZ");
    if (!time) return std::unexpected(time.error());
    entry.time = std::move(*time);
    auto entries = whole_number(json, "entries");
    if (!entries) return std::unexpected(entries.error());
    entry.entries = *entries;
    auto bytes = whole_number(json, "bytes");
    if (!bytes) return std::unexpected(bytes.error());
    entry.bytes = *bytes;
    auto action = text_field(json, "action", is_action, "not one of bake, publish, rollback, promote");
    if (!action) return std::unexpected(action.error());
    entry.action = *parse_history_action(*action);
    return entry;
}

std::string history_entry_name(std::uint64_t counter) {
    return fmt::format("{:0{}}{}", counter, HISTORY_COUNTER_DIGITS, HISTORY_SUFFIX);
}

std::string history_entry_path(std::uint64_t counter) {
    return fmt::format("{}/{}", HISTORY_DIRECTORY, history_entry_name(counter));
}

std::optional<std::uint64_t> parse_history_entry_name(std::string_view name) {
    if (name.size() != HISTORY_COUNTER_DIGITS + HISTORY_SUFFIX.size() || !name.ends_with(HISTORY_SUFFIX)) {
        return std::nullopt;
    }
    const std::string_view digits = name.substr(0, HISTORY_COUNTER_DIGITS);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t counter = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), counter);
    if (error != std::errc{} || end != digits.data() + digits.size() || counter == 0) return std::nullopt;
    return counter;
}

}  // namespace pak::manifest
