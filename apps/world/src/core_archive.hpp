#pragma once

#include <filesystem>

#include "dat/error.hpp"
#include "namespace_summary.hpp"
#include "world_layout.hpp"

namespace pak::world {

inline constexpr const char* CORE_NAMESPACE = "tessmarrow/core";

// The project's own archive: the "tessmarrow/core" namespace, plus a few
// files in the three retail namespaces, some of which the DAT files also
// have (the DAT files win when both are read) and some only the archive has.
// One summary per namespace written, core first.
dat::DatResult<std::vector<NamespaceSummary>> write_core_archive(const WorldLayout& layout,
                                                                 const std::filesystem::path& path);

}  // namespace pak::world
