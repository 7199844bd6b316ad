// boot.tma: the boot pack staged, then put in place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "input/bundle.hpp"
#include "run/error.hpp"
#include "input/existing_shards.hpp"
#include "manifest/digest.hpp"
#include "manifest/manifest.hpp"
#include "run/output_directory.hpp"

namespace pak::tools {

// A complete boot pack under a temporary name, not yet in place.
struct StagedBootPack {
    manifest::BootPack boot_pack;  // describes the staged file
    std::string temporary_name;    // in the output's temporary directory; empty where the served one stays
    std::vector<BootPackFile> built_from;  // in bundle order

    // The boot pack served already is this one: there is nothing to rename.
    bool keeps_served() const { return temporary_name.empty(); }
};

// Writes the boot pack (every bundle entry of the boot keep set, in bundle
// order) under a temporary name and describes the file as read back from
// disk. Its errors name <output>/boot.tma, a directory standing there
// included, as if it were written in place. Bytes a re-bake set aside are
// read back through `shards`.
ToolResult<StagedBootPack> stage_boot_pack(const BundleEntries& entries, std::uint32_t boot_landblock,
                                           const OutputDirectory& output, ExistingShards* shards = nullptr);

// Renames the staged boot pack over <output>/boot.tma. The previous
// manifest describes the previous boot.tma by size and digest, so the
// pipelines do this last before the manifest: a run that fails earlier
// leaves the previous pair, which agree.
ToolResult<void> publish_boot_pack(const StagedBootPack& staged, const OutputDirectory& output);

// Both at once, for a boot pack nothing else refers to.
ToolResult<manifest::BootPack> write_boot_pack(const BundleEntries& entries, std::uint32_t boot_landblock,
                                               const OutputDirectory& output);

}  // namespace pak::tools
