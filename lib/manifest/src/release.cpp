#include "manifest/release.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <set>

#include "common/hex.hpp"
#include "common/quoted.hpp"
#include "common/utc_stamp.hpp"
#include "manifest/layout.hpp"
#include "manifest/strict_json.hpp"
#include "manifest/v2.hpp"

namespace pak::manifest {
namespace {

// In its own order throughout: the manifest's copy is compared member by member, in order.
using Json = nlohmann::ordered_json;

constexpr std::string_view SEQUENCE_FIELD = "sequence:";
constexpr std::string_view EXPIRES_FIELD = "expires:";

// Returns a bare std::unexpected, which converts to std::expected of any value type with a string
// error, so all the parsers here can return it directly.
std::unexpected<std::string> field_error(std::string_view field, std::string_view problem) {
    return std::unexpected(fmt::format("{}: {}", field, problem));
}

// A path as the bake writes them: relative, no empty, "." or ".." component,
// no NUL or backslash.
bool plain_relative_path(std::string_view path) {
    if (path.empty() || path.size() > RELEASE_PATH_LIMIT) return false;
    // The length of 2 is needed because the literal begins with NUL: built from a plain C string,
    // the view would be empty and the search would never find anything.
    if (path.find_first_of(std::string_view("\0\\", 2)) != std::string_view::npos) return false;
    return has_only_named_components(path);
}

bool parse_digest(std::string_view text, Digest32& digest) { return hex_decode(text, digest, HexCase::Lower); }

// The members of `object` must be exactly `names`.
std::expected<void, std::string> exact_members(const Json& object, std::initializer_list<std::string_view> names,
                                               std::string_view where) {
    // Missing names are looked for before unknown ones. Once this succeeds, callers can use at()
    // on the listed names without it throwing.
    for (const std::string_view name : names) {
        if (!object.contains(name)) return field_error(fmt::format("{}{}", where, name), "missing");
    }
    for (const auto& [name, value] : object.items()) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            return field_error(fmt::format("{}{}", where, name), "not a field of a release");
        }
    }
    return {};
}

std::expected<std::uint64_t, std::string> unsigned_field(const Json& object, std::string_view name,
                                                         std::string_view field) {
    const Json& value = object.at(name);
    // The parser stores -1 as a signed number and 1.0 as a floating one, so both are refused here,
    // as is an integer too large for 64 bits, which it also stores as floating.
    if (!value.is_number_unsigned()) return field_error(field, "not a whole number of 0 or more");
    return value.get<std::uint64_t>();
}

// The name serves both as key and as error label, which works because the stamps are top-level
// fields. The text is kept as written, not converted to seconds.
std::expected<std::string, std::string> stamp_field(const Json& object, std::string_view name) {
    const Json& value = object.at(name);
    if (!value.is_string() || !parse_utc_stamp(value.get_ref<const std::string&>())) {
        return field_error(name, "not a time of the form YYYY-MM-DDTHH:MM:SSZ");
    }
    return value.get<std::string>();
}

std::expected<ReleaseFile, std::string> read_file(const Json& item, std::size_t index) {
    // Prefix for error labels: for index 3, a bad size is reported as "files[3].size".
    const std::string where = fmt::format("files[{}].", index);
    if (!item.is_object()) return field_error(fmt::format("files[{}]", index), "not an object");
    if (auto members = exact_members(item, {"path", "size", "sha256"}, where); !members) {
        return std::unexpected(members.error());
    }
    ReleaseFile file;
    const Json& path = item.at("path");
    if (!path.is_string() || !plain_relative_path(path.get_ref<const std::string&>())) {
        return field_error(where + "path", "not a plain relative path");
    }
    file.path = path.get<std::string>();
    auto size = unsigned_field(item, "size", where + "size");
    if (!size) return std::unexpected(size.error());
    file.size = *size;
    const Json& digest = item.at("sha256");
    // The digits are decoded straight into file.sha256, so no second pass is needed after the
    // check.
    if (!digest.is_string() || !parse_digest(digest.get_ref<const std::string&>(), file.sha256)) {
        return field_error(where + "sha256", "not 64 lower-case hexadecimal digits");
    }
    return file;
}

