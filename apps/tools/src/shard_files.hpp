#pragma once

#include <cstdint>
#include <filesystem>
#include <expected>
#include <span>
#include <string_view>

#include "common/io_error.hpp"
#include "error.hpp"

namespace pak::tools {

// Creates output/shards (and output, if missing) and returns its path.
ToolResult<std::filesystem::path> create_shards_dir(const std::filesystem::path& output);

}  // namespace pak::tools
