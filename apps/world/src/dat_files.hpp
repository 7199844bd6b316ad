#pragma once

#include <filesystem>

#include "dat/error.hpp"
#include "namespace_summary.hpp"
#include "world_layout.hpp"

namespace pak::world {

// The portal DAT file ("eor/portal"): every kind's range and the fixed files,
// in 1 KiB blocks.
dat::DatResult<NamespaceSummary> write_portal_dat(const WorldLayout& layout, const std::filesystem::path& path);

// The cell DAT file ("eor/cell") in 256-byte blocks: for every landblock of
// the world its terrain file, its landblock info record where it has one,
// and its interior cells.
dat::DatResult<NamespaceSummary> write_cell_dat(const WorldLayout& layout, const std::filesystem::path& path);

// The local DAT file ("eor/local"): interface textures, string tables,
// layouts and fonts, in 1 KiB blocks.
// `patched` of its files, spread evenly, get one byte more than the
// unpatched world has for them.
dat::DatResult<NamespaceSummary> write_local_dat(const WorldLayout& layout, const std::filesystem::path& path,
                                                 std::uint32_t patched = 0);

}  // namespace pak::world
