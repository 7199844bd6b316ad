#include "bake.hpp"

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <fmt/format.h>

#include "boot/keep_set.hpp"
#include "boot/boot_pack.hpp"
#include "common/file_io.hpp"
#include "run/interrupt.hpp"
#include "common/try.hpp"
#include "common/utc_stamp.hpp"
#include "run/stamps.hpp"
#include "run/timing.hpp"

namespace pak::tools {

std::uint32_t schema_of(const BakeOutput& output) {
    if (const auto* v1 = std::get_if<BakeOutputV1>(&output)) return v1->manifest.version;
    return std::get<BakeOutputV2>(output).manifest.version;
}

std::uint64_t shard_count_of(const BakeOutput& output) {
    // Schema 1 counts manifest members, schema 2 distinct shard files.
    if (const auto* v1 = std::get_if<BakeOutputV1>(&output)) return v1->member_count;
    return std::get<BakeOutputV2>(output).shard_count;
}

std::uint64_t boot_cover_count_of(const BakeOutput& output) {
    if (const auto* v1 = std::get_if<BakeOutputV1>(&output)) return v1->boot_cover_count;
    return std::get<BakeOutputV2>(output).boot_cover_count;
}

// The reference points into `output`, so it must not outlive the variant it was taken from.
const NamespaceTotalsMap& namespaces_of(const BakeOutput& output) {
    if (const auto* v1 = std::get_if<BakeOutputV1>(&output)) return v1->namespaces;
    return std::get<BakeOutputV2>(output).namespaces;
}

// A version other than 1 or 2, say 3, gives a validation error before either pipeline runs.
ToolResult<BakeOutput> shard_bundle_dispatch(const PakSliceOptions& options) {
    switch (options.manifest_version) {
        case 1: return shard_bundle(options);
        case 2: return shard_bundle_v2(options);
        default:
            return std::unexpected(ToolError::validation(fmt::format(
                "unsupported manifest version {}: this build supports 1 or 2", options.manifest_version)));
    }
}

ToolResult<BakeStart> begin_bake(OutputDirectory& output, const PakSliceOptions& options) {
    BakeStart start;
    auto epoch = parse_source_date_epoch(std::getenv(SOURCE_DATE_EPOCH.data()));
    if (!epoch) return std::unexpected(ToolError::validation(std::move(epoch.error())));
    start.source_date_epoch = *epoch;
    PAK_TRY(output.open_for_bake());
    start.rebake = timed("state", [&] { return Rebake::prepare(output, options,
                                {options.manifest_version, options.boot_landblock, options.full, options.layout,
                                 !options.channel.empty()},
                                start.source_date_epoch); });
    if (start.rebake->unchanged()) return start;
    // A re-bake compares what it reads with the shards already there.
    start.existing_shards = start.rebake->take_existing_shards();
    const ReadAgainstOutput check{start.existing_shards.get(),
                                  [&](std::string_view label, std::uint32_t file_id) {
                                      return boot_pack_reads_from_memory(label, file_id, options.boot_landblock);
                                  },
                                  start.rebake->known_in_output()};
    PAK_TRY_ASSIGN(start.bundle, timed("reading", [&] {
                       return read_input_bundle(options, start.existing_shards != nullptr ? &check : nullptr,
                                                start.rebake.get());
                   }));
    PAK_TRY(stop_if_interrupted());
    PAK_TRY(start.rebake->after_reading(output));
    // A channel's bake leaves the release manifest.json serves in place.
    if (!start.rebake->unchanged() && options.channel.empty()) start.replaced = start.rebake->replaced_release(output);
    return start;
}

ToolResult<StagedBootPack> boot_pack_of(const BakeStart& start, const BundleEntries& entries,
                                        const PakSliceOptions& options, const OutputDirectory& output) {
    if (auto served = start.rebake->served_boot_pack(entries)) return std::move(*served);
    return stage_boot_pack(entries, options.boot_landblock, output, start.existing_shards.get());
}

BundleRelease::BundleRelease(InputBundle bundle) {
    try {
        thread_ = std::thread([freed = std::move(bundle)]() mutable { freed = InputBundle{}; });
    } catch (const std::system_error&) {
        // The bundle went into the task, which is gone again: freed at once.
    }
}

BundleRelease::~BundleRelease() {
    if (thread_.joinable()) thread_.join();
}

BakeOutputV1 unchanged_output_v1(const Rebake& rebake) {
    BakeOutputV1 result;
    result.manifest.version = 1;
    result.member_count = rebake.shard_count();
    result.boot_cover_count = rebake.boot_cover_count();
    result.namespaces = rebake.release_namespaces();
    // Every shard file of the release was kept as it was.
    bake_tally::shard_reused(rebake.distinct_content_count());
    return result;
}

BakeOutputV2 unchanged_output_v2(const Rebake& rebake) {
    BakeOutputV2 result;
    result.shard_count = rebake.shard_count();
    result.boot_cover_count = rebake.boot_cover_count();
    result.namespaces = rebake.release_namespaces();
    // Every shard file of the release was kept as it was.
    bake_tally::shard_reused(rebake.distinct_content_count());
    return result;
}

}  // namespace pak::tools
