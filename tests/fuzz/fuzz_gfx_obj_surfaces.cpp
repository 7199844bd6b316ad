// The surface list of a graphics object file, with its variable-length
// count, checked against the count table read byte by byte.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dat/walk.hpp"

namespace {

// Reads the surface ids with plain byte arithmetic; the entry point traps when the decoder's
// result differs from this one, be it in success or in the ids. The count after the 8 leading
// bytes takes one, two or four bytes, chosen by the top two bits of its first byte.
std::optional<std::vector<std::uint32_t>> reference_surfaces(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 9) return std::nullopt;
    const std::uint64_t lead = bytes[8];
    std::uint64_t count = lead;
    std::size_t start = 9;
    if (lead >= 0x80) {
        if (bytes.size() < 10) return std::nullopt;
        count = ((lead & 0x3F) << 8) | bytes[9];
        start = 10;
        if (lead >= 0xC0) {
            if (bytes.size() < 12) return std::nullopt;
            // The first two bytes form the high half, the last two a little-endian low half: C0 00
            // 02 00 gives 0 << 16 | 2, two ids.
            count = (count << 16) | bytes[10] | (std::uint64_t{bytes[11]} << 8);
            start = 12;
        }
    }
    if (bytes.size() < start + 4 * count) return std::nullopt;
    std::vector<std::uint32_t> ids;
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::size_t at = start + 4 * i;
        ids.push_back(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::uint32_t{bytes[at + 3]} << 24);
    }
    return ids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (pak::dat::read_gfx_obj_surfaces(input) != reference_surfaces(input)) __builtin_trap();
    return 0;
}
