#pragma once

#include <filesystem>

#include "dat/error.hpp"
#include "namespace_summary.hpp"
#include "world_layout.hpp"

namespace pak::world {

// The local DAT file ("eor/local"): interface textures, string tables,
// layouts and fonts, in 1 KiB blocks.
dat::DatResult<NamespaceSummary> write_local_dat(const WorldLayout& layout, const std::filesystem::path& path);

}  // namespace pak::world
