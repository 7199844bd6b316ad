#include <malloc.h>

#include "bake.hpp"
#include "boot_pack.hpp"
#include "bundle.hpp"
#include "common/try.hpp"
#include "naming.hpp"
#include "shards.hpp"
#include "timing.hpp"

namespace pak::tools {

ToolResult<manifest::Manifest> shard_bundle(const PakSliceOptions& options) {
    const OutputLayout layout(options.output);
    PAK_TRY_ASSIGN(InputBundle bundle, create_output_and_read_bundle(layout, options));
    PAK_TRY_ASSIGN(ShardRecords shards, write_shards(bundle.entries, layout));
    PAK_TRY_ASSIGN(manifest::BootPack boot_pack, timed("boot pack", [&] {
                       return write_boot_pack(bundle.entries, options.boot_landblock, layout);
                   }));

    // Nothing reads the bundle after the boot pack; letting it go before the
    // manifest text is built keeps the two from adding up at the peak.
    const manifest::ManifestSource source = bundle.source;
    bundle = InputBundle{};
    ::malloc_trim(0);  // hand the freed pages back, so the peak really drops

    manifest::Manifest manifest;
    manifest.version = 1;
    manifest.generated_at = iso_8601_now();
    manifest.source = source;
    manifest.boot_pack = std::move(boot_pack);
    manifest.shards = manifest_shards(shards);
    shards = ShardRecords{};

    PAK_TRY(timed("manifest", [&] { return write_manifest_file(layout, manifest::to_json(manifest)); }));
    return manifest;
}

}  // namespace pak::tools
