// LRS decompression of stored DAT file bytes, checked against a plain
// transcription of the decoding algorithm.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "dat/lrs.hpp"

namespace {

// Token by token, one output byte at a time, without any of the decoder's
// buffer management.
std::vector<std::uint8_t> reference_lrs(std::span<const std::uint8_t> input) {
    if (input.size() < 4) return {input.begin(), input.end()};
    std::uint32_t declared = 0;
    std::memcpy(&declared, input.data(), sizeof declared);
    std::vector<std::uint8_t> output;
    std::size_t position = 4;
    std::uint8_t flags = 0;
    std::uint8_t mask = 0;
    while (output.size() < declared && position < input.size()) {
        if (mask == 0) {
            flags = input[position++];
            mask = 0x80;
        }
        if ((flags & mask) == 0) {
            if (position >= input.size()) break;
            output.push_back(input[position++]);
        } else {
            if (input.size() - position < 2) break;
            const std::size_t distance = input[position] + 256u * (input[position + 1] >> 4);
            const std::size_t length = (input[position + 1] & 0x0F) + 2u;
            position += 2;
            // With no output yet there is nothing to copy from: decoding ends.
            if (distance == 0 || output.empty()) break;
            for (std::size_t copied = 0; copied < length && output.size() < declared; ++copied) {
                const std::size_t at = output.size();
                output.push_back(output[at - std::min(at, distance)]);
            }
        }
        mask >>= 1;
    }
    return output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    if (pak::dat::decompress_lrs(input) != reference_lrs(input)) __builtin_trap();
    return 0;
}
