#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/source.hpp"

namespace pak::client {

// One thing found under a directory of the store, by its path relative to the store.
struct TreeEntry {
    enum class Kind { File, Link, Directory, Other };

    std::string path;
    Kind kind = Kind::Other;
};

// A baked output directory on disk. Every access goes through the descriptor
// of the directory opened once: a path never resolves outside it (a link that
// leads out fails as Refused), listings and removals follow no link at all,
// and a named pipe or device met where a file should be is refused rather
// than opened for reading.
class DirectorySource final : public Source {
public:
    ~DirectorySource() override;
    DirectorySource(const DirectorySource&) = delete;
    DirectorySource& operator=(const DirectorySource&) = delete;

    static std::expected<std::unique_ptr<DirectorySource>, ClientError> open(const std::string& path);

    const std::string& name() const override { return name_; }
    FetchResult fetch(std::string_view path, std::uint64_t size_limit) override;
    void fetch_many(std::span<const FetchRequest> requests, unsigned parallel, const FetchConsumer& consume) override;

    // The stored targets of the links `names` inside `directory`, one result
    // per name: Missing when nothing is there, Failed when it is not a link.
    std::vector<std::expected<std::string, FetchError>> read_links(std::string_view directory,
                                                                   std::span<const std::string> names);

    // Everything under `directory`, depth first, each directory listed after
    // its contents and `directory` itself last; links are listed, never
    // followed. A missing directory (or a file in its place) gives an empty list.
    std::expected<std::vector<TreeEntry>, ClientError> walk(std::string_view directory);

    // When a file, link or directory was last modified, in seconds since
    // 1970; a link's own time, never its target's.
    std::expected<std::int64_t, ClientError> modified_time(std::string_view path);

    // Removes a file or link (not a directory).
    std::expected<void, ClientError> remove_file(std::string_view path);

    // Makes the directory at `path` and every missing one on the way, as
    // mkdir -p would, following no link.
    std::expected<void, ClientError> make_directories(std::string_view path);

    // Removes an empty directory.
    std::expected<void, ClientError> remove_directory(std::string_view path);

    // Writes `bytes` to a new file in the temporary directory of the store
    // and renames it over `path` once complete, so that a reader of `path`
    // sees the old file or the new one, never a part; a link at `path` is
    // replaced, not followed. A temporary directory this call had to make is
    // removed again.
    std::expected<void, ClientError> replace_file(std::string_view path, std::span<const std::uint8_t> bytes);

private:
    DirectorySource(int descriptor, std::string name) : descriptor_(descriptor), name_(std::move(name)) {}

    int descriptor_;
    std::string name_;
};

}  // namespace pak::client
