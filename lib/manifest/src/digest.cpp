/*
 * Computes SHA-256 through OpenSSL, keeping one fetched algorithm and one context per object so
 * that repeated digests need not set them up again. Input is hashed either in one call to digest()
 * or in pieces through begin(), update() and finish(). Both ways use the same context, so a
 * digest() between begin() and finish() discards the stream, and one object must not be used by
 * several threads at once.
 */
#include "manifest/digest.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <utility>

#include "common/hex.hpp"

namespace pak::manifest {

std::string to_hex(const Digest32& digest) { return hex_encode(digest); }

// Either handle may come out null; that is not reported here but checked where the handles are
// used.
Sha256::Sha256() : algorithm_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), context_(EVP_MD_CTX_new()) {}

// Both functions accept null, which is what a moved-from object holds.
Sha256::~Sha256() {
    EVP_MD_CTX_free(context_);
    EVP_MD_free(algorithm_);
}

Sha256::Sha256(Sha256&& other) noexcept
    : algorithm_(std::exchange(other.algorithm_, nullptr)), context_(std::exchange(other.context_, nullptr)) {}

// The swap hands this object's old handles to the other, whose destructor frees them.
Sha256& Sha256::operator=(Sha256&& other) noexcept {
    std::swap(algorithm_, other.algorithm_);
    std::swap(context_, other.context_);
    return *this;
}

Digest32 Sha256::digest(std::span<const std::uint8_t> bytes) {
    Digest32 result{};
    unsigned int length = 0;
    const bool reusable = algorithm_ != nullptr && context_ != nullptr;
    if (reusable && EVP_DigestInit_ex2(context_, algorithm_, nullptr) == 1 &&
        EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1 &&
        EVP_DigestFinal_ex(context_, result.data(), &length) == 1 && length == result.size()) {
        return result;
    }
    // Only reached when OpenSSL could not allocate its context; the one-shot
    // function needs none.
    SHA256(bytes.data(), bytes.size(), result.data());
    return result;
}

bool Sha256::begin() {
    return algorithm_ != nullptr && context_ != nullptr && EVP_DigestInit_ex2(context_, algorithm_, nullptr) == 1;
}

bool Sha256::update(std::span<const std::uint8_t> bytes) {
    return context_ != nullptr && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) == 1;
}

// Ends the stream: begin() must be called again before more input is hashed.
std::optional<Digest32> Sha256::finish() {
    Digest32 result{};
    unsigned int length = 0;
    if (context_ == nullptr || EVP_DigestFinal_ex(context_, result.data(), &length) != 1 || length != result.size()) {
        return std::nullopt;
    }
    return result;
}

}  // namespace pak::manifest
