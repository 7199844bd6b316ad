// LRS decompression of stored DAT file bytes.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "dat/utils.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    const auto output = pak::dat::decompress_lrs(input);
    if (size < 4) {
        // Too short to hold the declared length: returned as is.
        if (output.size() != size) __builtin_trap();
        return 0;
    }
    std::uint32_t declared = 0;
    std::memcpy(&declared, data, sizeof declared);
    if (output.size() > declared) __builtin_trap();
    return 0;
}
