/*
 * Answers both pipeline calls with a validation error; the options are not read and no output is
 * touched.
 */
#include "pipelines.hpp"

namespace pak::tools {

ToolResult<manifest::Manifest> shard_bundle(const PakSliceOptions&) {
    return std::unexpected(ToolError::validation("the schema 1 pipeline is not built yet"));
}

ToolResult<BakeOutputV2> shard_bundle_v2(const PakSliceOptions&) {
    return std::unexpected(ToolError::validation("the schema 2 pipeline is not built yet"));
}

}  // namespace pak::tools
