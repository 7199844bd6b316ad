// A surface file: colour form or texture form.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dat/file_type/surface.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto surface = pak::dat::Surface::unpack(std::span<const std::uint8_t>(data, size));
    if (!surface) {
        (void)surface.error().display();
        return 0;
    }
    // Exactly one of the two forms is present.
    if (surface->texture_refs.has_value() == surface->color_value.has_value()) __builtin_trap();
    return 0;
}
