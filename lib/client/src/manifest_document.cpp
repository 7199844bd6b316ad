#include "client/manifest_document.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

#include "client/source.hpp"
#include "common/hex.hpp"
#include "common/quoted.hpp"
#include "dat/namespace.hpp"
#include "manifest/v2.hpp"

namespace pak::client {
namespace {

using Json = nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;

constexpr std::string_view SHARD_NAME_PLACEHOLDER = "{sha256}";
constexpr std::string_view SHARD_PREFIX_PLACEHOLDER = "{sha256_prefix2}";
constexpr std::string_view SLUG_PLACEHOLDER = "{namespace_slug}";
// A shard key ends with ":0x" and eight digits.
constexpr std::size_t KEY_ID_LENGTH = 11;

std::unexpected<std::string> field_error(std::string_view field, std::string_view problem) {
    return std::unexpected(fmt::format("{}: {}", field, problem));
}

// Reads the members of one JSON object, naming each by its path in the
// document ("boot_pack.size") in every error.
class ObjectReader {
public:
    ObjectReader(const Json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

    std::string field(std::string_view name) const {
        return prefix_.empty() ? std::string(name) : fmt::format("{}.{}", prefix_, name);
    }

    Result<const Json*> member(std::string_view name) const {
        const auto found = object_.find(name);
        if (found == object_.end()) return field_error(field(name), "missing");
        return &*found;
    }

    Result<std::uint64_t> number(std::string_view name, std::uint64_t maximum) const {
        auto value = member(name);
        if (!value) return std::unexpected(value.error());
        if (!(*value)->is_number_unsigned()) return field_error(field(name), "not an unsigned integer");
        const auto number = (*value)->get<std::uint64_t>();
        if (number > maximum) return field_error(field(name), fmt::format("{} is more than {}", number, maximum));
        return number;
    }

    Result<std::uint32_t> number32(std::string_view name) const {
        auto value = number(name, std::numeric_limits<std::uint32_t>::max());
        if (!value) return std::unexpected(value.error());
        return static_cast<std::uint32_t>(*value);
    }

    Result<std::string> text(std::string_view name) const {
        auto value = member(name);
        if (!value) return std::unexpected(value.error());
        if (!(*value)->is_string()) return field_error(field(name), "not a string");
        return (*value)->get_ref<const std::string&>();
    }

    Result<ObjectReader> object(std::string_view name) const {
        auto value = member(name);
        if (!value) return std::unexpected(value.error());
        if (!(*value)->is_object()) return field_error(field(name), "not an object");
        return ObjectReader(**value, field(name));
    }

    Result<const Json*> array(std::string_view name) const {
        auto value = member(name);
        if (!value) return std::unexpected(value.error());
        if (!(*value)->is_array()) return field_error(field(name), "not an array");
        return *value;
    }

    Result<manifest::Digest32> sha256(std::string_view name) const {
        auto value = text(name);
        if (!value) return std::unexpected(value.error());
        manifest::Digest32 digest{};
        if (!hex_decode(*value, digest, HexCase::Lower)) {
            return field_error(field(name), "not 64 lower-case hexadecimal digits");
        }
        return digest;
    }

    const Json& json() const { return object_; }

private:
    const Json& object_;
    std::string prefix_;
};

Result<manifest::ManifestSource> read_source(const ObjectReader& document) {
    auto object = document.object("source");
    if (!object) return std::unexpected(object.error());
    manifest::ManifestSource source;
    for (auto [name, target] : {std::pair{"portal_dat_iteration", &source.portal_dat_iteration},
                                std::pair{"cell_dat_iteration", &source.cell_dat_iteration},
                                std::pair{"local_dat_iteration", &source.local_dat_iteration}}) {
        auto value = object->number32(name);
        if (!value) return std::unexpected(value.error());
        *target = *value;
    }
    return source;
}

Result<std::vector<EntryKey>> read_covers(const ObjectReader& boot_pack) {
    auto covers = boot_pack.array("covers");
    if (!covers) return std::unexpected(covers.error());
    std::vector<EntryKey> keys;
    keys.reserve((*covers)->size());
    for (std::size_t index = 0; index < (*covers)->size(); ++index) {
        const Json& element = (**covers)[index];
        const std::string field = fmt::format("{}[{}]", boot_pack.field("covers"), index);
        if (!element.is_string()) return field_error(field, "not a string");
        auto key = parse_shard_key(element.get_ref<const std::string&>());
        if (!key) return field_error(field, "not a shard key <namespace>:0x<8 hexadecimal digits>");
        keys.push_back(std::move(*key));
    }
    return keys;
}

Result<BootPackRecord> read_boot_pack(const ObjectReader& document, std::uint32_t version) {
    auto object = document.object("boot_pack");
    if (!object) return std::unexpected(object.error());
    BootPackRecord boot_pack;
    auto url = object->text("url");
    if (!url) return std::unexpected(url.error());
    if (!is_safe_relative_path(*url)) return field_error(object->field("url"), "not a plain relative path");
    boot_pack.url = std::move(*url);
    auto size = object->number("size", std::numeric_limits<std::uint64_t>::max());
    if (!size) return std::unexpected(size.error());
    boot_pack.size = *size;
    auto sha256 = object->sha256("sha256");
    if (!sha256) return std::unexpected(sha256.error());
    boot_pack.sha256 = *sha256;
    if (version == 1) {
        auto covers = read_covers(*object);
        if (!covers) return std::unexpected(covers.error());
        boot_pack.covers = std::move(*covers);
    }
    return boot_pack;
}

Result<ShardMember> read_member(const std::string& key_text, const Json& value) {
    const std::string field = fmt::format("shards[{}]", quote_text(key_text));
    auto key = parse_shard_key(key_text);
    if (!key) return field_error(field, "key is not <namespace>:0x<8 upper-case hexadecimal digits>");
    if (!value.is_object()) return field_error(field, "not an object");
    const ObjectReader object(value, field);
    ShardMember member;
    member.key = std::move(*key);
    auto sha256 = object.sha256("sha256");
    if (!sha256) return std::unexpected(sha256.error());
    member.sha256 = *sha256;
    auto size = object.number("size", std::numeric_limits<std::uint64_t>::max());
    if (!size) return std::unexpected(size.error());
    member.size = *size;
    auto url = object.text("url");
    if (!url) return std::unexpected(url.error());
    member.url = std::move(*url);
    return member;
}

Result<void> read_schema1(const ObjectReader& document, ManifestDocument& manifest) {
    auto shards = document.object("shards");
    if (!shards) return std::unexpected(shards.error());
    manifest.shards.reserve(shards->json().size());
    for (const auto& [key, value] : shards->json().items()) {
        auto member = read_member(key, value);
        if (!member) return std::unexpected(member.error());
        manifest.shards.push_back(std::move(*member));
    }
    // The members come in the byte order of their key texts, which is not
    // (label, id) order when one label extends another ("a" and "a/b").
    std::sort(manifest.shards.begin(), manifest.shards.end(),
              [](const ShardMember& a, const ShardMember& b) { return a.key < b.key; });
    return {};
}

Result<std::vector<std::string>> read_namespaces(const ObjectReader& document) {
    auto list = document.array("namespaces");
    if (!list) return std::unexpected(list.error());
    std::vector<std::string> labels;
    labels.reserve((*list)->size());
    for (std::size_t index = 0; index < (*list)->size(); ++index) {
        const Json& element = (**list)[index];
        const std::string field = fmt::format("namespaces[{}]", index);
        if (!element.is_string()) return field_error(field, "not a string");
        const auto& label = element.get_ref<const std::string&>();
        if (auto valid = dat::ResourceNamespace::create(label); !valid) return field_error(field, valid.error().display());
        const std::string slug = manifest::namespace_slug(label);
        // Its slug names the namespace's link directory under shards/.
        if (slug == "." || slug == "..") return field_error(field, fmt::format("label {} names no directory", quote_text(label)));
        if (!labels.empty() && !(labels.back() < label)) {
            return field_error(field, "labels are not in strictly ascending byte order");
        }
        labels.push_back(label);
    }
    return labels;
}

// A template may hold only the given placeholders, must hold the required
// one, and must give a plain relative path once filled with sample values.
Result<void> check_template(std::string_view field, std::string_view url_template,
                            std::span<const std::string_view> allowed, std::string_view required,
                            const Result<std::string>& sample) {
    for (std::size_t at = url_template.find('{'); at != std::string_view::npos; at = url_template.find('{', at + 1)) {
        const auto known = std::find_if(allowed.begin(), allowed.end(), [&](std::string_view placeholder) {
            return url_template.substr(at).starts_with(placeholder);
        });
        if (known == allowed.end()) return field_error(field, "unknown placeholder");
    }
    if (url_template.find(required) == std::string_view::npos) {
        return field_error(field, fmt::format("has no {} placeholder", required));
    }
    if (!sample) return field_error(field, sample.error());
    return {};
}

Result<void> read_schema2(const ObjectReader& document, ManifestDocument& manifest) {
    auto catalog_version = document.number32("catalog_version");
    if (!catalog_version) return std::unexpected(catalog_version.error());
    if (*catalog_version != manifest::CATALOG_FORMAT_VERSION) {
        return field_error("catalog_version", fmt::format("unsupported catalog version {}", *catalog_version));
    }
    manifest.catalog_version = *catalog_version;
    auto namespaces = read_namespaces(document);
    if (!namespaces) return std::unexpected(namespaces.error());
    manifest.namespaces = std::move(*namespaces);

    auto shard_template = document.text("shard_url_template");
    if (!shard_template) return std::unexpected(shard_template.error());
    static constexpr std::string_view SHARD_PLACEHOLDERS[] = {SHARD_NAME_PLACEHOLDER, SHARD_PREFIX_PLACEHOLDER};
    if (auto checked = check_template("shard_url_template", *shard_template, SHARD_PLACEHOLDERS,
                                      SHARD_NAME_PLACEHOLDER, fill_shard_template(*shard_template, std::string(32, '0')));
        !checked) {
        return std::unexpected(checked.error());
    }
    manifest.shard_url_template = std::move(*shard_template);

    auto catalog_template = document.member("catalog_url_template");
    if (!catalog_template) return std::unexpected(catalog_template.error());
    if ((*catalog_template)->is_null()) {
        manifest.catalog_url_template = manifest::CATALOG_URL_TEMPLATE;
        return {};
    }
    if (!(*catalog_template)->is_string()) return field_error("catalog_url_template", "neither a string nor null");
    const auto& text = (*catalog_template)->get_ref<const std::string&>();
    static constexpr std::string_view CATALOG_PLACEHOLDERS[] = {SLUG_PLACEHOLDER};
    if (auto checked = check_template("catalog_url_template", text, CATALOG_PLACEHOLDERS, SLUG_PLACEHOLDER,
                                      fill_catalog_template(text, "x"));
        !checked) {
        return std::unexpected(checked.error());
    }
    manifest.catalog_url_template = text;
    return {};
}

std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value) {
    std::string filled;
    std::size_t start = 0;
    for (std::size_t at = text.find(placeholder); at != std::string_view::npos; at = text.find(placeholder, start)) {
        filled.append(text.substr(start, at - start)).append(value);
        start = at + placeholder.size();
    }
    return filled.append(text.substr(start));
}

Result<std::string> checked_path(std::string path) {
    if (!is_safe_relative_path(path)) {
        return std::unexpected(fmt::format("gives {}, not a plain relative path", quote_text(path)));
    }
    return path;
}

}  // namespace

std::expected<ManifestDocument, std::string> parse_manifest(std::span<const std::uint8_t> text) {
    const Json json = Json::parse(text.begin(), text.end(), nullptr, false);
    if (json.is_discarded()) return std::unexpected(std::string("not valid JSON"));
    if (!json.is_object()) return std::unexpected(std::string("not a JSON object"));
    const ObjectReader document(json, "");
    ManifestDocument manifest;
    auto version = document.number32("version");
    if (!version) return std::unexpected(version.error());
    if (*version != 1 && *version != 2) {
        return field_error("version", fmt::format("unsupported manifest version {}", *version));
    }
    manifest.version = *version;
    auto generated_at = document.text("generated_at");
    if (!generated_at) return std::unexpected(generated_at.error());
    manifest.generated_at = std::move(*generated_at);
    auto source = read_source(document);
    if (!source) return std::unexpected(source.error());
    manifest.source = *source;
    auto boot_pack = read_boot_pack(document, manifest.version);
    if (!boot_pack) return std::unexpected(boot_pack.error());
    manifest.boot_pack = std::move(*boot_pack);
    auto rest = manifest.version == 1 ? read_schema1(document, manifest) : read_schema2(document, manifest);
    if (!rest) return std::unexpected(rest.error());
    return manifest;
}

std::expected<std::string, std::string> fill_shard_template(std::string_view url_template,
                                                            std::string_view shard_name) {
    const std::string named = replace_all(url_template, SHARD_NAME_PLACEHOLDER, shard_name);
    return checked_path(replace_all(named, SHARD_PREFIX_PLACEHOLDER, shard_name.substr(0, 2)));
}

std::expected<std::string, std::string> fill_catalog_template(std::string_view url_template,
                                                              std::string_view namespace_slug) {
    return checked_path(replace_all(url_template, SLUG_PLACEHOLDER, namespace_slug));
}

std::string schema1_shard_url(const manifest::Digest32& sha256) {
    return fmt::format("shards/{}.bin", manifest::to_hex(sha256));
}

std::optional<EntryKey> parse_shard_key(std::string_view text) {
    if (text.size() <= KEY_ID_LENGTH) return std::nullopt;
    const std::string_view label = text.substr(0, text.size() - KEY_ID_LENGTH);
    const std::string_view id = text.substr(label.size());
    if (!id.starts_with(":0x")) return std::nullopt;
    const auto file_id = parse_hex_number(id.substr(3), UINT32_MAX, HexCase::Upper);
    if (!file_id) return std::nullopt;
    if (!dat::ResourceNamespace::create(label)) return std::nullopt;
    return EntryKey{std::string(label), static_cast<std::uint32_t>(*file_id)};
}

std::string convention_link_path(std::string_view label, std::uint32_t file_id) {
    return fmt::format("shards/{}/0x{:08X}.bin", manifest::namespace_slug(label), file_id);
}

std::string shard_key_of(const EntryKey& key) { return manifest::format_shard_key(key.label, key.file_id); }

}  // namespace pak::client
