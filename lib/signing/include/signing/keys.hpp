#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pak::signing {

// minisign's key and signature files: Ed25519 keys named by a random 8-byte
// key id, each file an untrusted comment line and a line of base64.

using KeyId = std::array<std::uint8_t, 8>;
using PublicKeyBytes = std::array<std::uint8_t, 32>;

// Key files are a few hundred bytes; anything longer is not one.
inline constexpr std::size_t KEY_FILE_SIZE_LIMIT = 4096;

// The key id as minisign shows it: the 64-bit little-endian value in 16
// upper-case hexadecimal digits.
std::string key_id_text(const KeyId& key_id);

// A public key: what a client trusts.
struct PublicKey {
    KeyId key_id{};
    PublicKeyBytes key{};

    friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// The base64 line of a public key file (as `minisign -P` takes it).
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text);

// A whole public key file.
std::expected<PublicKey, std::string> parse_public_key_file(std::span<const std::uint8_t> bytes);

// The public key file's text, as minisign writes it.
std::string format_public_key_file(const PublicKey& key);

// An Ed25519 secret key ready to sign, wiped from memory when it goes. Only
// moves: a secret lives in as few places as possible.
class SecretKey {
public:
    using Bytes = std::array<std::uint8_t, 64>;  // 32-byte seed, then the 32-byte public key

    SecretKey(const KeyId& key_id, const Bytes& secret);
    ~SecretKey();
    SecretKey(SecretKey&& other) noexcept;
    SecretKey& operator=(SecretKey&& other) noexcept;
    SecretKey(const SecretKey&) = delete;
    SecretKey& operator=(const SecretKey&) = delete;

    const KeyId& key_id() const { return key_id_; }
    PublicKey public_key() const;
    const Bytes& secret() const { return secret_; }

private:
    KeyId key_id_{};
    Bytes secret_{};
};

// A secret key file as read, before any password: whether it needs one, and
// the key block still encrypted when it does.
class SecretKeyFile {
public:
    ~SecretKeyFile();
    SecretKeyFile(SecretKeyFile&& other) noexcept;
    SecretKeyFile& operator=(SecretKeyFile&& other) noexcept = delete;
    SecretKeyFile(const SecretKeyFile&) = delete;
    SecretKeyFile& operator=(const SecretKeyFile&) = delete;

    static std::expected<SecretKeyFile, std::string> parse(std::span<const std::uint8_t> bytes);

    bool encrypted() const { return encrypted_; }

    // The key, decrypted with `password` when the file is encrypted (the
    // password is ignored otherwise). A wrong password fails the checksum.
    std::expected<SecretKey, std::string> open(std::span<const std::uint8_t> password) const;

private:
    SecretKeyFile() = default;

    bool encrypted_ = false;
    std::array<std::uint8_t, 32> salt_{};
    std::uint64_t opslimit_ = 0;
    std::uint64_t memlimit_ = 0;
    std::array<std::uint8_t, 104> key_block_{};  // key id, secret key, checksum
};

// Makes a fresh key pair (for tests).
SecretKey generate_secret_key();

// Initialises libsodium once; every entry point of the library calls it.
void ensure_sodium();

}  // namespace pak::signing
