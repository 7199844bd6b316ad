#include "client/etag.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "common/hex.hpp"
#include "manifest/digest.hpp"

namespace pak::client {
namespace {

constexpr std::size_t MD5_DIGITS = 32;
constexpr std::size_t SHA256_DIGITS = 64;

bool same_hex(std::string_view tag, std::string_view digits) {
    return std::equal(tag.begin(), tag.end(), digits.begin(), digits.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

std::string md5_hex(std::span<const std::uint8_t> bytes) {
    std::array<std::uint8_t, 16> digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_md5(), nullptr) != 1) return "";
    return hex_encode(digest);
}

}  // namespace

bool etag_names_content(std::string_view etag, std::span<const std::uint8_t> bytes) {
    // Strong tags only: a weak one ("W/...") promises equivalence, not the bytes.
    if (etag.size() < 2 || etag.front() != '"' || etag.back() != '"') return false;
    const std::string_view tag = etag.substr(1, etag.size() - 2);
    if (tag.size() == MD5_DIGITS) return same_hex(tag, md5_hex(bytes));
    if (tag.size() == SHA256_DIGITS) return same_hex(tag, manifest::to_hex(manifest::Sha256().digest(bytes)));
    return false;
}

}  // namespace pak::client
