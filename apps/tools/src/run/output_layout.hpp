// The paths of one run's output, built from --output.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "manifest/layout.hpp"

namespace pak::tools {

using manifest::BOOT_PACK_FILE;
using manifest::CATALOG_DIRECTORY;
using manifest::MANIFEST_FILE;
using manifest::REBAKE_STATE_FILE;
using manifest::SHARD_SUFFIX;
using manifest::SHARDS_DIRECTORY;
using manifest::STAGED_CATALOG_DIRECTORY;
using manifest::STAGED_LINK_PREFIX;
using manifest::TEMPORARY_DIRECTORY;

// Where everything of one run goes, built from the --output path. The steps
// take this instead of joining names onto the output path themselves. A
// layout is its root and nothing else, so a path converts to one.
class OutputLayout {
public:
    OutputLayout(std::filesystem::path root) : root_(std::move(root)) {}  // NOLINT: implicit by design

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path shards() const { return root_ / SHARDS_DIRECTORY; }
    std::filesystem::path boot_pack() const { return root_ / BOOT_PACK_FILE; }
    std::filesystem::path catalogs() const { return root_ / CATALOG_DIRECTORY; }
    std::filesystem::path manifest() const { return root_ / MANIFEST_FILE; }
    std::filesystem::path rebake_state() const { return root_ / REBAKE_STATE_FILE; }

    // shards/<xx>: the schema 2 shard files whose names begin with `prefix`.
    std::filesystem::path shard_prefix(std::string_view prefix) const { return shards() / prefix; }
    // shards/<slug>: the convention links of one namespace.
    std::filesystem::path link_directory(std::string_view label) const { return root_ / manifest::link_directory(label); }
    // manifest/<slug>.bin: the catalog of one namespace.
    std::filesystem::path catalog(std::string_view label) const { return root_ / manifest::catalog_path(label); }

private:
    std::filesystem::path root_;
};

}  // namespace pak::tools
