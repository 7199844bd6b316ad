#include "dat/lrs.hpp"

#include <algorithm>
#include <cstring>

namespace pak::dat {
namespace {

constexpr std::size_t LRS_HEADER_SIZE = 4;
// A 2-byte back-reference yields at most 17 bytes and a literal byte one, so
// no token stream expands by more than 17/2 per input byte.
constexpr std::uint64_t LRS_MAX_EXPANSION = 9;

// Decodes into `output` (sized to the most the stream may produce) and
// returns the number of bytes produced.
std::size_t decode_lrs(std::span<const std::uint8_t> tokens, std::span<std::uint8_t> output) {
    const std::uint8_t* input = tokens.data();
    const std::size_t input_size = tokens.size();
    std::uint8_t* out = output.data();
    const std::size_t limit = output.size();
    std::size_t produced = 0;
    std::size_t position = 0;
    unsigned flags = 0;
    unsigned mask = 0;
    while (produced < limit && position < input_size) {
        if (mask == 0) {
            flags = input[position++];
            mask = 0x80;
        }
        if ((flags & mask) == 0) {
            if (position >= input_size) break;
            out[produced++] = input[position++];
        } else {
            if (input_size - position < 2) break;
            const std::size_t distance = input[position] + 256u * (input[position + 1] >> 4);
            const std::size_t length = (input[position + 1] & 0x0Fu) + 2u;
            position += 2;
            // Nothing to copy from before the first output byte.
            if (distance == 0 || produced == 0) break;
            const std::size_t end = std::min(limit, produced + length);
            // Byte by byte, so an overlapping copy repeats the pattern; a
            // distance beyond the output reads from position 0.
            for (; produced < end; ++produced) out[produced] = out[produced - std::min(produced, distance)];
        }
        mask >>= 1;
    }
    return produced;
}

}  // namespace

std::vector<std::uint8_t> decompress_lrs(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> output(static_cast<std::size_t>(lrs_decompressed_limit(bytes)));
    output.resize(decompress_lrs_into(bytes, output));
    return output;
}

std::uint64_t lrs_decompressed_limit(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < LRS_HEADER_SIZE) return bytes.size();
    std::uint32_t declared = 0;
    std::memcpy(&declared, bytes.data(), sizeof declared);
    return std::min<std::uint64_t>(declared, lrs_output_bound(bytes.size()));
}

std::size_t decompress_lrs_into(std::span<const std::uint8_t> bytes, std::span<std::uint8_t> output) {
    if (bytes.size() < LRS_HEADER_SIZE) {
        // Too short to declare a length: the bytes are their own content.
        const std::size_t copied = std::min(bytes.size(), output.size());
        std::copy_n(bytes.begin(), copied, output.begin());
        return copied;
    }
    return decode_lrs(bytes.subspan(LRS_HEADER_SIZE), output);
}

std::uint64_t lrs_output_bound(std::uint64_t stored_size) {
    if (stored_size < LRS_HEADER_SIZE) return stored_size;
    return (stored_size - LRS_HEADER_SIZE) * LRS_MAX_EXPANSION;
}

}  // namespace pak::dat
