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

// Creates or truncates `name` inside the open directory `directory_fd`
// (0o666 before the umask) and writes `bytes` as its whole content: one
// openat instead of a walk of the whole path, for loops that write many files
// into few directories.
std::expected<void, IoError> write_file_at(int directory_fd, std::string_view name,
                                           std::span<const std::uint8_t> bytes);

}  // namespace pak::tools
