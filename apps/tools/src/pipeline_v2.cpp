#include "bake.hpp"
#include "boot/boot_pack.hpp"
#include "input/bundle.hpp"
#include "output/catalogs.hpp"
#include "common/try.hpp"
#include "run/interrupt.hpp"
#include "run/stamps.hpp"
#include "release/directory.hpp"
#include "release/history.hpp"
#include "release/signing.hpp"
#include "output/shards.hpp"
#include "output/symlinks.hpp"
#include "run/timing.hpp"

namespace pak::tools {

ToolResult<BakeOutputV2> shard_bundle_v2(const PakSliceOptions& options) {
    OutputDirectory output(options.output);
    PAK_TRY_ASSIGN(BakeStart start, begin_bake(output, options));
    if (start.rebake->unchanged()) {
        PAK_TRY(finish_release(options, options.output, start.source_date_epoch));
        // Signing an unchanged release of the immutable layout wrote its root again.
        if (options.signing_key && options.layout == manifest::StoreLayout::Immutable) {
            start.rebake->manifest_rewritten(output);
        }
        return unchanged_output_v2(*start.rebake);
    }
    const InputBundle& bundle = start.bundle;
    PAK_TRY_ASSIGN(ShardsV2 shards, write_shards_v2(bundle.entries, output));
    PAK_TRY(stop_if_interrupted());
    PAK_TRY_ASSIGN(StagedBootPack staged_boot_pack,
                   timed("boot pack", [&] { return boot_pack_of(start, bundle.entries, options, output); }));
    const std::uint64_t boot_cover_count = staged_boot_pack.boot_pack.covers.size();
    PAK_TRY(stop_if_interrupted());

    // Two labels sharing a slug would share a catalog file and a link
    // directory, and one namespace's files would be lost to clients: checked
    // once here, before the first link or catalog.
    PAK_TRY(check_slug_collisions(shards.catalogs));
    PAK_TRY_ASSIGN(StagedLinks links, timed("links", [&] {
                       return stage_convention_symlinks(start.rebake->links_to_write(shards.catalogs), output);
                   }));
    PAK_TRY_ASSIGN(std::vector<std::string> namespaces,
                   timed("catalogs", [&] { return stage_namespace_catalogs(std::move(shards.catalogs), output); }));

    BakeOutputV2 result;
    std::string release_id;
    result.manifest.generated_at = generation_stamp(start.source_date_epoch);
    result.manifest.source = bundle.source;
    result.manifest.boot_pack = manifest::BootPackV2::from(manifest::BootPack(staged_boot_pack.boot_pack));
    if (options.layout == manifest::StoreLayout::Immutable) {
        PAK_TRY_ASSIGN(release_id, timed("release directory", [&] {
                           return write_release_directory(output, staged_boot_pack, namespaces);
                       }));
        manifest::name_release_directory(result.manifest, release_id);
    }
    result.manifest.namespaces = std::move(namespaces);
    result.shard_count = shards.shard_count;
    result.boot_cover_count = boot_cover_count;
    result.namespaces = namespace_totals(bundle.entries);
    result.replaced = std::move(start.replaced);
    // Nothing reads the bundle from here on.
    const BundleRelease freeing(std::move(start.bundle));
    PAK_TRY(stop_if_interrupted());
    std::optional<manifest::Release> signed_release;
    if (options.layout == manifest::StoreLayout::Immutable) {
        PAK_TRY_ASSIGN(signed_release, sign_before_switch(options, options.output, start.source_date_epoch, result.manifest));
    }

    PAK_TRY(timed("manifest", [&] {
        const std::string json = manifest::to_json(result.manifest);
        return switch_release(output, StagedRelease{staged_boot_pack, true, &links, options.durable},
                              [&](int fd) { return write_all(fd, json); });
    }));
    start.rebake->record(output, {result.shard_count, result.boot_cover_count, result.manifest.namespaces,
                                  std::move(staged_boot_pack.built_from)});
    PAK_TRY(finish_release(options, options.output, start.source_date_epoch, signed_release));
    if (options.layout == manifest::StoreLayout::Immutable) {
        PAK_TRY(record_bake_history(output, {release_id, result.manifest.generated_at, &result.namespaces, &signed_release}));
    }
    return result;
}

}  // namespace pak::tools
