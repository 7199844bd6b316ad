#include "manifest/strict_json.hpp"

#include <fmt/format.h>
#include <optional>
#include <unordered_set>
#include <vector>

#include "common/quoted.hpp"

namespace pak::manifest {
namespace {

template <class Json>
std::expected<Json, std::string> parse_strictly(std::span<const std::uint8_t> text) {
    // The keys met so far in each object still open, innermost last.
    std::vector<std::unordered_set<std::string>> open_objects;
    std::optional<std::string> repeated;
    const typename Json::parser_callback_t note_keys = [&](int, typename Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
            case Json::parse_event_t::object_end:
                if (!open_objects.empty()) open_objects.pop_back();
                break;
            case Json::parse_event_t::key:
                if (!open_objects.empty() && !open_objects.back().insert(parsed.template get<std::string>()).second &&
                    !repeated) {
                    repeated = parsed.template get<std::string>();
                }
                break;
            default: break;
        }
        return true;
    };
    Json json = Json::parse(text.begin(), text.end(), note_keys, false);
    if (json.is_discarded()) return std::unexpected(std::string("not valid JSON"));
    if (repeated) return std::unexpected(fmt::format("the key {} appears twice in one object", quote_text(*repeated)));
    return json;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_json_strictly(std::span<const std::uint8_t> text) {
    return parse_strictly<nlohmann::json>(text);
}

std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_strictly(std::span<const std::uint8_t> text) {
    return parse_strictly<nlohmann::ordered_json>(text);
}

}  // namespace pak::manifest
