#pragma once

#include "bake.hpp"

namespace pak::tools {

// Schema 1: shards/<sha256>.bin, boot.tma and a manifest listing every entry.
ToolResult<manifest::Manifest> shard_bundle(const PakSliceOptions& options);

// Schema 2: prefixed shards, boot.tma, convention links, namespace catalogs
// and a small manifest with URL templates.
ToolResult<BakeOutputV2> shard_bundle_v2(const PakSliceOptions& options);

}  // namespace pak::tools
