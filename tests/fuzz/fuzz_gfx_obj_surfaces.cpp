// The surface list of a graphics object file, with its variable-length count.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dat/walk.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto surfaces = pak::dat::read_gfx_obj_surfaces(std::span<const std::uint8_t>(data, size));
    if (!surfaces) return 0;
    // The list starts at offset 9 at the earliest and must fit in the file.
    if (9 + 4 * surfaces->size() > size) __builtin_trap();
    return 0;
}
