#pragma once

// The bytes of every file of a world, as a pure function of the layout and
// the file's identity, and whether the DAT file stores it LRS-compressed.
// Repeated content comes from here too: some files copy a template of their
// kind byte for byte, the local file and the core archive copy portal files.

#include <cstdint>

#include "common/byte_writer.hpp"
#include "world_layout.hpp"

namespace pak::world {

Bytes portal_file(const WorldLayout& layout, std::uint32_t id, PortalKind kind);
Bytes local_file(const WorldLayout& layout, std::uint32_t id, LocalKind kind);
// A file of the "tessmarrow/core" namespace.
Bytes core_file(const WorldLayout& layout, std::uint32_t id);
// A replacement the archive carries for a file of a DAT namespace.
Bytes archive_patch_file(const WorldLayout& layout, std::uint32_t namespace_tag, std::uint32_t id);

bool portal_lrs_compressed(const WorldLayout& layout, std::uint32_t id, PortalKind kind);
bool local_lrs_compressed(const WorldLayout& layout, std::uint32_t id, LocalKind kind);
// Interior cells and landblock info records; never the terrain files.
bool cell_lrs_compressed(const WorldLayout& layout, std::uint32_t id);

}  // namespace pak::world
