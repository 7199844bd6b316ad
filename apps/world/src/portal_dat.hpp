#pragma once

#include <filesystem>

#include "dat/error.hpp"
#include "namespace_summary.hpp"
#include "world_layout.hpp"

namespace pak::world {

// The portal DAT file ("eor/portal"): every kind's range and the fixed files,
// in 1 KiB blocks.
dat::DatResult<NamespaceSummary> write_portal_dat(const WorldLayout& layout, const std::filesystem::path& path);

}  // namespace pak::world
