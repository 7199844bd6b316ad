#pragma once

#include <filesystem>

#include "catalogs.hpp"
#include "error.hpp"
#include "output_directory.hpp"

namespace pak::tools {

// Gives every catalog entry its conventional address: the link
// shards/<slug>/0x<ID>.bin with the relative target ../<P>/<H>.bin, where H
// is the 32-digit shard name and P its first two digits. A link that
// already reads right is kept; whatever else non-directory stood at a link
// path is replaced in one rename, so a client never meets a missing link. The slugs must be distinct
// (check_slug_collisions): two labels of one slug would share one directory.
ToolResult<void> write_convention_symlinks(const CatalogMap& catalogs, const OutputDirectory& output);

}  // namespace pak::tools
