#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pak::dat {

// Undoes the game's LRS compression: a 4-byte declared length, then groups of
// one flag byte (most significant bit first) and up to eight tokens, each a
// literal byte or a 2-byte back-reference (12-bit distance, length 2 to 17).
// Never fails: malformed or exhausted input ends decoding with the bytes
// produced so far, and a back-reference met before any output exists ends it
// too, since it has nothing to copy from.
std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> bytes);

// The most bytes decompress_lrs can return for `stored_size` stored bytes,
// whatever length they declare.
std::uint64_t lrs_output_bound(std::uint64_t stored_size);

// How many bytes decompress_lrs may return for these stored bytes: their
// declared length, held to lrs_output_bound.
std::uint64_t lrs_decompressed_limit(std::span<const std::uint8_t> bytes);

// decompress_lrs into room the caller gives (at least lrs_decompressed_limit
// bytes for the whole content); returns how many bytes were written.
std::size_t decompress_lrs_into(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> output);

// Compresses with the same scheme. Greedy and fast; decompress_lrs gives
// `input` back, and repeated content yields back-references.
std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> input);

}  // namespace pak::dat