// The value of field `name` ("sequence:") among the comment's fields.
std::optional<std::string_view> comment_field(std::string_view comment, std::string_view name) {
    std::optional<std::string_view> found;
    while (!comment.empty()) {
        const auto end = comment.find_first_of("\t ");
        const std::string_view field = comment.substr(0, end);
        if (field.starts_with(name)) {
            if (found) return std::nullopt;  // named twice: neither is believed
            found = field.substr(name.size());
        }
        // The last field has no separator after it. Without this break, end + 1 would wrap to 0,
        // nothing would be removed and the loop would not end.
        if (end == std::string_view::npos) break;
        comment.remove_prefix(end + 1);
    }
    return found;
}



std::expected<Json, std::string> parse_object(std::span<const std::uint8_t> text) {
    auto json = parse_ordered_json_strictly(text);
    if (!json) return std::unexpected(std::move(json.error()));
    if (!json->is_object()) return std::unexpected(std::string("not a JSON object"));
    return json;
}

// The compact text of a value; nothing the parser accepted needs replacing.
std::string compact_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::expected<std::string, std::string> read_manifest_copy(const Json& json) {
    const Json& copy = json.at("manifest");
    if (!copy.is_object()) return field_error("manifest", "not an object");
    return compact_text(copy);
}

}  // namespace

std::expected<std::string, std::string> manifest_copy(std::span<const std::uint8_t> text) {
    auto json = parse_object(text);
    if (!json) return std::unexpected(json.error());
    json->erase("release");
    return compact_text(*json);
}

