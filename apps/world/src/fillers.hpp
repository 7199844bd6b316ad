#pragma once

// Bulk bytes for the parts of records that nothing decodes (vertex data,
// pixels, audio, text), with the compressibility of the real thing: LRS and
// zstd find what they would find in a retail install.

#include <cstdint>
#include <span>

#include "random_source.hpp"

namespace pak::world {

// Incompressible bytes (compressed audio, block-compressed pixels).
void fill_noise(RandomSource& random, std::span<std::uint8_t> bytes);

// Bytes with short repeats within a 4 KiB window, as in vertex and cell
// data: LRS halves them, roughly.
void fill_structured(RandomSource& random, std::span<std::uint8_t> bytes);

// Rows of a smooth gradient with low-order noise, as in uncompressed pixels.
void fill_pixels(RandomSource& random, std::span<std::uint8_t> bytes, std::uint32_t row_bytes);

// Words and punctuation from a small vocabulary, as in string tables and scripts.
void fill_text(RandomSource& random, std::span<std::uint8_t> bytes);

}  // namespace pak::world
