#include <fmt/format.h>
#include <malloc.h>

#include "boot_pack.hpp"
#include "bundle.hpp"
#include "common/quoted.hpp"
#include "common/file_io.hpp"
#include "naming.hpp"
#include "pipelines.hpp"
#include "timing.hpp"
#include "shards.hpp"

namespace pak::tools {

ToolResult<void> create_output_directory(const std::filesystem::path& output) {
    if (auto created = pak::create_directories(output); !created) {
        return std::unexpected(ToolError::validation(
            fmt::format("create output dir {}: {}", quote_path(output.native()), created.error().display())));
    }
    return {};
}

ToolResult<void> write_manifest_file(const std::filesystem::path& output, std::string_view json) {
    const auto path = output / "manifest.json";
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    if (auto written = write_file(path, bytes); !written) {
        return std::unexpected(ToolError::write_failed(path, written.error()));
    }
    return {};
}

ToolResult<manifest::Manifest> shard_bundle(const PakSliceOptions& options) {
    if (auto created = create_output_directory(options.output); !created) return std::unexpected(created.error());

    auto bundle = timed("reading", [&] { return read_input_bundle(options); });
    if (!bundle) return std::unexpected(bundle.error());

    auto shards = write_shards(bundle->entries, options.output);
    if (!shards) return std::unexpected(shards.error());

    auto boot_pack =
        timed("boot pack", [&] { return write_boot_pack(bundle->entries, options.boot_landblock, options.output); });
    if (!boot_pack) return std::unexpected(boot_pack.error());

    // Nothing reads the bundle after the boot pack; letting it go before the
    // manifest text is built keeps the two from adding up at the peak.
    const manifest::ManifestSource source = bundle->source;
    *bundle = InputBundle{};
    ::malloc_trim(0);  // hand the freed pages back, so the peak really drops

    manifest::Manifest manifest;
    manifest.version = 1;
    manifest.generated_at = iso_8601_now();
    manifest.source = source;
    manifest.boot_pack = std::move(*boot_pack);
    manifest.shards = manifest_shards(*shards);
    *shards = ShardRecords{};

    if (auto written = timed("manifest", [&] { return write_manifest_file(options.output, manifest::to_json(manifest)); });
        !written) {
        return std::unexpected(written.error());
    }
    return manifest;
}

}  // namespace pak::tools
