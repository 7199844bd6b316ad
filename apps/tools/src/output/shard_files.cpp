#include "output/shard_files.hpp"

#include "run/tally.hpp"

#include <algorithm>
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
                          std::string_view name, std::span<const std::uint8_t> bytes,
                          std::optional<Comparison> known) {
    if (!fresh_directory) {
        if (!known) {
            PAK_TRY_ASSIGN(known, compare_file_at(directory_fd, name, bytes));
        }
        const Comparison comparison = *known;
        switch (comparison) {
            case Comparison::Same:
                bake_tally::shard_reused();
                return {};
            case Comparison::Missing: break;
            case Comparison::Directory: return std::unexpected(IoError::from_errno(EISDIR));
            case Comparison::Different:
                PAK_TRY(output.replace_file(directory_fd, name, bytes));
                bake_tally::shard_written(bytes.size());
                return {};
        }
    }
    // Bytes set aside were in the file at this name when they were read; the
    // file has gone since, and so has the only copy of them.
    if (bytes.data() == nullptr && !bytes.empty()) return std::unexpected(IoError::from_errno(ENOENT));
    // Exclusive: a name that appeared meanwhile (or a link planted there) is
    // never written through.
    auto created = write_file_at(directory_fd, name, bytes, CreateMode::Exclusive);
    if (!created && created.error().is_os(EEXIST)) created = output.replace_file(directory_fd, name, bytes);
    if (created) bake_tally::shard_written(bytes.size());
    return created;
}

Lane shard_lane(std::size_t k, std::size_t count) {
    const std::size_t begin = k * SHARDS_COMPARED_TOGETHER;
    return Lane{begin, std::min(count, begin + SHARDS_COMPARED_TOGETHER)};
}

ComparedAhead::Scratch& ComparedAhead::scratch_of_thread() {
    thread_local Scratch scratch;
    return scratch;
}

void ComparedAhead::finish(Scratch& scratch) {
    if (scratch.files.empty()) return;
    // One queue per thread, kept for the thread's life: setting one up costs
    // more than a batch saves.
    thread_local FileComparer comparer;
    comparer.compare(scratch.files, scratch.answers);
    for (std::size_t n = 0; n < scratch.indices.size(); ++n) known_[scratch.indices[n]] = scratch.answers[n];
}

}  // namespace pak::tools
