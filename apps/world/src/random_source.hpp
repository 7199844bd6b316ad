#pragma once

// The generator's only source of randomness. Every file of a world draws from
// its own stream, seeded from the world seed and the file's identity, so that
// any file can be regenerated on its own (that is how repeated content and the
// cross-references between records stay consistent without a stored plan).

#include <cstdint>
#include <span>

namespace pak::world {

// Mixes 64-bit values into one seed (splitmix64 finaliser, chained).
std::uint64_t mix_seed(std::uint64_t first, std::uint64_t second);
std::uint64_t mix_seed(std::uint64_t first, std::uint64_t second, std::uint64_t third);

// A deterministic 64-bit generator (xoshiro256**), identical on every platform.
class RandomSource {
public:
    explicit RandomSource(std::uint64_t seed);

    std::uint64_t next();
    // Uniform in [0, bound); 0 when bound is 0.
    std::uint32_t below(std::uint32_t bound);
    // Uniform in [low, high], both inclusive.
    std::uint32_t between(std::uint32_t low, std::uint32_t high);
    // Uniform in [0, 1).
    double unit();
    bool chance(double probability) { return unit() < probability; }
    // Log-uniform in [low, high]: many small values, a long tail of large ones.
    std::uint32_t log_uniform(std::uint32_t low, std::uint32_t high);
    float real(float low, float high) { return static_cast<float>(low + (high - low) * unit()); }
    // Fills `bytes` with incompressible noise.
    void fill(std::span<std::uint8_t> bytes);

private:
    std::uint64_t state_[4];
};

// A value in [0, 1) that depends only on its inputs: decides per-file traits
// (missing, damaged, compressed) that several steps must agree on.
double stable_fraction(std::uint64_t seed, std::uint64_t salt, std::uint64_t value);

}  // namespace pak::world
