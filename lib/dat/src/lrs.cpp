#include "dat/lrs.hpp"

#include <algorithm>
#include <cstring>

namespace pak::dat {
namespace {

constexpr std::size_t LRS_MAX_DISTANCE = 0x0FFF;
constexpr std::size_t LRS_MIN_MATCH = 3;  // a 2-byte match saves nothing
constexpr std::size_t LRS_MAX_MATCH = 17;
constexpr std::size_t LRS_HASH_BITS = 13;

std::size_t hash3(const std::uint8_t* bytes) {
    const std::uint32_t value = bytes[0] | (bytes[1] << 8) | (bytes[2] << 16);
    return (value * 2654435761u) >> (32 - LRS_HASH_BITS);
}

class LrsEncoder {
public:
    explicit LrsEncoder(std::span<const std::uint8_t> input)
        : input_(input), last_seen_(std::size_t{1} << LRS_HASH_BITS, SIZE_MAX) {
        output_.reserve(4 + input.size() + input.size() / 8 + 1);
        const auto length = static_cast<std::uint32_t>(input.size());
        output_.resize(4);
        std::memcpy(output_.data(), &length, 4);
    }

    std::vector<std::uint8_t> run() && {
        std::size_t position = 0;
        while (position < input_.size()) {
            const auto [distance, length] = longest_match(position);
            if (length >= LRS_MIN_MATCH) {
                emit_reference(distance, length);
                for (std::size_t skipped = 1; skipped < length; ++skipped) remember(position + skipped);
                position += length;
            } else {
                emit_literal(input_[position]);
                ++position;
            }
        }
        return std::move(output_);
    }

private:
    void remember(std::size_t position) {
        if (position + 2 < input_.size()) last_seen_[hash3(input_.data() + position)] = position;
    }

    std::pair<std::size_t, std::size_t> longest_match(std::size_t position) {
        if (position + 2 >= input_.size()) return {0, 0};
        std::size_t& slot = last_seen_[hash3(input_.data() + position)];
        const std::size_t candidate = slot;
        slot = position;
        if (candidate == SIZE_MAX || position - candidate > LRS_MAX_DISTANCE) return {0, 0};
        const std::size_t limit = std::min(LRS_MAX_MATCH, input_.size() - position);
        std::size_t length = 0;
        // Overlapping copies are fine: the decoder copies byte by byte.
        while (length < limit && input_[candidate + length] == input_[position + length]) ++length;
        return {position - candidate, length};
    }

    void start_token() {
        if (tokens_in_group_ == 8) {
            flag_position_ = output_.size();
            output_.push_back(0);
            tokens_in_group_ = 0;
        }
    }

    void emit_literal(std::uint8_t byte) {
        start_token();
        output_.push_back(byte);
        ++tokens_in_group_;
    }

    void emit_reference(std::size_t distance, std::size_t length) {
        start_token();
        output_[flag_position_] |= static_cast<std::uint8_t>(0x80 >> tokens_in_group_);
        output_.push_back(static_cast<std::uint8_t>(distance & 0xFF));
        output_.push_back(static_cast<std::uint8_t>(((distance >> 8) << 4) | (length - 2)));
        ++tokens_in_group_;
    }

    std::span<const std::uint8_t> input_;
    std::vector<std::size_t> last_seen_;
    std::vector<std::uint8_t> output_;
    std::size_t flag_position_ = 0;
    int tokens_in_group_ = 8;
};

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

std::vector<std::uint8_t> compress_lrs(std::span<const std::uint8_t> input) { return LrsEncoder(input).run(); }

}  // namespace pak::dat
