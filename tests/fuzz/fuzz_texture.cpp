// A texture file: image bytes of a declared length and, for formats 0x29 and
// 0x65, a default palette id; compared with a plain read of the layout.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dat/file_type/texture.hpp"
#include "reference_cursor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto texture = pak::dat::Texture::unpack(input);

    pak::fuzz::ReferenceCursor in(input);
    in.take(4 * 4);  // id, _unknown, width, height
    const std::uint32_t format = in.u32();
    const std::uint32_t length = in.u32();
    if (length >= 0x80000000u) in.fail();  // negative
    const std::uint64_t data_offset = in.position();
    in.take(length);
    std::optional<std::uint32_t> palette;
    if (format == 0x29 || format == 0x65) palette = in.u32();

    if (texture.has_value() != in.ok()) __builtin_trap();
    if (!texture) {
        (void)texture.error().display();
        return 0;
    }
    if (texture->default_palette_id != palette || texture->source_data.size() != length) __builtin_trap();
    if (!std::equal(texture->source_data.begin(), texture->source_data.end(), input.begin() + data_offset)) {
        __builtin_trap();
    }
    return 0;
}
