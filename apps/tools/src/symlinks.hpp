#pragma once

#include <filesystem>

#include "catalogs.hpp"
#include "error.hpp"

namespace pak::tools {

// Gives every catalog entry its conventional address: the link
// shards/<slug>/0x<ID>.bin with the relative target ../<P>/<H>.bin, where H
// is the 32-digit shard name and P its first two digits. Whatever
// non-directory stood at a link path is replaced. Checks the slugs first, so
// a collision fails before any link is made.
ToolResult<void> write_convention_symlinks(const CatalogMap& catalogs, const std::filesystem::path& output);

}  // namespace pak::tools
