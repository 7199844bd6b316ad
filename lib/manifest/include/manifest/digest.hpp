#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

// OpenSSL's handles, declared here so that users need not include its headers.
struct evp_md_st;
struct evp_md_ctx_st;

namespace pak::manifest {

using Digest32 = std::array<std::uint8_t, 32>;

// The digest as 64 lower-case hexadecimal digits.
std::string to_hex(const Digest32& digest);

// The eight bytes of `digest` from `at`, read as a big-endian number: numbers
// compare as the bytes do, so digests sort and search by integer compares.
inline std::uint64_t digest_word(std::span<const std::uint8_t> digest, std::size_t at = 0) {
    std::uint64_t word = 0;
    for (std::size_t i = at; i < at + 8; ++i) word = word << 8 | digest[i];
    return word;
}

// A SHA-256 hasher meant to be kept and reused: the algorithm is looked up
// once and one context serves every message, which saves a noticeable share
// of the cost of hashing many small files.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&& other) noexcept;
    Sha256& operator=(Sha256&& other) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // The SHA-256 of exactly `bytes`.
    Digest32 digest(std::span<const std::uint8_t> bytes);

    // A message hashed in parts, as it is read: begin, update for each part,
    // finish. False or none only where OpenSSL could not allocate.
    bool begin();
    bool update(std::span<const std::uint8_t> bytes);
    std::optional<Digest32> finish();

private:
    evp_md_st* algorithm_ = nullptr;
    evp_md_ctx_st* context_ = nullptr;
};

}  // namespace pak::manifest
