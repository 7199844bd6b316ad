// A texture file: image bytes of a declared length and, for two formats, a
// default palette id.

#include <cstddef>
#include <cstdint>
#include <span>

#include "dat/file_type/texture.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto texture = pak::dat::Texture::unpack(std::span<const std::uint8_t>(data, size));
    if (!texture) {
        (void)texture.error().display();
        return 0;
    }
    if (texture->length < 0 || texture->source_data.size() != static_cast<std::size_t>(texture->length)) {
        __builtin_trap();
    }
    if (24 + texture->source_data.size() > size) __builtin_trap();
    return 0;
}
