#pragma once

#include <cstdint>
#include <variant>

#include "error.hpp"
#include "manifest/manifest.hpp"
#include "manifest/v2.hpp"
#include "options.hpp"

namespace pak::tools {

// What a schema 2 run returns besides its manifest.
struct BakeOutputV2 {
    manifest::ManifestV2 manifest;
    std::uint64_t shard_count = 0;       // distinct shard files written
    std::uint64_t boot_cover_count = 0;  // entries of the boot pack
};

// The result of one successful pipeline run.
using BakeOutput = std::variant<manifest::Manifest, BakeOutputV2>;

// The three numbers of the driver's summary line.
std::uint32_t schema_of(const BakeOutput& output);
std::uint64_t shard_count_of(const BakeOutput& output);
std::uint64_t boot_cover_count_of(const BakeOutput& output);

// Runs the pipeline that `options.manifest_version` selects.
ToolResult<BakeOutput> shard_bundle_dispatch(const PakSliceOptions& options);

}  // namespace pak::tools
