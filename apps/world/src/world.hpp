#pragma once

// Writes a whole synthetic world: the portal, cell and local DAT files and
// the core archive, valid for the readers and coherent for the boot pack.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "dat/error.hpp"
#include "namespace_summary.hpp"

namespace pak::world {

inline constexpr const char* PORTAL_FILE_NAME = "client_portal.dat";
inline constexpr const char* CELL_FILE_NAME = "client_cell_1.dat";
inline constexpr const char* LOCAL_FILE_NAME = "client_local_English.dat";
inline constexpr const char* CORE_FILE_NAME = "core.tma";

struct WorldOptions {
    std::uint64_t seed = 1;
    double scale = 0.01;  // 1.0 is the size of a retail install
    // Local DAT files given other bytes, spread evenly over the file: the
    // world of the same seed and scale after a patch to that file.
    std::uint32_t patched_local_files = 0;
    std::filesystem::path output;
};

// One summary per namespace written: portal, cell, local, then the
// archive's namespaces. The same options always give the same bytes.
dat::DatResult<std::vector<NamespaceSummary>> generate_world(const WorldOptions& options);

}  // namespace pak::world
