// The output directory, locked for one run and reached through descriptors.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "common/file_io.hpp"
#include "run/error.hpp"
#include "run/output_layout.hpp"

namespace pak::tools {

// The output directory as one run writes it: a CDN may serve it while the
// run goes on, so every file is written under a temporary name in
// `.pak-slice-tmp` and renamed over its final name once complete, and
// everything below the directory is reached through descriptors without
// following links. Built from a layout (or a path, so that a step can be
// handed one directly); descriptors are opened on first use.
class OutputDirectory {
public:
    OutputDirectory(OutputLayout layout) : layout_(std::move(layout)) {}  // NOLINT: implicit by design
    OutputDirectory(const std::filesystem::path& root) : layout_(root) {}  // NOLINT: implicit by design
    OutputDirectory(const OutputDirectory&) = delete;
    OutputDirectory& operator=(const OutputDirectory&) = delete;
    // Removes the temporary directory, on success and on failure alike.
    ~OutputDirectory();

    const OutputLayout& layout() const { return layout_; }

    // The first step of a bake: the directory with all missing parents, an
    // exclusive lock on it (a second bake or a prune fails at once), and
    // the leftovers of killed runs removed.
    ToolResult<void> open_for_bake();

    // The output directory's descriptor. `create_missing` makes the
    // directory with its parents when it does not exist.
    std::expected<int, IoError> root(bool create_missing) const;

    // `.pak-slice-tmp`, made on first use.
    std::expected<int, IoError> temporary() const;

    // shards/ and manifest/ as they stand, each opened on first use and then
    // kept: the steps that look below them share one descriptor. A link at
    // the name is not followed; a failure is not kept, so a directory made
    // later is found.
    std::expected<int, IoError> shards() const;
    std::expected<int, IoError> catalogs() const;
    // The release switch has put another directory at manifest/.
    void catalogs_switched() const;

    // A name in the temporary directory that no other writer of this run uses.
    std::string temporary_name(std::string_view stem) const;

    // Writes `bytes` under a temporary name and renames the complete file
    // over `name` in `directory_fd`; a link at the name is replaced, not followed.
    IoResult replace_file(int directory_fd, std::string_view name, std::span<const std::uint8_t> bytes) const;

private:
    std::expected<int, IoError> open_root(bool create_missing) const;
    std::expected<int, IoError> open_below_root(std::string_view name, UniqueFd& opened) const;
    IoResult clear_leftovers();

    OutputLayout layout_;
    mutable std::mutex mutex_;  // guards the descriptors opened on first use
    mutable UniqueFd root_;
    mutable UniqueFd temporary_;
    mutable UniqueFd shards_;
    mutable UniqueFd catalogs_;
    mutable std::atomic<std::uint64_t> next_name_{0};
};

}  // namespace pak::tools
