#include "shard_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>

#include "common/quoted.hpp"
#include "fs.hpp"

namespace pak::tools {

ToolResult<std::filesystem::path> create_shards_dir(const std::filesystem::path& output) {
    auto shards_dir = output / "shards";
    if (auto created = tools::create_directories(shards_dir); !created) {
        return std::unexpected(ToolError::validation(fmt::format(
            "create shards dir {}: {}", quote_path(shards_dir.native()), created.error().display())));
    }
    return shards_dir;
}

std::expected<void, IoError> write_file_at(int directory_fd, std::string_view name,
                                           std::span<const std::uint8_t> bytes) {
    // Shard names are short and fixed-width; a stack copy avoids a heap string.
    char terminated[128];
    if (name.size() >= sizeof terminated) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
    name.copy(terminated, name.size());
    terminated[name.size()] = '\0';

    UniqueFd file(::openat(directory_fd, terminated, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (file.get() < 0) return std::unexpected(IoError::from_errno(errno));
    if (auto written = write_all(file.get(), bytes); !written) return written;
    return file.close();
}

}  // namespace pak::tools
