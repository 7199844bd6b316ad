#include "shard_files.hpp"

#include <cerrno>

#include "common/try.hpp"

namespace pak::tools {

ToolResult<MadeDirectory> create_shards_dir(const OutputDirectory& output) {
    auto made = [&]() -> std::expected<MadeDirectory, IoError> {
        PAK_TRY_ASSIGN(const int root, output.root(true));
        return make_directories_beneath(root, SHARDS_DIRECTORY);
    }();
    if (!made) return std::unexpected(ToolError::io("create shards dir", output.layout().shards(), made.error()));
    return std::move(*made);
}

IoResult store_shard_file(const OutputDirectory& output, int directory_fd, bool fresh_directory,
                          std::string_view name, std::span<const std::uint8_t> bytes) {
    if (!fresh_directory) {
        PAK_TRY_ASSIGN(const Comparison comparison, compare_file_at(directory_fd, name, bytes));
        switch (comparison) {
            case Comparison::Same: return {};
            case Comparison::Missing: break;
            case Comparison::Directory: return std::unexpected(IoError::from_errno(EISDIR));
            case Comparison::Different: return output.replace_file(directory_fd, name, bytes);
        }
    }
    // Exclusive: a name that appeared meanwhile (or a link planted there) is
    // never written through.
    auto created = write_file_at(directory_fd, name, bytes, CreateMode::Exclusive);
    if (!created && created.error().is_os(EEXIST)) return output.replace_file(directory_fd, name, bytes);
    return created;
}

}  // namespace pak::tools
