#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/digest.hpp"
#include "manifest/manifest.hpp"

namespace pak::manifest {

// The boot pack as the schema 2 manifest shows it: without `covers`.
struct BootPackV2 {
    std::string url;
    std::uint64_t size = 0;
    std::string sha256;

    static BootPackV2 from(BootPack boot_pack);
};

// The signed release file a manifest of the immutable layout names
// (releases/<id>/release-<sha256>.json), by its size and digest.
struct ReleasePointer {
    std::string url;
    std::uint64_t size = 0;
    Digest32 sha256{};

    friend bool operator==(const ReleasePointer&, const ReleasePointer&) = default;
};

// The schema 2 manifest; fields in the order of the JSON keys.
struct ManifestV2 {
    std::uint32_t version = 2;
    std::string generated_at;
    ManifestSource source;
    BootPackV2 boot_pack;
    std::uint32_t catalog_version = 1;
    std::vector<std::string> namespaces;  // sorted by bytes
    std::string shard_url_template{SHARD_URL_TEMPLATE};
    std::optional<std::string> catalog_url_template{std::string(CATALOG_URL_TEMPLATE)};
    // Only a signed manifest of the immutable layout has one, written last;
    // without it the text is that of the fixed layout's manifest.
    std::optional<ReleasePointer> release;
};

// Points the manifest's boot pack and catalogs at the release directory `id`.
void name_release_directory(ManifestV2& manifest, std::string_view id);

// The schema 2 manifest as pretty-printed JSON; an absent catalog template is null.
std::string to_json(const ManifestV2& manifest);

}  // namespace pak::manifest
