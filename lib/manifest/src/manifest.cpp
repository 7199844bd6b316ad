#include "manifest/manifest.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

namespace pak::manifest {

std::string format_shard_key(std::string_view label, std::uint32_t file_id) {
    return fmt::format("{}:0x{:08X}", label, file_id);
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        text += DIGITS[digest[i] >> 4];
        text += DIGITS[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace pak::manifest
