#pragma once

#include <filesystem>

#include "dat/error.hpp"
#include "namespace_summary.hpp"
#include "world_layout.hpp"

namespace pak::world {

// The cell DAT file ("eor/cell") in 256-byte blocks: for every landblock of
// the world its terrain file, its landblock info record where it has one,
// and its interior cells.
dat::DatResult<NamespaceSummary> write_cell_dat(const WorldLayout& layout, const std::filesystem::path& path);

}  // namespace pak::world