std::expected<std::string, std::string> with_release_pointer(std::span<const std::uint8_t> text,
                                                             const std::optional<ReleasePointer>& pointer) {
    auto json = parse_object(text);
    if (!json) return std::unexpected(json.error());
    json->erase("release");
    if (pointer) {
        (*json)["release"] = {{"url", pointer->url}, {"size", pointer->size}, {"sha256", to_hex(pointer->sha256)}};
    }
    return json->dump(2, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> manifest_copy_problem(const Release& release, std::span<const std::uint8_t> text) {
    if (!release.manifest) return std::nullopt;
    auto manifest = parse_object(text);
    if (!manifest) return manifest.error();
    manifest->erase("release");
    auto copy = parse_object(bytes_of(*release.manifest));
    if (!copy) return fmt::format("the signed copy is {}", copy.error());
    for (const auto& [name, value] : copy->items()) {
        const auto found = manifest->find(name);
        if (found == manifest->end()) return fmt::format("member {} of the signed copy is missing", quote_text(name));
        // By text: JSON's equality takes 2.0 for 2, a client's reader may not.
        if (compact_text(*found) != compact_text(value)) return fmt::format("member {} differs from the signed copy", quote_text(name));
    }
    for (const auto& [name, value] : manifest->items()) {
        if (!copy->contains(name)) return fmt::format("member {} is not in the signed copy", quote_text(name));
    }
    if (compact_text(*manifest) != compact_text(*copy)) return std::string("members are not in the order of the signed copy");
    return std::nullopt;
}

std::string release_to_json(const Release& release) {
    nlohmann::ordered_json document;
    document["version"] = release.version;
    document["sequence"] = release.sequence;
    document["generated_at"] = release.generated_at;
    document["expires"] = release.expires;
    auto files = nlohmann::ordered_json::array();
    for (const ReleaseFile& file : release.files) {
        files.push_back({{"path", file.path}, {"size", file.size}, {"sha256", to_hex(file.sha256)}});
    }
    document["files"] = std::move(files);
    if (release.manifest) {
        auto copy = parse_object(bytes_of(*release.manifest));
        document["manifest"] = copy ? std::move(*copy) : nlohmann::ordered_json::object();
    }
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

std::expected<Release, std::string> parse_release(std::span<const std::uint8_t> text) {
    if (text.size() > RELEASE_SIZE_LIMIT) {
        return std::unexpected(fmt::format("{} bytes, more than the {} a release may have", text.size(), RELEASE_SIZE_LIMIT));
    }
    auto parsed = parse_ordered_json_strictly(text);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const Json& json = *parsed;
    if (!json.is_object()) return std::unexpected(std::string("not a JSON object"));
    if (!json.contains("version")) return field_error("version", "missing");
    auto version = unsigned_field(json, "version", "version");
    if (!version) return std::unexpected(version.error());
    if (*version != RELEASE_VERSION && *version != IMMUTABLE_RELEASE_VERSION) {
        return field_error("version", fmt::format("unsupported release version {}", *version));
    }
    const bool immutable = *version == IMMUTABLE_RELEASE_VERSION;
    auto members = immutable ? exact_members(json, {"version", "sequence", "generated_at", "expires", "files", "manifest"}, "")
                             : exact_members(json, {"version", "sequence", "generated_at", "expires", "files"}, "");
    if (!members) return std::unexpected(members.error());
    Release release;
    release.version = static_cast<std::uint32_t>(*version);
    auto sequence = unsigned_field(json, "sequence", "sequence");
    if (!sequence) return std::unexpected(sequence.error());
    if (*sequence == 0 || *sequence > MAX_RELEASE_SEQUENCE) {
        return field_error("sequence", fmt::format("not a number from 1 to {}", MAX_RELEASE_SEQUENCE));
    }
    release.sequence = *sequence;
    auto generated_at = stamp_field(json, "generated_at");
    if (!generated_at) return std::unexpected(generated_at.error());
    release.generated_at = std::move(*generated_at);
    auto expires = stamp_field(json, "expires");
    if (!expires) return std::unexpected(expires.error());
    release.expires = std::move(*expires);

    const Json& files = json.at("files");
    if (!files.is_array()) return field_error("files", "not an array");
    if (files.size() > RELEASE_FILE_COUNT_LIMIT) {
        return field_error("files", fmt::format("more than {} files", RELEASE_FILE_COUNT_LIMIT));
    }
    std::set<std::string_view> paths;
    release.files.reserve(files.size());
    for (std::size_t index = 0; index < files.size(); ++index) {
        auto file = read_file(files[index], index);
        if (!file) return std::unexpected(file.error());
        release.files.push_back(std::move(*file));
        if (!paths.insert(release.files.back().path).second) {
            return field_error(fmt::format("files[{}].path", index), "listed twice");
        }
    }
    if (immutable) {
        auto copy = read_manifest_copy(json);
        if (!copy) return std::unexpected(copy.error());
        release.manifest = std::move(*copy);
    }
    return release;
}

// Returns a pointer into release.files, or null when no path is equal. It stays valid only while
// that vector is neither changed nor destroyed.
const ReleaseFile* find_release_file(const Release& release, std::string_view path) {
    const auto found = std::find_if(release.files.begin(), release.files.end(),
                                    [path](const ReleaseFile& file) { return file.path == path; });
    return found == release.files.end() ? nullptr : &*found;
}

// For sequence 7 the result starts with "sequence:7", then a tab, then "expires:" and the stamp.
// comment_field splits at that tab, and a stamp contains neither a tab nor a space.
std::string release_trusted_comment(const Release& release) {
    return fmt::format("{}{}\t{}{}", SEQUENCE_FIELD, release.sequence, EXPIRES_FIELD, release.expires);
}

bool trusted_comment_matches(std::string_view comment, const Release& release) {
    // Values are compared as text, so "sequence:07" does not match 7. A missing or repeated field
    // gives an empty optional, which is unequal to any string. Other fields in the comment are
    // ignored.
    return comment_field(comment, SEQUENCE_FIELD) == std::to_string(release.sequence) &&
           comment_field(comment, EXPIRES_FIELD) == release.expires;
}

std::expected<std::int64_t, std::string> signing_time(const char* source_date_epoch) {
    auto fixed = parse_source_date_epoch(source_date_epoch);
    if (!fixed) return std::unexpected(std::move(fixed.error()));
    return fixed->value_or(seconds_now());
}

}  // namespace pak::manifest
