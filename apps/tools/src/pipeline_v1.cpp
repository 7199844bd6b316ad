#include "bake.hpp"
#include "boot/boot_pack.hpp"
#include "input/bundle.hpp"
#include "common/try.hpp"
#include "run/interrupt.hpp"
#include "run/stamps.hpp"
#include "release/signing.hpp"
#include "output/shards.hpp"
#include "run/timing.hpp"

namespace pak::tools {

ToolResult<BakeOutputV1> shard_bundle(const PakSliceOptions& options) {
    OutputDirectory output(options.output);
    PAK_TRY_ASSIGN(BakeStart start, begin_bake(output, options));
    if (start.rebake->unchanged()) {
        PAK_TRY(finish_release(options, options.output, start.source_date_epoch));
        return unchanged_output_v1(*start.rebake);
    }
    InputBundle& bundle = start.bundle;
    PAK_TRY_ASSIGN(const ShardRecords shards, write_shards(bundle.entries, output));
    PAK_TRY(stop_if_interrupted());
    PAK_TRY_ASSIGN(StagedBootPack staged_boot_pack,
                   timed("boot pack", [&] { return boot_pack_of(start, bundle.entries, options, output); }));
    PAK_TRY(stop_if_interrupted());

    // Nothing reads the bundle after the boot pack. Its bytes are mapped
    // apart from the heap and go back to the system as it goes; the rest is a
    // hundred megabytes of heap, kept for what the process allocates next
    // (trimming it took a tenth of a second at a million entries).
    const manifest::ManifestSource source = bundle.source;
    BakeOutputV1 result;
    result.namespaces = namespace_totals(bundle.entries);
    result.replaced = std::move(start.replaced);
    const BundleRelease freeing(std::move(bundle));

    manifest::Manifest& manifest = result.manifest;
    manifest.version = 1;
    manifest.generated_at = generation_stamp(start.source_date_epoch);
    manifest.source = source;
    manifest.boot_pack = staged_boot_pack.boot_pack;
    const std::vector<std::size_t> members = members_in_key_order(shards);
    result.member_count = members.size();
    result.boot_cover_count = manifest.boot_pack.covers.size();

    PAK_TRY(timed("manifest", [&] {
        return switch_release(output, StagedRelease{staged_boot_pack, false, nullptr, options.durable},
                              [&](int fd) { return write_manifest_v1_text(fd, manifest, shards, members); });
    }));
    start.rebake->record(output, {result.member_count, result.boot_cover_count, {}, std::move(staged_boot_pack.built_from)});
    PAK_TRY(finish_release(options, options.output, start.source_date_epoch));
    return result;
}

}  // namespace pak::tools
