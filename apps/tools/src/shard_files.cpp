#include "shard_files.hpp"

#include "common/file_io.hpp"

namespace pak::tools {

ToolResult<std::filesystem::path> create_shards_dir(const OutputLayout& layout) {
    auto shards_dir = layout.shards();
    if (auto created = pak::create_directories(shards_dir); !created) {
        return std::unexpected(ToolError::io("create shards dir", shards_dir, created.error()));
    }
    return shards_dir;
}

}  // namespace pak::tools
