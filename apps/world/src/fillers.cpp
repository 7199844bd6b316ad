/*
 * Fills a span with pseudo-random bytes of a chosen texture, from pure noise to words. Each
 * function writes the span to its last byte and cuts the final piece to fit. The bytes depend on
 * the state of the random source and on the span's length, so adding or removing a draw changes
 * everything drawn after it.
 */
#include "fillers.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace pak::world {
namespace {

constexpr std::size_t REPEAT_WINDOW = 4000;  // inside LRS's 12-bit distance

constexpr std::array<std::string_view, 32> WORDS = {
    "the ",     "of ",    "Quenford ", "gate ",   "road ",    "north ",   "stone ",   "tower ",
    "player ",  "quest ", "reward ",   "item ",   "spell ",   "level ",   "you ",     "have ",
    "found ",   "a ",     "shield ",   "sword ",  "merchant ", "guard ",  "coin ",    "cannot ",
    "enter ",   "while ", "in ",       "combat ", "\n",       "{0} ",     "health ",  "mana ",
};

}  // namespace

void fill_noise(RandomSource& random, std::span<std::uint8_t> bytes) { random.fill(bytes); }

void fill_structured(RandomSource& random, std::span<std::uint8_t> bytes) {
    std::size_t position = 0;
    while (position < bytes.size()) {
        const std::uint64_t choice = random.next();
        const std::size_t left = bytes.size() - position;
        // The low byte picks a copy in 150 of 256 cases, once 16 bytes exist. That minimum also
        // keeps the modulus below from being zero, and the distance never exceeds `position`, so
        // no read falls before the span.
        if (position >= 16 && (choice & 0xFF) < 150) {
            const std::size_t distance = 1 + ((choice >> 8) % std::min(position, REPEAT_WINDOW));
            const std::size_t length = std::min<std::size_t>(left, 4 + ((choice >> 24) & 0x0F));
            // Byte by byte: an overlapping copy repeats the pattern, as LRS does.
            for (std::size_t i = 0; i < length; ++i) bytes[position + i] = bytes[position + i - distance];
            position += length;
        } else {
            // From 1 to 8 bytes, never more than the 64-bit literal holds.
            const std::size_t length = std::min<std::size_t>(left, 1 + ((choice >> 8) & 0x07));
            const std::uint64_t literal = random.next();
            std::memcpy(bytes.data() + position, &literal, length);
            position += length;
        }
    }
}

void fill_pixels(RandomSource& random, std::span<std::uint8_t> bytes, std::uint32_t row_bytes) {
    // A row length of 0 would divide by zero below.
    row_bytes = std::max(1u, row_bytes);
    const auto step = static_cast<std::uint8_t>(random.between(0, 3));
    std::uint8_t row_base = static_cast<std::uint8_t>(random.next());
    std::uint64_t noise = 0;
    for (std::size_t position = 0; position < bytes.size(); ++position) {
        const std::size_t column = position % row_bytes;
        if (column == 0) row_base = static_cast<std::uint8_t>(row_base + step);
        // One draw holds 16 four-bit noise values, used up exactly when the next is due. With step
        // 2, column 5 gets row_base + 10 plus 0 to 15, wrapping at 256.
        if ((position & 15) == 0) noise = random.next();
        bytes[position] = static_cast<std::uint8_t>(row_base + column * step + (noise & 0x0F));
        noise >>= 4;
    }
}

void fill_text(RandomSource& random, std::span<std::uint8_t> bytes) {
    std::size_t position = 0;
    while (position < bytes.size()) {
        const std::string_view word = WORDS[random.below(WORDS.size())];
        const std::size_t length = std::min(word.size(), bytes.size() - position);
        std::memcpy(bytes.data() + position, word.data(), length);
        position += length;
    }
}

}  // namespace pak::world
