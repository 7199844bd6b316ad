#include "manifest/release_directory.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <vector>

#include "common/hex.hpp"
#include "manifest/layout.hpp"

namespace pak::manifest {
namespace {

constexpr std::string_view FIXED_NAME = "fixed";
constexpr std::string_view IMMUTABLE_NAME = "immutable";

bool is_lower_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits &&
           std::all_of(text.begin(), text.end(), [](char c) { return hex_digit_value(c, HexCase::Lower) >= 0; });
}

}  // namespace

std::string_view layout_name(StoreLayout layout) {
    return layout == StoreLayout::Immutable ? IMMUTABLE_NAME : FIXED_NAME;
}

std::optional<StoreLayout> parse_layout_name(std::string_view name) {
    if (name == FIXED_NAME) return StoreLayout::Fixed;
    if (name == IMMUTABLE_NAME) return StoreLayout::Immutable;
    return std::nullopt;
}

std::string release_id(std::span<const ReleaseFile> files) {
    std::vector<const ReleaseFile*> ordered;
    ordered.reserve(files.size());
    for (const ReleaseFile& file : files) ordered.push_back(&file);
    std::sort(ordered.begin(), ordered.end(), [](const ReleaseFile* a, const ReleaseFile* b) { return a->path < b->path; });
    std::string listing;
    for (const ReleaseFile* file : ordered) fmt::format_to(std::back_inserter(listing), "{} {} {}\n", file->path, file->size, to_hex(file->sha256));
    const Digest32 digest = Sha256().digest(std::span(reinterpret_cast<const std::uint8_t*>(listing.data()), listing.size()));
    return to_hex(digest).substr(0, RELEASE_ID_LENGTH);
}

bool is_release_id(std::string_view text) { return is_lower_hex(text, RELEASE_ID_LENGTH); }

std::string release_directory_path(std::string_view id) { return fmt::format("{}/{}", RELEASES_DIRECTORY, id); }

std::string release_boot_pack_path(std::string_view id) {
    return fmt::format("{}/{}", release_directory_path(id), BOOT_PACK_FILE);
}

std::string release_catalog_template(std::string_view id) {
    return fmt::format("{}/{}", release_directory_path(id), CATALOG_URL_TEMPLATE);
}

std::string release_catalog_path(std::string_view id, std::string_view label) {
    return fmt::format("{}/{}", release_directory_path(id), catalog_path(label));
}

std::string signed_release_name(const Digest32& sha256) {
    return fmt::format("{}{}{}", SIGNED_RELEASE_PREFIX, to_hex(sha256), SIGNED_RELEASE_SUFFIX);
}

std::string signed_release_path(std::string_view id, const Digest32& sha256) {
    return fmt::format("{}/{}", release_directory_path(id), signed_release_name(sha256));
}

std::string signature_path(std::string_view release_path) {
    return std::string(release_path).append(SIGNATURE_SUFFIX);
}

StoreLayout layout_named_by(std::string_view boot_pack_url, std::string_view catalog_url_template) {
    const auto id = release_id_of_path(boot_pack_url);
    const bool immutable = id && boot_pack_url == release_boot_pack_path(*id) &&
                           catalog_url_template == release_catalog_template(*id);
    return immutable ? StoreLayout::Immutable : StoreLayout::Fixed;
}

std::optional<std::string_view> release_id_of_path(std::string_view path) {
    if (!path.starts_with(RELEASES_DIRECTORY) || path.size() <= RELEASES_DIRECTORY.size() ||
        path[RELEASES_DIRECTORY.size()] != '/') {
        return std::nullopt;
    }
    const std::string_view rest = path.substr(RELEASES_DIRECTORY.size() + 1);
    const std::string_view id = rest.substr(0, rest.find('/'));
    if (!is_release_id(id) || rest.size() <= id.size() + 1) return std::nullopt;
    return id;
}

std::optional<Digest32> signed_release_digest(std::string_view path) {
    const auto id = release_id_of_path(path);
    if (!id) return std::nullopt;
    std::string_view name = path.substr(RELEASES_DIRECTORY.size() + 1 + id->size() + 1);
    if (!name.starts_with(SIGNED_RELEASE_PREFIX) || !name.ends_with(SIGNED_RELEASE_SUFFIX)) return std::nullopt;
    name.remove_prefix(SIGNED_RELEASE_PREFIX.size());
    name.remove_suffix(SIGNED_RELEASE_SUFFIX.size());
    Digest32 digest{};
    if (!hex_decode(name, digest, HexCase::Lower)) return std::nullopt;
    return digest;
}

}  // namespace pak::manifest
