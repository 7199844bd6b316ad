#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "signing/keys.hpp"

namespace pak::signing {

// A signature file holds four short lines; anything longer is not one.
inline constexpr std::size_t SIGNATURE_FILE_SIZE_LIMIT = 4096;
// The longest trusted comment a signature carries.
inline constexpr std::size_t TRUSTED_COMMENT_LIMIT = 1024;

using SignatureBytes = std::array<std::uint8_t, 64>;

// A minisign signature file as read: nothing in it is to be believed until
// verify_signature has checked it against a public key.
struct Signature {
    std::array<std::uint8_t, 2> algorithm{};  // "ED": over the BLAKE2b-512 hash of the file
    KeyId key_id{};
    SignatureBytes signature{};
    std::string untrusted_comment;
    std::string trusted_comment;
    SignatureBytes global_signature{};  // over `signature` followed by the trusted comment
};

std::expected<Signature, std::string> parse_signature(std::span<const std::uint8_t> bytes);

// The file's text, as minisign writes it.
std::string format_signature(const Signature& signature);

// Signs `message` in the prehashed form, with a trusted comment of one line.
std::expected<Signature, std::string> sign(const SecretKey& key, std::span<const std::uint8_t> message,
                                           std::string_view trusted_comment);

// Checks, in this order, the algorithm, that the key id is the key's, the
// signature over the message and the signature over the trusted comment.
// The error says which failed.
std::expected<void, std::string> verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                                                  const Signature& signature);

}  // namespace pak::signing
