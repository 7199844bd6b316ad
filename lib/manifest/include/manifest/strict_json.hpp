#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace pak::manifest {

// Parses a signed or signature-checked document (release.json,
// manifest.json) strictly: besides valid JSON, no object may name a key
// twice, since two readers could otherwise take different values of one
// key from the same signed bytes. The error is "not valid JSON" or names the
// repeated key.
std::expected<nlohmann::json, std::string> parse_json_strictly(std::span<const std::uint8_t> text);

// The same, keeping each object's members in the order of the text: for a
// copy of a document that is compared with it member by member.
std::expected<nlohmann::ordered_json, std::string> parse_ordered_json_strictly(std::span<const std::uint8_t> text);

}  // namespace pak::manifest
