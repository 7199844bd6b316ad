/*
 * Converts between key files and key objects, and guards the secret ones in memory. Both kinds of
 * file go through the same two-line check and a base64 decode of exact length, after which fields
 * are cut out at fixed offsets. A secret key takes two steps: SecretKeyFile::parse keeps the key
 * block as stored, and open decrypts it if needed, checks it and hands out a SecretKey.
 * Temporaries that held secret bytes are wiped before the function returns, and moving a secret
 * wipes its source.
 */
#include "signing/keys.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <mutex>
#include <sodium.h>

#include "signing/encoding.hpp"

namespace pak::signing {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
// Small "d": this pair marks a key, while the pair that marks a signature ends in a capital "D".
constexpr std::uint8_t ALGORITHM_ED[] = {'E', 'd'};
constexpr std::uint8_t KDF_SCRYPT[] = {'S', 'c'};
constexpr std::uint8_t KDF_NONE[] = {0, 0};
constexpr std::uint8_t CHECKSUM_BLAKE2B[] = {'B', '2'};

// 42 bytes, or 56 base64 characters: algorithm at 0, key id at 2, key at 10.
constexpr std::size_t PUBLIC_KEY_LENGTH = 2 + 8 + 32;
// algorithm, key derivation, checksum algorithm, salt, opslimit, memlimit, key block
constexpr std::size_t SECRET_KEY_LENGTH = 2 + 2 + 2 + 32 + 8 + 8 + 104;
// The checksum starts at 72 and takes the last 32 of the block's 104 bytes.
constexpr std::size_t KEY_BLOCK_CHECKSUM_OFFSET = 8 + 64;

// minisign writes an opslimit of 2^25 and a memlimit of 1 GiB; a file that
// asks for more would make opening it take as long or as much memory as it
// likes, so it is refused.
constexpr std::uint64_t MAX_OPSLIMIT = std::uint64_t{1} << 27;
// Both limits are inclusive: a file that asks for exactly this much is still opened.
constexpr std::uint64_t MAX_MEMLIMIT = std::uint64_t{1} << 30;

// Goes from the last byte to the first, so the first ends up lowest: 01 02 followed by six zeros
// gives 0x0201. The result does not depend on the machine's byte order.
std::uint64_t load_u64_le(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int index = 7; index >= 0; --index) value = (value << 8) | bytes[index];
    return value;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> prefix) {
    return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The base64 line of a two-line key file.
std::expected<std::string_view, std::string> key_line(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > KEY_FILE_SIZE_LIMIT) {
        return std::unexpected(fmt::format("{} bytes, more than a key file has", bytes.size()));
    }
    auto lines = split_lines(bytes, 2);
    if (!lines) return std::unexpected(lines.error());
    // Only the prefix is required; the comment's own text is dropped, since nothing vouches for
    // it.
    if (auto comment = after_prefix((*lines)[0], UNTRUSTED_PREFIX, "the first line"); !comment) {
        return std::unexpected(comment.error());
    }
    return (*lines)[1];
}

// BLAKE2b-256 over the algorithm, the key id and the secret key: what
// minisign stores to tell a wrong password.
std::array<std::uint8_t, 32> key_checksum(const KeyId& key_id, const SecretKey::Bytes& secret) {
    std::array<std::uint8_t, 32> checksum{};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, checksum.size());
    crypto_generichash_update(&state, ALGORITHM_ED, sizeof ALGORITHM_ED);
    crypto_generichash_update(&state, key_id.data(), key_id.size());
    crypto_generichash_update(&state, secret.data(), secret.size());
    crypto_generichash_final(&state, checksum.data(), checksum.size());
    // The hash state has taken in the secret key, so it is wiped like the key itself.
    sodium_memzero(&state, sizeof state);
    return checksum;
}

}  // namespace

void ensure_sodium() {
    static std::once_flag once;
    // sodium_init fails only without a source of randomness, and then every
    // signature made would be unsafe: better to stop at once.
    std::call_once(once, [] {
        // A positive result means the library was already initialised, which is fine; only a
        // negative one is a failure.
        if (sodium_init() < 0) std::abort();
    });
}

// As minisign writes it in its comments: upper-case digits without leading zeros.
std::string key_id_text(const KeyId& key_id) { return fmt::format("{:X}", load_u64_le(key_id.data())); }

