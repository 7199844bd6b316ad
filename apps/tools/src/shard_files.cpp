#include "shard_files.hpp"

#include <fmt/format.h>

#include "common/quoted.hpp"
#include "common/file_io.hpp"

namespace pak::tools {

ToolResult<std::filesystem::path> create_shards_dir(const std::filesystem::path& output) {
    auto shards_dir = output / "shards";
    if (auto created = pak::create_directories(shards_dir); !created) {
        return std::unexpected(ToolError::validation(fmt::format(
            "create shards dir {}: {}", quote_path(shards_dir.native()), created.error().display())));
    }
    return shards_dir;
}

}  // namespace pak::tools
