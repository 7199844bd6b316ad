#include "bake.hpp"

#include <chrono>
#include <optional>

#include "common/parallel.hpp"
#include "boot/boot_pack.hpp"
#include "input/bundle.hpp"
#include "output/catalogs.hpp"
#include "run/progress.hpp"
#include "common/try.hpp"
#include "run/interrupt.hpp"
#include "run/stamps.hpp"
#include "release/channel.hpp"
#include "release/directory.hpp"
#include "release/history.hpp"
#include "release/signing.hpp"
#include "output/shards.hpp"
#include "output/symlinks.hpp"
#include "run/timing.hpp"

namespace pak::tools {
namespace {

// The shard files, the boot pack and the links, as the release switch takes them.
struct WrittenV2 {
    StagedBootPack boot_pack;
    StagedLinks links;
};

// Gives up the links' wait for shard files unless every file was stored.
class GiveUpUnlessStored {
public:
    explicit GiveUpUnlessStored(StoredShardFiles& stored) : stored_(stored) {}
    GiveUpUnlessStored(const GiveUpUnlessStored&) = delete;
    GiveUpUnlessStored& operator=(const GiveUpUnlessStored&) = delete;
    ~GiveUpUnlessStored() { stored_.give_up(); }

private:
    StoredShardFiles& stored_;
};

// Makes the convention links while the shard files and then the boot pack
// are stored beside them: the links need only the digests, and the largest
// namespace's chain of links is the longest step of a bake. The failure
// reported is the one the steps would meet one after another: the shard
// files', the boot pack's, a slug collision's, the links'.
ToolResult<WrittenV2> write_shards_boot_pack_and_links(const BakeStart& start, ShardPlanV2& plan,
                                                       const PakSliceOptions& options, const OutputDirectory& output) {
    // Two labels sharing a slug would share a catalog file and a link
    // directory, and one namespace's files would be lost to clients: checked
    // before the first link or catalog.
    const ToolResult<void> slugs = check_slug_collisions(plan.shards.catalogs);
    // A channel's bake leaves the links to the default channel.
    static const CatalogMap NO_LINKS;
    const CatalogMap& to_link =
        options.channel.empty() ? start.rebake->links_to_write(plan.shards.catalogs) : NO_LINKS;
    progress::begin_phase("shard files and links", plan.shards.shard_count + (slugs ? link_count(to_link) : 0));

    StoredShardFiles stored_files = shard_files_to_store(plan);
    std::optional<ToolResult<StagedLinks>> links;
    std::chrono::steady_clock::duration link_time{};
    ToolResult<void> stored;
    std::optional<ToolResult<StagedBootPack>> boot_pack;
    // The shard files are step 0: on one thread alone (no second could be
    // started) they are stored before the links that wait for them.
    for_each_index(2, 2, [&](std::size_t step) {
        if (step == 1) {
            if (!slugs) return;
            const auto begun = std::chrono::steady_clock::now();
            links.emplace(stage_convention_symlinks(to_link, output, options.jobs, &stored_files));
            link_time = std::chrono::steady_clock::now() - begun;
            return;
        }
        // Links still waiting give up when storing stops short, however it stops.
        const GiveUpUnlessStored giving_up(stored_files);
        stored = store_shards_v2(plan, output, options.jobs, &stored_files);
        if (stored) stored = stop_if_interrupted();
        if (stored) {
            const auto begun = std::chrono::steady_clock::now();
            boot_pack = boot_pack_of(start, start.bundle.entries, options, output);
            log_phase("boot pack", std::chrono::steady_clock::now() - begun);
        }
    });
    if (links) log_phase("links", link_time);

    PAK_TRY(stored);
    PAK_TRY_ASSIGN(StagedBootPack staged_boot_pack, std::move(*boot_pack));
    PAK_TRY(stop_if_interrupted());
    PAK_TRY(slugs);
    PAK_TRY_ASSIGN(StagedLinks staged_links, std::move(*links));
    return WrittenV2{std::move(staged_boot_pack), std::move(staged_links)};
}

// The end of a channel's bake, its release directory in place: the
// channel's root, the release file's last step and the history entry. The
// state of the default channel's bake stays as it is.
ToolResult<void> switch_channel_and_record(const PakSliceOptions& options, const OutputDirectory& output,
                                           const BakeStart& start, std::string_view release_id,
                                           const BakeOutputV2& result) {
    PAK_TRY_ASSIGN(const std::optional<manifest::Release> signed_release, timed("manifest", [&] {
                       return switch_channel(options, options.output, start.source_date_epoch, options.channel,
                                             result.manifest);
                   }));
    PAK_TRY(finish_release(options, options.output, start.source_date_epoch, signed_release));
    return record_bake_history(output, {release_id, result.manifest.generated_at, &result.namespaces, &signed_release,
                                        options.channel});
}

}  // namespace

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
    PAK_TRY_ASSIGN(ShardPlanV2 plan, plan_shards_v2(bundle.entries, output, options.jobs));
    PAK_TRY_ASSIGN(WrittenV2 written, write_shards_boot_pack_and_links(start, plan, options, output));
    ShardsV2& shards = plan.shards;
    StagedBootPack& staged_boot_pack = written.boot_pack;
    StagedLinks& links = written.links;
    const std::uint64_t boot_cover_count = staged_boot_pack.boot_pack.covers.size();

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
    if (!options.channel.empty()) {
        PAK_TRY(switch_channel_and_record(options, output, start, release_id, result));
        return result;
    }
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
        PAK_TRY(record_bake_history(output, {release_id, result.manifest.generated_at, &result.namespaces, &signed_release, {}}));
    }
    return result;
}

}  // namespace pak::tools
