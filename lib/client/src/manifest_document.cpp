#include "client/manifest_document.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>

#include "client/source.hpp"
#include "common/hex.hpp"
#include "common/quoted.hpp"
#include "common/try.hpp"
#include "manifest/layout.hpp"
#include "manifest/strict_json.hpp"
#include "dat/namespace.hpp"
#include "manifest/v2.hpp"

namespace pak::client {
namespace {

using Json = nlohmann::json;
template <class T>
using Result = std::expected<T, ClientError>;

// The closing brace belongs to the placeholder: without it, {sha256_prefix2} would also match here
// and be damaged when the shard name is filled in.
constexpr std::string_view SHARD_NAME_PLACEHOLDER = "{sha256}";
constexpr std::string_view SHARD_PREFIX_PLACEHOLDER = "{sha256_prefix2}";
constexpr std::string_view SLUG_PLACEHOLDER = "{namespace_slug}";

// Every error of the document names the field it concerns first.
std::unexpected<ClientError> field_error(std::string_view field, std::string_view problem) {
    return std::unexpected(ClientError::at(ClientError::Kind::Format, std::string(manifest::MANIFEST_FILE),
                                           fmt::format("{}: {}", field, problem)));
}

// Reads the members of one JSON object, naming each by its path in the
// document ("boot_pack.size") in every error.
class ObjectReader {
public:
    // An empty prefix stands for the root of the document. The object is borrowed, so the JSON
    // must outlive the reader.
    ObjectReader(const Json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {}

    std::string field(std::string_view name) const {
        // At the root the bare name is used, giving "version" rather than ".version".
        return prefix_.empty() ? std::string(name) : fmt::format("{}.{}", prefix_, name);
    }

    // Only an absent member is an error here; one that is null is found and returned, and its type
    // is left to the caller. The pointer leads into the parsed JSON and is valid only as long as
    // that is.
    Result<const Json*> member(std::string_view name) const {
        const auto found = object_.find(name);
        if (found == object_.end()) return field_error(field(name), "missing");
        return &*found;
    }

    Result<std::uint64_t> number(std::string_view name, std::uint64_t maximum) const {
        PAK_TRY_ASSIGN(const Json* value, member(name));
        // The parser stores whole numbers without a minus sign as unsigned, so -1, 1.0 and "1" all
        // fail here. An integer too large for 64 bits is stored as floating point and fails as
        // well.
        if (!value->is_number_unsigned()) return field_error(field(name), "not an unsigned integer");
        const auto number = value->get<std::uint64_t>();
        // The maximum itself is still accepted.
        if (number > maximum) return field_error(field(name), fmt::format("{} is more than {}", number, maximum));
        return number;
    }

    Result<std::uint32_t> number32(std::string_view name) const {
        // The limit is checked on the 64-bit value, so the cast below cannot cut anything off:
        // 4294967295 passes, while 4294967296 is an error instead of becoming 0.
        PAK_TRY_ASSIGN(const std::uint64_t value, number(name, std::numeric_limits<std::uint32_t>::max()));
        return static_cast<std::uint32_t>(value);
    }

    Result<std::string> text(std::string_view name) const {
        PAK_TRY_ASSIGN(const Json* value, member(name));
        if (!value->is_string()) return field_error(field(name), "not a string");
        // The text is copied into the result, so it may outlive the JSON.
        return value->get_ref<const std::string&>();
    }

    Result<ObjectReader> object(std::string_view name) const {
        PAK_TRY_ASSIGN(const Json* value, member(name));
        if (!value->is_object()) return field_error(field(name), "not an object");
        // The new reader takes the full path as its prefix, so nested errors read like
        // "source.cell_dat_iteration".
        return ObjectReader(*value, field(name));
    }

    Result<const Json*> array(std::string_view name) const {
        PAK_TRY_ASSIGN(const Json* value, member(name));
        if (!value->is_array()) return field_error(field(name), "not an array");
        return value;
    }

    Result<manifest::Digest32> sha256(std::string_view name) const {
        PAK_TRY_ASSIGN(const std::string value, text(name));
        manifest::Digest32 digest{};
        if (!hex_decode(value, digest, HexCase::Lower)) {
            return field_error(field(name), "not 64 lower-case hexadecimal digits");
        }
        return digest;
    }

    // Gives read_schema1 the raw object, whose member names are shard keys and cannot be looked up
    // by a fixed name.
    const Json& json() const { return object_; }

private:
    const Json& object_;
    std::string prefix_;
};

Result<manifest::ManifestSource> read_source(const ObjectReader& document) {
    PAK_TRY_ASSIGN(const ObjectReader object, document.object("source"));
    manifest::ManifestSource source;
    // Pairs each member name with the address of the field it fills; the three are required alike,
    // and the first bad one ends the read.
    for (auto [name, target] : {std::pair{"portal_dat_iteration", &source.portal_dat_iteration},
                                std::pair{"cell_dat_iteration", &source.cell_dat_iteration},
                                std::pair{"local_dat_iteration", &source.local_dat_iteration}}) {
        PAK_TRY_ASSIGN(*target, object.number32(name));
    }
    return source;
}

// Keeps the keys in document order, repeats included; an empty array gives an empty list. One bad
// element fails the whole list.
Result<std::vector<EntryKey>> read_covers(const ObjectReader& boot_pack) {
    PAK_TRY_ASSIGN(const Json* covers, boot_pack.array("covers"));
    std::vector<EntryKey> keys;
    keys.reserve(covers->size());
    for (std::size_t index = 0; index < covers->size(); ++index) {
        const Json& element = (*covers)[index];
        // Elements have no name of their own, so the index completes the path: the third one is
        // reported as "boot_pack.covers[2]".
        const std::string field = fmt::format("{}[{}]", boot_pack.field("covers"), index);
        if (!element.is_string()) return field_error(field, "not a string");
        auto key = parse_shard_key(element.get_ref<const std::string&>());
        if (!key) return field_error(field, "not a shard key <namespace>:0x<8 hexadecimal digits>");
        keys.push_back(std::move(*key));
    }
    return keys;
}

Result<BootPackRecord> read_boot_pack(const ObjectReader& document, std::uint32_t version) {
    PAK_TRY_ASSIGN(const ObjectReader object, document.object("boot_pack"));
    BootPackRecord boot_pack;
    PAK_TRY_ASSIGN(boot_pack.url, object.text("url"));
    if (!is_safe_relative_path(boot_pack.url)) return field_error(object.field("url"), "not a plain relative path");
    // The maximum is that of the type, so this checks only that the size is an unsigned integer.
    PAK_TRY_ASSIGN(boot_pack.size, object.number("size", std::numeric_limits<std::uint64_t>::max()));
    PAK_TRY_ASSIGN(boot_pack.sha256, object.sha256("sha256"));
    // Covers are required in version 1 only. In version 2 the member is not looked at, and the
    // list stays empty.
    if (version == 1) {
        PAK_TRY_ASSIGN(boot_pack.covers, read_covers(object));
    }
    return boot_pack;
}

Result<ShardMember> read_member(const std::string& key_text, const Json& value) {
    // The key comes from the document, so it is quoted before it goes into an error message.
    const std::string field = fmt::format("shards[{}]", quote_text(key_text));
    auto key = parse_shard_key(key_text);
    if (!key) return field_error(field, "key is not <namespace>:0x<8 upper-case hexadecimal digits>");
    if (!value.is_object()) return field_error(field, "not an object");
    // With this prefix, an error in a member names both the shard and the field, as in
    // shards[...].size.
    const ObjectReader object(value, field);
    ShardMember member;
    member.key = std::move(*key);
    PAK_TRY_ASSIGN(member.sha256, object.sha256("sha256"));
    PAK_TRY_ASSIGN(member.size, object.number("size", std::numeric_limits<std::uint64_t>::max()));
    PAK_TRY_ASSIGN(member.url, object.text("url"));
    return member;
}

Result<void> read_schema1(const ObjectReader& document, ManifestDocument& manifest) {
    PAK_TRY_ASSIGN(const ObjectReader shards, document.object("shards"));
    manifest.shards.reserve(shards.json().size());
    // One bad member ends the loop with its error, and parse_manifest then returns no document at
    // all.
    for (const auto& [key, value] : shards.json().items()) {
        PAK_TRY_ASSIGN(ShardMember member, read_member(key, value));
        manifest.shards.push_back(std::move(member));
    }
    // The members come in the byte order of their key texts, which is not
    // (label, id) order when one label extends another ("a" and "a/b").
    std::sort(manifest.shards.begin(), manifest.shards.end(),
              [](const ShardMember& a, const ShardMember& b) { return a.key < b.key; });
    return {};
}

Result<std::vector<std::string>> read_namespaces(const ObjectReader& document) {
    PAK_TRY_ASSIGN(const Json* list, document.array("namespaces"));
    std::vector<std::string> labels;
    labels.reserve(list->size());
    for (std::size_t index = 0; index < list->size(); ++index) {
        const Json& element = (*list)[index];
        const std::string field = fmt::format("namespaces[{}]", index);
        if (!element.is_string()) return field_error(field, "not a string");
        const auto& label = element.get_ref<const std::string&>();
        // The label must be one that ResourceNamespace accepts; its own explanation is passed on
        // under the name of the element.
        if (auto valid = dat::ResourceNamespace::create(label); !valid) return field_error(field, valid.error().display());
        const std::string slug = manifest::namespace_slug(label);
        // Its slug names the namespace's link directory under shards/.
        if (slug == "." || slug == "..") return field_error(field, fmt::format("label {} names no directory", quote_text(label)));
        // Strict order also rules out duplicates: "a" followed by "a" fails just as "b" followed
        // by "a" does. The first label has nothing to be compared with.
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
    // Looks at each opening brace in turn, so a stray one fails too: in "{{sha256}" the text at
    // the first brace starts with no allowed placeholder.
    for (std::size_t at = url_template.find('{'); at != std::string_view::npos; at = url_template.find('{', at + 1)) {
        const auto known = std::find_if(allowed.begin(), allowed.end(), [&](std::string_view placeholder) {
            return url_template.substr(at).starts_with(placeholder);
        });
        if (known == allowed.end()) return field_error(field, "unknown placeholder");
    }
    // Every brace may be known and the required placeholder still absent, as in a shard template
    // that holds only {sha256_prefix2}.
    if (url_template.find(required) == std::string_view::npos) {
        return field_error(field, fmt::format("has no {} placeholder", required));
    }
    // The sample was filled before the call, but its error is reported last, so an unknown or
    // absent placeholder is named first.
    if (!sample) return std::unexpected(sample.error());
    return {};
}

// The "release" member, when there is one: the signed release file of the
// boot pack's release directory, named by its own digest.
Result<std::optional<manifest::ReleasePointer>> read_release_pointer(const ObjectReader& document,
                                                                     const BootPackRecord& boot_pack) {
    if (!document.json().contains("release")) return std::nullopt;
    PAK_TRY_ASSIGN(const ObjectReader object, document.object("release"));
    manifest::ReleasePointer pointer;
    PAK_TRY_ASSIGN(pointer.url, object.text("url"));
    const auto named = manifest::signed_release_digest(pointer.url);
    if (!named) return field_error(object.field("url"), "not releases/<id>/release-<64 hexadecimal digits>.json");
    if (manifest::release_id_of_path(pointer.url) != manifest::release_id_of_path(boot_pack.url)) {
        return field_error(object.field("url"), "not in the release directory of the boot pack");
    }
    PAK_TRY_ASSIGN(pointer.size, object.number("size", manifest::RELEASE_SIZE_LIMIT));
    PAK_TRY_ASSIGN(pointer.sha256, object.sha256("sha256"));
    if (pointer.sha256 != *named) return field_error(object.field("sha256"), "not the digest its url names");
    return pointer;
}

Result<void> read_schema2(const ObjectReader& document, ManifestDocument& manifest) {
    PAK_TRY_ASSIGN(manifest.catalog_version, document.number32("catalog_version"));
    if (manifest.catalog_version != manifest::CATALOG_FORMAT_VERSION) {
        return field_error("catalog_version", fmt::format("unsupported catalog version {}", manifest.catalog_version));
    }
    PAK_TRY_ASSIGN(manifest.namespaces, read_namespaces(document));

    PAK_TRY_ASSIGN(std::string shard_template, document.text("shard_url_template"));
    static constexpr std::string_view SHARD_PLACEHOLDERS[] = {SHARD_NAME_PLACEHOLDER, SHARD_PREFIX_PLACEHOLDER};
    PAK_TRY(check_template("shard_url_template", shard_template, SHARD_PLACEHOLDERS, SHARD_NAME_PLACEHOLDER,
                           fill_shard_template(shard_template, std::string(32, '0'))));
    manifest.shard_url_template = std::move(shard_template);

    PAK_TRY_ASSIGN(manifest.release, read_release_pointer(document, manifest.boot_pack));
    PAK_TRY_ASSIGN(const Json* catalog_template, document.member("catalog_url_template"));
    if (catalog_template->is_null()) {
        manifest.catalog_url_template = manifest::CATALOG_URL_TEMPLATE;
        return {};
    }
    if (!catalog_template->is_string()) return field_error("catalog_url_template", "neither a string nor null");
    const auto& text = catalog_template->get_ref<const std::string&>();
    static constexpr std::string_view CATALOG_PLACEHOLDERS[] = {SLUG_PLACEHOLDER};
    PAK_TRY(check_template("catalog_url_template", text, CATALOG_PLACEHOLDERS, SLUG_PLACEHOLDER,
                           fill_catalog_template(text, "x")));
    manifest.catalog_url_template = text;
    return {};
}

// Replaces each occurrence in one pass from left to right; inserted values are not searched again.
// The placeholder must not be empty, or the search would never advance.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value) {
    std::string filled;
    std::size_t start = 0;
    for (std::size_t at = text.find(placeholder); at != std::string_view::npos; at = text.find(placeholder, start)) {
        filled.append(text.substr(start, at - start)).append(value);
        start = at + placeholder.size();
    }
    // Adds what follows the last placeholder, or the whole text when there was none.
    return filled.append(text.substr(start));
}

// The template of `field` once filled, when that is a path a store may hold.
Result<std::string> checked_path(std::string_view field, std::string path) {
    // Checks the filled path rather than the template, so the inserted values are covered too.
    if (!is_safe_relative_path(path)) {
        return field_error(field, fmt::format("gives {}, not a plain relative path", quote_text(path)));
    }
    return path;
}

std::unexpected<ClientError> document_error(std::string message) {
    return std::unexpected(
        ClientError::at(ClientError::Kind::Format, std::string(manifest::MANIFEST_FILE), std::move(message)));
}

}  // namespace

std::expected<ManifestDocument, ClientError> parse_manifest(std::span<const std::uint8_t> text) {
    auto parsed = manifest::parse_json_strictly(text);
    if (!parsed) return document_error(std::move(parsed.error()));
    const Json& json = *parsed;
    if (!json.is_object()) return document_error("not a JSON object");
    const ObjectReader document(json, "");
    ManifestDocument manifest;
    PAK_TRY_ASSIGN(manifest.version, document.number32("version"));
    if (manifest.version != 1 && manifest.version != 2) {
        return field_error("version", fmt::format("unsupported manifest version {}", manifest.version));
    }
    PAK_TRY_ASSIGN(manifest.generated_at, document.text("generated_at"));
    PAK_TRY_ASSIGN(manifest.source, read_source(document));
    PAK_TRY_ASSIGN(manifest.boot_pack, read_boot_pack(document, manifest.version));
    PAK_TRY(manifest.version == 1 ? read_schema1(document, manifest) : read_schema2(document, manifest));
    return manifest;
}

std::expected<std::string, ClientError> fill_shard_template(std::string_view url_template,
                                                            std::string_view shard_name) {
    const std::string named = replace_all(url_template, SHARD_NAME_PLACEHOLDER, shard_name);
    // The prefix is the first two characters of the shard name: "ab12" fills {sha256_prefix2} with
    // "ab". A shorter name is used whole.
    return checked_path("shard_url_template", replace_all(named, SHARD_PREFIX_PLACEHOLDER, shard_name.substr(0, 2)));
}

std::expected<std::string, ClientError> fill_catalog_template(std::string_view url_template,
                                                              std::string_view namespace_slug) {
    return checked_path("catalog_url_template", replace_all(url_template, SLUG_PLACEHOLDER, namespace_slug));
}

manifest::StoreLayout layout_of(const ManifestDocument& manifest) {
    return manifest::layout_named_by(manifest.boot_pack.url, manifest.catalog_url_template);
}

std::optional<std::string> fixed_name_of(std::string_view release_directory_path) {
    const auto id = manifest::release_id_of_path(release_directory_path);
    if (!id) return std::nullopt;
    const std::size_t prefix = manifest::release_directory_path(*id).size() + 1;
    if (release_directory_path.size() <= prefix) return std::nullopt;
    return std::string(release_directory_path.substr(prefix));
}

std::string schema1_shard_url(const manifest::Digest32& sha256) { return manifest::shard_path(sha256); }

// Gives nothing when the text does not split into a label and an id, or when ResourceNamespace
// rejects the label. The readers above turn that into an error naming the field.
std::optional<EntryKey> parse_shard_key(std::string_view text) {
    const auto parts = manifest::parse_shard_key(text);
    if (!parts || !dat::ResourceNamespace::create(parts->label)) return std::nullopt;
    return EntryKey{std::string(parts->label), parts->file_id};
}

std::string convention_link_path(std::string_view label, std::uint32_t file_id) {
    return manifest::link_path(label, file_id);
}

std::string shard_key_of(const EntryKey& key) { return manifest::format_shard_key(key.label, key.file_id); }

}  // namespace pak::client
