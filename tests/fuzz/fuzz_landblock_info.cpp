// A landblock info file: objects, buildings with their portals, and the
// optional restriction table.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dat/landblock.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto info = pak::dat::landblock::LandblockInfo::unpack(std::span<const std::uint8_t>(data, size));
    if (!info) {
        (void)info.error().display();
        return 0;
    }
    // Each object takes 32 bytes and each building at least 40.
    if (16 + 32 * info->objects.size() + 40 * info->buildings.size() > size) __builtin_trap();
    return 0;
}
