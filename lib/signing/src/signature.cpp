/*
 * Reads, writes, makes and checks signature files of four lines. Signing hashes the message and
 * signs the hash, then signs that signature together with the trusted comment, which ties the
 * comment to this one signature. Verifying rebuilds the same two inputs and checks them in the
 * same order. Parsing only settles the layout: what it returns, the algorithm included, is
 * unproven until verify_signature accepts it. The untrusted comment is covered by neither
 * signature.
 */
#include "signing/signature.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <sodium.h>
#include <vector>

#include "signing/encoding.hpp"

namespace pak::signing {
namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// Capital "D", unlike the tag in key files: it stands for a signature over the hash and not over
// the message itself.
constexpr std::array<std::uint8_t, 2> ALGORITHM_PREHASHED = {'E', 'D'};
// 74 bytes, or 100 base64 characters: algorithm at 0, key id at 2, signature at 10.
constexpr std::size_t SIGNATURE_LINE_LENGTH = 2 + 8 + 64;

using Hash = std::array<std::uint8_t, crypto_generichash_BYTES_MAX>;

// BLAKE2b-512 of the message: what the prehashed form signs.
Hash prehash(std::span<const std::uint8_t> message) {
    Hash hash{};
    crypto_generichash(hash.data(), hash.size(), message.data(), message.size(), nullptr, 0);
    return hash;
}

// The signature followed by the trusted comment: what the global signature covers.
std::vector<std::uint8_t> global_message(const SignatureBytes& signature, std::string_view trusted_comment) {
    // Only the comment's text goes in, without its prefix or line break. Signing and verifying
    // both build their input here, so the two cannot drift apart.
    std::vector<std::uint8_t> message(signature.begin(), signature.end());
    message.insert(message.end(), trusted_comment.begin(), trusted_comment.end());
    return message;
}

// Used on both sides: sign refuses a comment that parse_signature would not take back. Exactly
// 1024 bytes still pass.
std::expected<void, std::string> check_comment(std::string_view comment, std::string_view what) {
    if (comment.size() > TRUSTED_COMMENT_LIMIT) {
        return std::unexpected(fmt::format("{} longer than {} bytes", what, TRUSTED_COMMENT_LIMIT));
    }
    // A line break in the comment would add a fifth line to the file, which the parser refuses. In
    // a parsed file only a stray "\r" inside the line can fail here, as splitting has already
    // removed the line breaks.
    if (comment.find_first_of("\r\n") != std::string_view::npos) {
        return std::unexpected(fmt::format("{} spans more than one line", what));
    }
    return {};
}

}  // namespace

std::expected<Signature, std::string> parse_signature(std::span<const std::uint8_t> bytes) {
    if (bytes.size() > SIGNATURE_FILE_SIZE_LIMIT) {
        return std::unexpected(fmt::format("{} bytes, more than a signature file has", bytes.size()));
    }
    auto lines = split_lines(bytes, 4);
    if (!lines) return std::unexpected(lines.error());
    Signature signature;
    auto untrusted = after_prefix((*lines)[0], UNTRUSTED_PREFIX, "the first line");
    if (!untrusted) return std::unexpected(untrusted.error());
    // Copies the text into the signature, which therefore stays valid after the file's bytes are
    // gone.
    signature.untrusted_comment = *untrusted;
    auto main_line = decode_base64((*lines)[1], SIGNATURE_LINE_LENGTH);
    if (!main_line) return std::unexpected("signature line: " + main_line.error());
    std::copy_n(main_line->begin(), 2, signature.algorithm.begin());
    std::copy_n(main_line->begin() + 2, signature.key_id.size(), signature.key_id.begin());
    std::copy_n(main_line->begin() + 10, signature.signature.size(), signature.signature.begin());
    auto trusted = after_prefix((*lines)[2], TRUSTED_PREFIX, "the third line");
    if (!trusted) return std::unexpected(trusted.error());
    if (auto checked = check_comment(*trusted, "trusted comment"); !checked) return std::unexpected(checked.error());
    signature.trusted_comment = *trusted;
    auto global = decode_base64((*lines)[3], signature.global_signature.size());
    if (!global) return std::unexpected("trusted comment signature: " + global.error());
    std::copy(global->begin(), global->end(), signature.global_signature.begin());
    return signature;
}

// Writes the layout parse_signature reads. Comments go in as they are, so they must be free of
// line breaks for the result to parse again; those made by sign are.
std::string format_signature(const Signature& signature) {
    std::array<std::uint8_t, SIGNATURE_LINE_LENGTH> line{};
    std::copy(signature.algorithm.begin(), signature.algorithm.end(), line.begin());
    std::copy(signature.key_id.begin(), signature.key_id.end(), line.begin() + 2);
    std::copy(signature.signature.begin(), signature.signature.end(), line.begin() + 10);
    return fmt::format("{}{}\n{}\n{}{}\n{}\n", UNTRUSTED_PREFIX, signature.untrusted_comment, encode_base64(line),
                       TRUSTED_PREFIX, signature.trusted_comment, encode_base64(signature.global_signature));
}

std::expected<Signature, std::string> sign(const SecretKey& key, std::span<const std::uint8_t> message,
                                           std::string_view trusted_comment) {
    ensure_sodium();
    // Done before any signing, so a bad comment yields no signature at all.
    if (auto checked = check_comment(trusted_comment, "the trusted comment"); !checked) {
        return std::unexpected(checked.error());
    }
    Signature signature;
    signature.algorithm = ALGORITHM_PREHASHED;
    signature.key_id = key.key_id();
    signature.untrusted_comment = fmt::format("signature from minisign secret key {}", key_id_text(key.key_id()));
    signature.trusted_comment = trusted_comment;
    const Hash hash = prehash(message);
    // What is signed is the 64-byte hash, however long the message is. The null argument skips the
    // length output, as an Ed25519 signature is 64 bytes in any case.
    crypto_sign_detached(signature.signature.data(), nullptr, hash.data(), hash.size(), key.secret().data());
    // Needs the finished signature from the step above, so these two signings cannot change
    // places.
    const auto global = global_message(signature.signature, trusted_comment);
    crypto_sign_detached(signature.global_signature.data(), nullptr, global.data(), global.size(), key.secret().data());
    return signature;
}

std::expected<void, std::string> verify_signature(const PublicKey& key, std::span<const std::uint8_t> message,
                                                  const Signature& signature) {
    ensure_sodium();
    if (signature.algorithm != ALGORITHM_PREHASHED) {
        return std::unexpected("not a prehashed (ED) signature, the only form accepted");
    }
    // The id is only a label outside both signatures. Comparing it first separates "signed with
    // another key" from "file changed"; the proof is the checks that follow.
    if (signature.key_id != key.key_id) {
        return std::unexpected(fmt::format("signed by key {}, not by the trusted key {}", key_id_text(signature.key_id),
                                           key_id_text(key.key_id)));
    }
    const Hash hash = prehash(message);
    if (crypto_sign_verify_detached(signature.signature.data(), hash.data(), hash.size(), key.key.data()) != 0) {
        return std::unexpected("the signature does not match the signed file");
    }
    // Since the signature is part of this input, a trusted comment taken from another signature of
    // the same key fails here, even though it was genuinely signed there.
    const auto global = global_message(signature.signature, signature.trusted_comment);
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
        0) {
        return std::unexpected("the trusted comment does not match its signature");
    }
    return {};
}

}  // namespace pak::signing
