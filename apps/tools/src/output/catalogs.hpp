// The per-namespace catalogs (manifest/<slug>.bin), staged for the switch.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "run/error.hpp"
#include "manifest/catalog.hpp"
#include "run/output_directory.hpp"

namespace pak::tools {

// Hashes labels held as std::string or looked up as std::string_view alike,
// so a lookup by a borrowed label allocates nothing.
struct LabelHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view label) const { return std::hash<std::string_view>{}(label); }
};

// Per namespace label, the catalog entries of its bundle entries in bundle
// order (ascending file id). Built by the schema 2 shard writer, read by the
// link writer, consumed by the catalog writer.
using CatalogMap = std::unordered_map<std::string, std::vector<manifest::CatalogEntry>, LabelHash, std::equal_to<>>;

// Fails when two labels have the same slug ("eor/portal" and "eor-portal"):
// they would share one catalog file and one link directory, and one
// namespace's files would be lost to clients. Also fails for a slug that is
// no name of its own ("", "." or ".."), whose links would land in shards/
// itself or above it. The message names the first
// such pair in sorted order, so it does not depend on the map's order.
ToolResult<void> check_slug_collisions(const CatalogMap& catalogs);

// Whether an entry of manifest/ is kept across the release switch: anything
// but a catalog (a file named *.bin) of the previous release.
bool carried_across_switch(const DirectoryEntry& entry);

// Moves the directories of the previous release's manifest/ (`previous_fd`,
// after the switch) into the served one, where nothing stands at their names.
void carry_directories_over(int previous_fd, int served_fd);

// Writes the catalog <slug>.bin of every namespace of the map into the
// staging directory, which the release switch exchanges with manifest/, and
// returns the labels sorted by their bytes. Errors name the files as
// manifest/<slug>.bin. The slugs must be distinct (check_slug_collisions):
// two labels of one slug would share one file.
ToolResult<std::vector<std::string>> stage_namespace_catalogs(CatalogMap&& catalogs, const OutputDirectory& output);

}  // namespace pak::tools
