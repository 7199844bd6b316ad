// One shard file stored under its name, and the batches a re-bake compares ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "input/bundle_types.hpp"
#include "common/file_comparer.hpp"
#include "common/file_io.hpp"
#include "run/error.hpp"
#include "run/output_directory.hpp"
#include "run/threads.hpp"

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
// `known`: the comparison with the file at the name, where already made.
IoResult store_shard_file(const OutputDirectory& output, int directory_fd, bool fresh_directory,
                          std::string_view name, std::span<const std::uint8_t> bytes,
                          std::optional<Comparison> known = std::nullopt);

// The lane of shard files [k * SHARDS_COMPARED_TOGETHER, ...) of `count`.
Lane shard_lane(std::size_t k, std::size_t count);

// run_lanes_in_order over `count` shard files, a lane per compared batch.
template <class Task>
ToolResult<void> run_in_shard_lanes(std::size_t count, Task&& task, unsigned threads = WRITER_THREADS) {
    const std::size_t lanes = (count + SHARDS_COMPARED_TOGETHER - 1) / SHARDS_COMPARED_TOGETHER;
    return run_lanes_in_order(
        lanes, [count](std::size_t k) { return shard_lane(k, count); }, std::forward<Task>(task), threads);
}

// What a re-bake knows of the files already at the shard names before it
// stores them: compared a lane at a time through a FileComparer of the
// storing thread's own. Only a speed-up: a file it knows nothing of is
// compared by store_shard_file, which reports every error.
class ComparedAhead {
public:
    explicit ComparedAhead(std::size_t count) : known_(count) {}

    // Call with each file's index before storing the file: at the first file
    // of a lane, compares the lane's files. `locate(i, name)` sets `name` and
    // returns file i's directory and bytes (its name is set here), with
    // directory -1 where the file is not to be compared ahead.
    template <class Locate>
    void compare_lane_at(std::size_t index, Locate&& locate) {
        if (index % SHARDS_COMPARED_TOGETHER != 0) return;
        const Lane lane = shard_lane(index / SHARDS_COMPARED_TOGETHER, known_.size());
        Scratch& scratch = scratch_of_thread();
        scratch.names.resize(lane.end - lane.begin);
        scratch.files.clear();
        scratch.indices.clear();
        for (std::size_t i = lane.begin; i < lane.end; ++i) {
            FileToCompare file = locate(i, scratch.names[i - lane.begin]);
            if (file.directory_fd < 0) continue;
            file.name = scratch.names[i - lane.begin];
            scratch.files.push_back(file);
            scratch.indices.push_back(i);
        }
        finish(scratch);
    }

    // What is known of file `i`; call on the thread that compared it.
    std::optional<Comparison> at(std::size_t i) const { return known_[i]; }

private:
    struct Scratch {
        std::vector<std::string> names;
        std::vector<FileToCompare> files;
        std::vector<std::size_t> indices;
        std::vector<std::optional<Comparison>> answers;
    };
    static Scratch& scratch_of_thread();
    void finish(Scratch& scratch);

    std::vector<std::optional<Comparison>> known_;
};

// What is known of the file at the shard name of `bytes`, the `index`-th
// file of `ahead`: found to hold them as they were read, or compared ahead.
inline std::optional<Comparison> known_comparison(const EntryBytes& bytes, const ComparedAhead& ahead,
                                                  std::size_t index) {
    if (bytes.in_output()) return Comparison::Same;
    return ahead.at(index);
}

}  // namespace pak::tools
