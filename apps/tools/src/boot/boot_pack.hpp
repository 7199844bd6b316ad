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

// A key the boot pack was built from: one it keeps where the bundle holds
// it, or one the model walk looked up. Bundles that hold the same entries
// (or the same absences) at every such key give the same boot pack, byte
// for byte, for the walk reads nothing else.
struct BootPackFile {
    std::string label;
    std::uint32_t file_id = 0;
    bool kept = false;
    std::optional<manifest::Digest32> digest;  // none where the bundle held no entry

    friend bool operator==(const BootPackFile&, const BootPackFile&) = default;
};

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