// The exact length is checked by the decoder, so the copies at offsets 2 and 10 cannot run past
// the end.
std::expected<PublicKey, std::string> parse_public_key_base64(std::string_view text) {
    auto bytes = decode_base64(text, PUBLIC_KEY_LENGTH);
    if (!bytes) return std::unexpected(bytes.error());
    if (!starts_with(*bytes, ALGORITHM_ED)) return std::unexpected("not an Ed25519 key");
    PublicKey key;
    std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

std::expected<PublicKey, std::string> parse_public_key_file(std::span<const std::uint8_t> bytes) {
    auto line = key_line(bytes);
    if (!line) return std::unexpected(line.error());
    return parse_public_key_base64(*line);
}

std::string format_public_key_file(const PublicKey& key) {
    std::array<std::uint8_t, PUBLIC_KEY_LENGTH> bytes{};
    std::copy_n(ALGORITHM_ED, 2, bytes.begin());
    std::copy(key.key_id.begin(), key.key_id.end(), bytes.begin() + 2);
    std::copy(key.key.begin(), key.key.end(), bytes.begin() + 10);
    return fmt::format("{}minisign public key {}\n{}\n", UNTRUSTED_PREFIX, key_id_text(key.key_id),
                       encode_base64(bytes));
}

// Copies the secret, so the caller still has to wipe its own array; open and generate_secret_key
// both do.
SecretKey::SecretKey(const KeyId& key_id, const Bytes& secret) : key_id_(key_id), secret_(secret) {}

SecretKey::~SecretKey() { sodium_memzero(secret_.data(), secret_.size()); }

SecretKey::SecretKey(SecretKey&& other) noexcept : key_id_(other.key_id_), secret_(other.secret_) {
    sodium_memzero(other.secret_.data(), other.secret_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
    // Without this test, moving a key onto itself would wipe the only copy.
    if (this != &other) {
        key_id_ = other.key_id_;
        secret_ = other.secret_;
        sodium_memzero(other.secret_.data(), other.secret_.size());
    }
    return *this;
}

PublicKey SecretKey::public_key() const {
    PublicKey key;
    key.key_id = key_id_;
    // The second half of the secret is the public key, so nothing has to be computed.
    std::copy_n(secret_.begin() + 32, key.key.size(), key.key.begin());
    return key;
}

// The block is the plain secret key when the file is not encrypted, so it is wiped in either case.
SecretKeyFile::~SecretKeyFile() { sodium_memzero(key_block_.data(), key_block_.size()); }

SecretKeyFile::SecretKeyFile(SecretKeyFile&& other) noexcept
    : encrypted_(other.encrypted_),
      salt_(other.salt_),
      opslimit_(other.opslimit_),
      memlimit_(other.memlimit_),
      key_block_(other.key_block_) {
    sodium_memzero(other.key_block_.data(), other.key_block_.size());
}

std::expected<SecretKeyFile, std::string> SecretKeyFile::parse(std::span<const std::uint8_t> bytes) {
    ensure_sodium();
    auto line = key_line(bytes);
    if (!line) return std::unexpected("" + line.error());
    auto decoded = decode_base64(*line, SECRET_KEY_LENGTH);
    if (!decoded) return std::unexpected("" + decoded.error());
    const std::span<const std::uint8_t> fields = *decoded;
    SecretKeyFile file;
    std::expected<void, std::string> checked;
    // Failures are noted instead of returned, so that the decoded bytes are wiped in one place
    // below whichever check fails. The tags sit at 0 (algorithm), 2 (key derivation) and 4
    // (checksum); all are in range, as the decoder has made sure of 158 bytes.
    if (!starts_with(fields, ALGORITHM_ED)) {
        checked = std::unexpected("not an Ed25519 key");
    } else if (!starts_with(fields.subspan(4), CHECKSUM_BLAKE2B)) {
        checked = std::unexpected("unknown checksum algorithm");
    } else if (starts_with(fields.subspan(2), KDF_SCRYPT)) {
        file.encrypted_ = true;
    } else if (!starts_with(fields.subspan(2), KDF_NONE)) {
        checked = std::unexpected("unknown key derivation");
    }
    // The remaining fields follow the three tags: salt at 6, opslimit at 38, memlimit at 46 and
    // the key block at 54, which ends at 158.
    std::copy_n(fields.begin() + 6, file.salt_.size(), file.salt_.begin());
    file.opslimit_ = load_u64_le(fields.data() + 38);
    file.memlimit_ = load_u64_le(fields.data() + 46);
    std::copy_n(fields.begin() + 54, file.key_block_.size(), file.key_block_.begin());
    sodium_memzero(decoded->data(), decoded->size());
    if (!checked) return std::unexpected(checked.error());
    // The limits matter only when a password is to be derived; open never uses them for an
    // unencrypted file.
    if (file.encrypted_ && (file.opslimit_ > MAX_OPSLIMIT || file.memlimit_ > MAX_MEMLIMIT)) {
        return std::unexpected(fmt::format("its password derivation asks for more than {} operations "
                                           "and {} bytes of memory",
                                           MAX_OPSLIMIT, MAX_MEMLIMIT));
    }
    return file;
}

std::expected<SecretKey, std::string> SecretKeyFile::open(std::span<const std::uint8_t> password) const {
    ensure_sodium();
    // Works on a copy, so the stored block stays as it was and open can be called again with
    // another password.
    std::array<std::uint8_t, 104> block = key_block_;
    if (encrypted_) {
        std::array<std::uint8_t, 104> stream{};
        // The derivation yields as many bytes as the block has, and XOR with them undoes the
        // encryption. A wrong password gives other bytes and no error here; the checksum finds it
        // later.
        const int derived = crypto_pwhash_scryptsalsa208sha256(
            stream.data(), stream.size(), reinterpret_cast<const char*>(password.data()), password.size(), salt_.data(),
            opslimit_, static_cast<std::size_t>(memlimit_));
        for (std::size_t index = 0; index < block.size(); ++index) block[index] ^= stream[index];
        sodium_memzero(stream.data(), stream.size());
        // Checked only after the stream is wiped. If the derivation failed, the block now holds
        // nothing meaningful and is dropped.
        if (derived != 0) {
            sodium_memzero(block.data(), block.size());
            return std::unexpected("cannot derive the key from the password (out of memory?)");
        }
    }
    KeyId key_id{};
    SecretKey::Bytes secret{};
    std::copy_n(block.begin(), key_id.size(), key_id.begin());
    std::copy_n(block.begin() + 8, secret.size(), secret.begin());
    std::array<std::uint8_t, 32> stored{};
    std::copy_n(block.begin() + KEY_BLOCK_CHECKSUM_OFFSET, stored.size(), stored.begin());
    sodium_memzero(block.data(), block.size());
    // From here on the secret lives in `key`, whose destructor wipes it on each of the error
    // returns below.
    SecretKey key(key_id, secret);
    sodium_memzero(secret.data(), secret.size());

    const auto expected = key_checksum(key.key_id(), key.secret());
    // An unencrypted key may carry no checksum (minisign writes zeros then).
    const bool zero = sodium_is_zero(stored.data(), stored.size()) == 1;
    const bool matches = sodium_memcmp(stored.data(), expected.data(), stored.size()) == 0;
    // A checksum of zeros is excused only for an unencrypted file. An encrypted one must match,
    // and a nonzero checksum that differs is refused either way.
    if (!matches && (encrypted_ || !zero)) {
        return std::unexpected(encrypted_ ? "wrong password" : "checksum mismatch");
    }
    // The public half must be the one the seed gives, or signatures would not verify.
    std::array<std::uint8_t, 32> public_key{};
    std::array<std::uint8_t, 64> derived_secret{};
    // Only the first 32 bytes, the seed, are read here. The result is the seed followed by its
    // public key, so comparing all 64 bytes shows whether the stored public half belongs to it.
    crypto_sign_seed_keypair(public_key.data(), derived_secret.data(), key.secret().data());
    const bool consistent = sodium_memcmp(derived_secret.data(), key.secret().data(), derived_secret.size()) == 0;
    sodium_memzero(derived_secret.data(), derived_secret.size());
    if (!consistent) return std::unexpected("its public half does not belong to its secret key");
    return key;
}

SecretKey generate_secret_key() {
    ensure_sodium();
    KeyId key_id{};
    // The key id is random and not derived from the key, so it names a key without proving
    // anything about it.
    randombytes_buf(key_id.data(), key_id.size());
    std::array<std::uint8_t, 32> public_key{};
    SecretKey::Bytes secret{};
    crypto_sign_keypair(public_key.data(), secret.data());
    SecretKey key(key_id, secret);
    sodium_memzero(secret.data(), secret.size());
    return key;
}

}  // namespace pak::signing
