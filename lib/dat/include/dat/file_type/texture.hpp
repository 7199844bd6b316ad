#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dat/error.hpp"

namespace pak::dat {

// An image and, for the paletted formats, the id of its default palette.
// Dimensions and format are carried, never checked against `length`.
struct Texture {
    std::uint32_t id = 0;
    std::uint32_t _unknown = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format_raw = 0;
    std::int32_t length = 0;
    std::vector<std::uint8_t> source_data;
    std::optional<std::uint32_t> default_palette_id;

    // The two `format_raw` codes followed by a default palette id.
    static constexpr std::uint32_t FORMAT_PALETTE_INDEX_8 = 0x29;
    static constexpr std::uint32_t FORMAT_PALETTE_INDEX_16 = 0x65;

    // Decodes a whole texture file from offset 0; every failure is a
    // `RecordRead` error. Trailing bytes are ignored.
    static DatResult<Texture> unpack(std::span<const std::uint8_t> bytes);
};

}  // namespace pak::dat
