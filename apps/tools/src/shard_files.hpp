#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/file_io.hpp"
#include "error.hpp"
#include "output_directory.hpp"

namespace pak::tools {

// Makes shards/ (and the output directory, if missing) and opens it.
ToolResult<MadeDirectory> create_shards_dir(const OutputDirectory& output);

// Makes `name` in `directory_fd` hold exactly `bytes`. A file already there
// with those bytes is kept (length compared first, then the bytes); anything
// else at the name is replaced by a complete file in one rename, so a
// client reading the name sees the old file or the new one. A name that
// does not exist yet is created in place: nothing a client reads refers to
// it before this run's catalogs and manifest, and a partial file left by a
// killed run is replaced by the next. `fresh_directory`: made by this run,
// so nothing can stand at the name. A directory at the name is EISDIR.
IoResult store_shard_file(const OutputDirectory& output, int directory_fd, bool fresh_directory,
                          std::string_view name, std::span<const std::uint8_t> bytes);

}  // namespace pak::tools
