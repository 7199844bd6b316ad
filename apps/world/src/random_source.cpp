/*
 * Supplies the seed mixing and the random draws behind the generated content. splitmix spreads a
 * seed over the generator's state, and mix_seed uses it to fold several values into one seed. The
 * drawing helpers all go through next(), so the number and order of draws decide what later calls
 * return.
 */
#include "random_source.hpp"

#include <cmath>
#include <cstring>

namespace pak::world {
namespace {

std::uint64_t splitmix(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t value = state;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// bits must lie between 1 and 63, because a shift by 64 is undefined.
std::uint64_t rotate_left(std::uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

}  // namespace

// The rotation makes the order of the arguments matter and keeps two equal values from cancelling
// out.
std::uint64_t mix_seed(std::uint64_t first, std::uint64_t second) {
    std::uint64_t state = first ^ rotate_left(second, 29) ^ 0x6A09E667F3BCC909ull;
    splitmix(state);
    state ^= second;
    return splitmix(state);
}

std::uint64_t mix_seed(std::uint64_t first, std::uint64_t second, std::uint64_t third) {
    return mix_seed(mix_seed(first, second), third);
}

// The state must not be all zero, or the generator would return zeros forever. Successive splitmix
// results differ from one another, so at most one word can be zero.
RandomSource::RandomSource(std::uint64_t seed) {
    for (auto& word : state_) word = splitmix(seed);
}

std::uint64_t RandomSource::next() {
    const std::uint64_t result = rotate_left(state_[1] * 5, 7) * 9;
    const std::uint64_t shifted = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= shifted;
    state_[3] = rotate_left(state_[3], 45);
    return result;
}

std::uint32_t RandomSource::below(std::uint32_t bound) {
    if (bound == 0) return 0;
    // Multiply-shift: the bias is below 2^-32 and irrelevant here.
    return static_cast<std::uint32_t>(((next() >> 32) * bound) >> 32);
}

std::uint32_t RandomSource::between(std::uint32_t low, std::uint32_t high) {
    if (high <= low) return low;
    // The sum is done in 64 bits, since high - low + 1 would wrap to 0 for the full 32-bit range.
    return low + static_cast<std::uint32_t>(next() % (std::uint64_t{high} - low + 1));
}

// Uses the top 53 bits, as many as a double holds exactly, so the result never rounds up to 1.0.
double RandomSource::unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::uint32_t RandomSource::log_uniform(std::uint32_t low, std::uint32_t high) {
    if (high <= low) return low;
    const double floor_value = std::max(1u, low);
    // For 1 to 8, a unit of 0.5 gives 8^0.5 = 2.83, cut to 2.
    const double value = floor_value * std::pow(static_cast<double>(high) / floor_value, unit());
    return std::min(high, std::max(low, static_cast<std::uint32_t>(value)));
}

void RandomSource::fill(std::span<std::uint8_t> bytes) {
    std::size_t position = 0;
    for (; position + 8 <= bytes.size(); position += 8) {
        const std::uint64_t word = next();
        std::memcpy(bytes.data() + position, &word, 8);
    }
    // The tail costs a whole draw: 9 bytes use two.
    if (position < bytes.size()) {
        const std::uint64_t word = next();
        std::memcpy(bytes.data() + position, &word, bytes.size() - position);
    }
}

double stable_fraction(std::uint64_t seed, std::uint64_t salt, std::uint64_t value) {
    return static_cast<double>(mix_seed(seed, salt, value) >> 11) * 0x1.0p-53;
}

}  // namespace pak::world
