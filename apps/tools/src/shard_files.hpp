#pragma once

#include <filesystem>

#include "error.hpp"
#include "output_layout.hpp"

namespace pak::tools {

// Creates shards/ (and the output directory, if missing) and returns its path.
ToolResult<std::filesystem::path> create_shards_dir(const OutputLayout& layout);

}  // namespace pak::tools
