// A surface file, colour form or texture form, compared field by field with
// a plain read of the layout.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dat/file_type/surface.hpp"
#include "reference_cursor.hpp"

// Unpacks the input with the surface decoder, reads the same bytes again through the reference
// cursor, and traps when the two differ on success, on the type or on the values of the form in
// use.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto surface = pak::dat::Surface::unpack(input);

    pak::fuzz::ReferenceCursor in(input);
    const std::uint32_t surface_type = in.u32();
    // Either bit, 0x2 or 0x4, selects the texture form, which has two ids where the colour form
    // has one value: 24 bytes in all rather than 20.
    const bool textured = (surface_type & 0x6) != 0;
    const std::uint32_t first = in.u32();
    const std::uint32_t second = textured ? in.u32() : 0;
    in.take(12);  // translucency, luminosity, diffuse

    if (surface.has_value() != in.ok()) __builtin_trap();
    if (!surface) {
        (void)surface.error().display();
        return 0;
    }
    if (surface->surface_type != surface_type || surface->texture_refs.has_value() != textured) __builtin_trap();
    if (textured) {
        if (surface->color_value || surface->texture_refs->orig_texture_id != first ||
            surface->texture_refs->orig_palette_id != second) {
            __builtin_trap();
        }
    } else if (surface->color_value != first) {
        __builtin_trap();
    }
    return 0;
}
