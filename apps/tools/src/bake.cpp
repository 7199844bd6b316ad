#include "bake.hpp"

#include <fmt/format.h>

#include "pipelines.hpp"

namespace pak::tools {

std::uint32_t schema_of(const BakeOutput& output) {
    if (const auto* v1 = std::get_if<manifest::Manifest>(&output)) return v1->version;
    return std::get<BakeOutputV2>(output).manifest.version;
}

std::uint64_t shard_count_of(const BakeOutput& output) {
    // Schema 1 counts manifest members, schema 2 distinct shard files.
    if (const auto* v1 = std::get_if<manifest::Manifest>(&output)) return v1->shards.size();
    return std::get<BakeOutputV2>(output).shard_count;
}

std::uint64_t boot_cover_count_of(const BakeOutput& output) {
    if (const auto* v1 = std::get_if<manifest::Manifest>(&output)) return v1->boot_pack.covers.size();
    return std::get<BakeOutputV2>(output).boot_cover_count;
}

ToolResult<BakeOutput> shard_bundle_dispatch(const PakSliceOptions& options) {
    switch (options.manifest_version) {
        case 1: return shard_bundle(options);
        case 2: return shard_bundle_v2(options);
        default:
            return std::unexpected(ToolError::validation(fmt::format(
                "unsupported manifest version {}: this build supports 1 or 2", options.manifest_version)));
    }
}

}  // namespace pak::tools
