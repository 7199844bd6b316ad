#include "bake.hpp"

#include <fmt/format.h>

#include "common/file_io.hpp"
#include "common/try.hpp"
#include "timing.hpp"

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

ToolResult<void> create_output_directory(const OutputLayout& layout) {
    if (auto created = pak::create_directories(layout.root()); !created) {
        return std::unexpected(ToolError::io("create output dir", layout.root(), created.error()));
    }
    return {};
}

ToolResult<InputBundle> create_output_and_read_bundle(const OutputLayout& layout, const PakSliceOptions& options) {
    PAK_TRY(create_output_directory(layout));
    return timed("reading", [&] { return read_input_bundle(options); });
}

ToolResult<void> write_manifest_file(const OutputLayout& layout, std::string_view json) {
    if (auto written = write_file(layout.manifest(), json); !written) {
        return std::unexpected(ToolError::write_failed(layout.manifest(), written.error()));
    }
    return {};
}

}  // namespace pak::tools
