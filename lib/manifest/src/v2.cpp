#include "manifest/v2.hpp"

#include <algorithm>

#include "manifest/json.hpp"
#include "manifest/release_directory.hpp"

namespace pak::manifest {

// Takes the pack by value so that its strings can be moved out; its covers list is dropped.
BootPackV2 BootPackV2::from(BootPack boot_pack) {
    return BootPackV2{std::move(boot_pack.url), boot_pack.size, std::move(boot_pack.sha256)};
}

void name_release_directory(ManifestV2& manifest, std::string_view id) {
    manifest.boot_pack.url = release_boot_pack_path(id);
    manifest.catalog_url_template = release_catalog_template(id);
}

std::string to_json(const ManifestV2& manifest) {
    JsonWriter writer;
    begin_manifest_json(writer, {.version = manifest.version,
                                 .generated_at = manifest.generated_at,
                                 .source = manifest.source,
                                 .boot_pack_url = manifest.boot_pack.url,
                                 .boot_pack_size = manifest.boot_pack.size,
                                 .boot_pack_sha256 = manifest.boot_pack.sha256});
    writer.end_object();
    writer.key("catalog_version");
    writer.value(std::uint64_t{manifest.catalog_version});
    writer.key("namespaces");
    writer.begin_array();
    for (const auto& label : manifest.namespaces) writer.value(label);
    writer.end_array();
    writer.key("shard_url_template");
    writer.value(manifest.shard_url_template);
    writer.key("catalog_url_template");
    if (manifest.catalog_url_template) {
        writer.value(*manifest.catalog_url_template);
    } else {
        writer.null();
    }
    if (manifest.release) {
        writer.key("release");
        writer.begin_object();
        writer.key("url");
        writer.value(manifest.release->url);
        writer.key("size");
        writer.value(manifest.release->size);
        writer.key("sha256");
        writer.value(to_hex(manifest.release->sha256));
        writer.end_object();
    }
    writer.end_object();
    return writer.take();
}

}  // namespace pak::manifest
