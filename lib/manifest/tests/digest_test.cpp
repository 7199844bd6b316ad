/*
 * Checks SHA-256 against known message and digest pairs, sending each message through one reused
 * Sha256 object and through the one-shot sha256_hex, with both results compared as lower-case hex.
 */
#include <gtest/gtest.h>

#include <string>

#include "manifest/digest.hpp"
#include "manifest/manifest.hpp"

namespace pak::manifest {
namespace {

// The span borrows the string's memory, so the text must outlive it; a temporary passed inside one
// expression lasts until that call is done.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string hex(const Digest32& digest) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (const std::uint8_t byte : digest) {
        // High four bits first, so 0xBA becomes "ba".
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 0x0F];
    }
    return text;
}

// The FIPS 180-2 test vectors, hashed one after another with one hasher so
// that state left over from an earlier message would show.
TEST(Sha256, ReusedHasherMatchesKnownVectors) {
    struct Case {
        std::string message;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    Sha256 hasher;
    for (const auto& test : cases) {
        // Cut to 16 characters because one message is a million bytes long.
        SCOPED_TRACE(test.message.substr(0, 16));
        EXPECT_EQ(hex(hasher.digest(bytes_of(test.message))), test.digest);
        EXPECT_EQ(sha256_hex(bytes_of(test.message)), test.digest);
    }
    // A hasher taken over by move must still work; the moved-from one is not used again.
    Sha256 moved = std::move(hasher);
    EXPECT_EQ(hex(moved.digest(bytes_of("abc"))), cases[0].digest);
}

}  // namespace
}  // namespace pak::manifest
