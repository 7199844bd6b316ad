#include "run/output_directory.hpp"

#include <cerrno>
#include <fmt/format.h>

#include "common/quoted.hpp"
#include "common/try.hpp"

namespace pak::tools {

OutputDirectory::~OutputDirectory() {
    if (!temporary_.valid()) return;
    (void)remove_directory_contents(temporary_.get());
    temporary_.reset();
    (void)remove_directory_at(root_.get(), TEMPORARY_DIRECTORY);
}

ToolResult<void> OutputDirectory::open_for_bake() {
    if (auto created = pak::create_directories(layout_.root()); !created) {
        return std::unexpected(ToolError::io("create output dir", layout_.root(), created.error()));
    }
    auto locked = lock_directory(layout_.root());
    if (!locked) {
        if (locked.error().is_os(EWOULDBLOCK)) {
            return std::unexpected(ToolError::validation(fmt::format(
                "output dir {} is in use by another bake or prune", quote_path(layout_.root().native()))));
        }
        return std::unexpected(ToolError::io("lock output dir", layout_.root(), locked.error()));
    }
    root_ = std::move(*locked);
    if (auto cleared = clear_leftovers(); !cleared) {
        return std::unexpected(
            ToolError::io("clear temporary dir", layout_.root() / TEMPORARY_DIRECTORY, cleared.error()));
    }
    return {};
}

IoResult OutputDirectory::clear_leftovers() {
    auto leftovers = open_directory_beneath(root_.get(), TEMPORARY_DIRECTORY, true);
    if (leftovers) return remove_directory_contents(leftovers->get());
    if (leftovers.error().is_os(ENOENT)) return {};
    // Not a directory of ours (a file or a planted link): the name is ours, so it goes.
    if (leftovers.error().is_os(ELOOP) || leftovers.error().is_os(ENOTDIR)) {
        return remove_file_at(root_.get(), TEMPORARY_DIRECTORY);
    }
    return std::unexpected(leftovers.error());
}

std::expected<int, IoError> OutputDirectory::open_root(bool create_missing) const {
    if (root_.valid()) return root_.get();
    auto opened = open_directory(layout_.root());
    if (!opened && create_missing && opened.error().is_os(ENOENT)) {
        PAK_TRY(pak::create_directories(layout_.root()));
        opened = open_directory(layout_.root());
    }
    if (!opened) return std::unexpected(opened.error());
    root_ = std::move(*opened);
    return root_.get();
}

std::expected<int, IoError> OutputDirectory::root(bool create_missing) const {
    const std::lock_guard lock(mutex_);
    return open_root(create_missing);
}

std::expected<int, IoError> OutputDirectory::temporary() const {
    const std::lock_guard lock(mutex_);
    if (temporary_.valid()) return temporary_.get();
    PAK_TRY_ASSIGN(const int root, open_root(false));
    PAK_TRY(make_directory_beneath(root, TEMPORARY_DIRECTORY));
    PAK_TRY_ASSIGN(temporary_, open_directory_beneath(root, TEMPORARY_DIRECTORY, true));
    return temporary_.get();
}

std::expected<int, IoError> OutputDirectory::open_below_root(std::string_view name, UniqueFd& opened) const {
    const std::lock_guard lock(mutex_);
    if (opened.valid()) return opened.get();
    PAK_TRY_ASSIGN(const int root, open_root(false));
    PAK_TRY_ASSIGN(opened, open_directory_beneath(root, name, true));
    return opened.get();
}

std::expected<int, IoError> OutputDirectory::shards() const { return open_below_root(SHARDS_DIRECTORY, shards_); }

std::expected<int, IoError> OutputDirectory::catalogs() const { return open_below_root(CATALOG_DIRECTORY, catalogs_); }

void OutputDirectory::catalogs_switched() const {
    const std::lock_guard lock(mutex_);
    catalogs_.reset();
}

std::string OutputDirectory::temporary_name(std::string_view stem) const {
    return fmt::format("{}.{}", stem, next_name_.fetch_add(1, std::memory_order_relaxed));
}

IoResult OutputDirectory::replace_file(int directory_fd, std::string_view name,
                                       std::span<const std::uint8_t> bytes) const {
    PAK_TRY_ASSIGN(const int temporary_fd, temporary());
    return replace_file_at(temporary_fd, temporary_name(name), directory_fd, name, bytes);
}

}  // namespace pak::tools
