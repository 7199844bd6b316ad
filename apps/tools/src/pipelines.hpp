#pragma once

#include "bake.hpp"

namespace pak::tools {

// Schema 1: shards/<sha256>.bin, boot.tma and a manifest listing every entry.
ToolResult<manifest::Manifest> shard_bundle(const PakSliceOptions& options);

// Schema 2: prefixed shards, boot.tma, convention links, namespace catalogs
// and a small manifest with URL templates.
ToolResult<BakeOutputV2> shard_bundle_v2(const PakSliceOptions& options);

}  // namespace pak::tools

namespace pak::tools {

// Step 1 of both pipelines: the output directory with all missing parents.
ToolResult<void> create_output_directory(const std::filesystem::path& output);

// The last step of both pipelines: <output>/manifest.json, created or truncated.
ToolResult<void> write_manifest_file(const std::filesystem::path& output, std::string_view json);

}  // namespace pak::tools
