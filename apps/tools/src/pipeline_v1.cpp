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
    OutputDirectory output(options.output);
    PAK_TRY_ASSIGN(BakeStart start, begin_bake(output, options));
    InputBundle& bundle = start.bundle;
    PAK_TRY_ASSIGN(ShardRecords shards, write_shards(bundle.entries, output));
    PAK_TRY_ASSIGN(StagedBootPack staged_boot_pack, timed("boot pack", [&] {
                       return stage_boot_pack(bundle.entries, options.boot_landblock, output);
                   }));

    // Nothing reads the bundle after the boot pack; letting it go before the
    // manifest text is built keeps the two from adding up at the peak.
    const manifest::ManifestSource source = bundle.source;
    bundle = InputBundle{};
    ::malloc_trim(0);  // hand the freed pages back, so the peak really drops

    manifest::Manifest manifest;
    manifest.version = 1;
    manifest.generated_at = generation_stamp(start.source_date_epoch);
    manifest.source = source;
    manifest.boot_pack = staged_boot_pack.boot_pack;
    manifest.shards = manifest_shards(shards);
    shards = ShardRecords{};

    PAK_TRY(timed("manifest", [&] {
        return publish_boot_pack_and_manifest(output, staged_boot_pack, manifest::to_json(manifest));
    }));
    return manifest;
}

}  // namespace pak::tools
