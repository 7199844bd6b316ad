#include "boot_pack.hpp"
#include "bundle.hpp"
#include "catalogs.hpp"
#include "naming.hpp"
#include "pipelines.hpp"
#include "timing.hpp"
#include "shards.hpp"
#include "symlinks.hpp"

namespace pak::tools {

ToolResult<BakeOutputV2> shard_bundle_v2(const PakSliceOptions& options) {
    if (auto created = create_output_directory(options.output); !created) return std::unexpected(created.error());

    auto bundle = timed("reading", [&] { return read_input_bundle(options); });
    if (!bundle) return std::unexpected(bundle.error());

    auto shards = write_shards_v2(bundle->entries, options.output);
    if (!shards) return std::unexpected(shards.error());

    auto boot_pack =
        timed("boot pack", [&] { return write_boot_pack(bundle->entries, options.boot_landblock, options.output); });
    if (!boot_pack) return std::unexpected(boot_pack.error());
    const std::uint64_t boot_cover_count = boot_pack->covers.size();

    // Two labels sharing a slug would share a catalog file and a link
    // directory, and one namespace's files would be lost to clients.
    if (auto distinct = check_slug_collisions(shards->catalogs); !distinct) {
        return std::unexpected(distinct.error());
    }
    if (auto linked = timed("links", [&] { return write_convention_symlinks(shards->catalogs, options.output); });
        !linked) {
        return std::unexpected(linked.error());
    }
    auto namespaces =
        timed("catalogs", [&] { return write_namespace_catalogs(std::move(shards->catalogs), options.output); });
    if (!namespaces) return std::unexpected(namespaces.error());

    BakeOutputV2 result;
    result.manifest.generated_at = iso_8601_now();
    result.manifest.source = bundle->source;
    result.manifest.boot_pack = manifest::BootPackV2::from(std::move(*boot_pack));
    result.manifest.namespaces = std::move(*namespaces);
    result.shard_count = shards->shard_count;
    result.boot_cover_count = boot_cover_count;

    if (auto written =
            timed("manifest", [&] { return write_manifest_file(options.output, manifest::to_json(result.manifest)); });
        !written) {
        return std::unexpected(written.error());
    }
    return result;
}

}  // namespace pak::tools
