#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "bundle.hpp"
#include "catalogs.hpp"
#include "error.hpp"
#include "manifest/manifest.hpp"

namespace pak::tools {

// Schema 1: writes shards/<sha256>.bin once per distinct content and returns
// one member per bundle entry, keyed by shard key.
ToolResult<std::map<std::string, manifest::ShardEntry>> write_shards(const BundleEntries& entries,
                                                                     const std::filesystem::path& output);

// What the schema 2 shard writer returns: the per-namespace catalog entries
// and the number of distinct shard files written.
struct ShardsV2 {
    CatalogMap catalogs;
    std::uint64_t shard_count = 0;
};

// Schema 2: writes shards/<2 hex>/<32 hex>.bin once per distinct content.
ToolResult<ShardsV2> write_shards_v2(const BundleEntries& entries, const std::filesystem::path& output);

}  // namespace pak::tools
