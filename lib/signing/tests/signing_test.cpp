// minisign keys and signatures, checked against the real minisign binary.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "signing/encoding.hpp"
#include "signing/key_file.hpp"
#include "signing/keys.hpp"
#include "signing/signature.hpp"

namespace pak::signing {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A string literal passed here ends at its first NUL, because string_view measures it that way. A
// text that must hold a NUL is therefore built as a std::string with an explicit length.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened gives an empty string and no error, so a missing file shows up in
// the comparison or parse that follows.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Truncating an existing file keeps its permission bits. The damaged-key test relies on this when
// it rewrites a key already set to 0600.
void write_text(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A directory of its own for each test, removed afterwards.
class SigningTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp needs the six X at the very end and writes the chosen name over them, hence a
        // mutable string and not a path.
        std::string pattern = (fs::temp_directory_path() / "pak_signing_XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }
    void TearDown() override { fs::remove_all(directory_); }

    // Runs a shell command line in the test's directory; its status.
    int shell(const std::string& command) const {
        // std::system returns a wait status, not the plain exit code, so callers compare it only
        // with 0. The redirection keeps minisign's own output out of the test log.
        return std::system(fmt::format("cd '{}' && {} >/dev/null 2>&1", directory_.string(), command).c_str());
    }

    // A key pair made by minisign without a password: NAME.pub and NAME.key.
    void make_key(const std::string& name) const {
        // A failed ASSERT leaves only this helper, not the calling test, which then goes on and
        // fails where it loads the key. Because of -W there is no password, so the tests load
        // these keys with std::nullopt.
        ASSERT_EQ(shell(fmt::format("minisign -G -W -p {0}.pub -s {0}.key", name)), 0);
    }

    fs::path directory_;
};

TEST_F(SigningTest, SignaturesMadeHereAndByMinisignVerifyBothWays) {
    make_key("release");
    write_text(directory_ / "message", "the file that is signed\n");
    const Bytes message = bytes_of(slurp(directory_ / "message"));
    auto key = load_secret_key(directory_ / "release.key", std::nullopt, "--password-file");
    ASSERT_TRUE(key) << key.error();
    auto public_key = load_public_key(directory_ / "release.pub");
    ASSERT_TRUE(public_key) << public_key.error();
    EXPECT_EQ(key->public_key(), *public_key);
    EXPECT_EQ(format_public_key_file(*public_key), slurp(directory_ / "release.pub"));

    auto signature = sign(*key, message, "sequence:7\texpires:2030-01-01T00:00:00Z");
    ASSERT_TRUE(signature) << signature.error();
    write_text(directory_ / "message.minisig", format_signature(*signature));
    EXPECT_EQ(shell("minisign -V -p release.pub -m message"), 0);
    EXPECT_TRUE(verify_signature(*public_key, message, *signature));
    auto reread = parse_signature(bytes_of(slurp(directory_ / "message.minisig")));
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->trusted_comment, "sequence:7\texpires:2030-01-01T00:00:00Z");

    ASSERT_EQ(shell("minisign -S -s release.key -m message -x by-minisign.minisig -t 'made by minisign'"), 0);
    auto theirs = parse_signature(bytes_of(slurp(directory_ / "by-minisign.minisig")));
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_EQ(theirs->trusted_comment, "made by minisign");
    EXPECT_TRUE(verify_signature(*public_key, message, *theirs));
}

// minisign prints a key id without leading zeros, so one key in sixteen has
// fewer than sixteen digits in the comments it writes.
TEST(KeyIds, AreWrittenAsMinisignWritesThem) {
    // The id is a little-endian number: the last byte, 0x0E, is the most significant and prints as
    // a single E, which leaves 15 digits.
    EXPECT_EQ(key_id_text(KeyId{0xE8, 0x89, 0x31, 0xF1, 0x01, 0x27, 0x35, 0x0E}), "E352701F13189E8");
    EXPECT_EQ(key_id_text(KeyId{0xE8, 0x89, 0x31, 0xF1, 0x01, 0x27, 0x35, 0xFE}), "FE352701F13189E8");
    EXPECT_EQ(key_id_text(KeyId{0x01, 0, 0, 0, 0, 0, 0, 0}), "1");
}

TEST_F(SigningTest, VerificationRefusesEachForgery) {
    make_key("release");
    make_key("other");
    const Bytes message = bytes_of("release text");
    auto key = load_secret_key(directory_ / "release.key", std::nullopt, "--password-file").value();
    auto other = load_secret_key(directory_ / "other.key", std::nullopt, "--password-file").value();
    const PublicKey trusted = key.public_key();
    const Signature good = sign(key, message, "sequence:1").value();

    Signature by_other = sign(other, message, "sequence:1").value();
    Signature other_comment = good;
    other_comment.trusted_comment = "sequence:9";
    Signature legacy = good;
    legacy.algorithm = {'E', 'd'};
    Signature other_id = by_other;
    other_id.key_id = key.key_id();
    struct Case {
        std::string name;
        Signature signature;
        Bytes message;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"another key", by_other, message,
         fmt::format("signed by key {}, not by the trusted key {}", key_id_text(other.key_id()), key_id_text(key.key_id()))},
        {"another key under the trusted key's id", other_id, message, "the signature does not match the signed file"},
        {"an altered file", good, bytes_of("release texT"), "the signature does not match the signed file"},
        {"an altered trusted comment", other_comment, message, "the trusted comment does not match its signature"},
        {"the legacy algorithm", legacy, message, "not a prehashed (ED) signature, the only form accepted"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto verified = verify_signature(trusted, test.message, test.signature);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(), test.error);
    }
}

TEST_F(SigningTest, MalformedFilesGiveOneReasonEach) {
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. Filled with
    // 0x45 the algorithm reads "EE", which the CRLF case below still parses: the algorithm is
    // judged in verify_signature, not in the parser.
    const std::string line = encode_base64(Bytes(74, 0x45));
    const std::string global = encode_base64(Bytes(64, 1));
    struct Case {
        std::string text;
        std::string error;
    };
    // An empty text counts as one line. One final line break adds no line, but a second one does.
    // Cutting 4 base64 characters removes 3 bytes, so 74 becomes 71, and the first 84 of the 88
    // characters of the other signature give 63.
    const std::vector<Case> signatures = {
        {"", "1 lines, expected 4"},
        {"untrusted comment: x\n" + line + "\ntrusted comment: t\n", "3 lines, expected 4"},
        {"untrusted comment: x\n" + line + "\ntrusted comment: t\n" + global + "\n\n", "more than 4 lines, expected 4"},
        {"comment: x\n" + line + "\ntrusted comment: t\n" + global, "the first line does not begin with \"untrusted comment: \""},
        {"untrusted comment: x\n" + line.substr(4) + "\ntrusted comment: t\n" + global, "signature line: 71 bytes of base64, expected 74"},
        {"untrusted comment: x\n" + line + "!\ntrusted comment: t\n" + global, "signature line: not valid base64"},
        {"untrusted comment: x\n" + line + "\ntrusted: t\n" + global, "the third line does not begin with \"trusted comment: \""},
        {"untrusted comment: x\n" + line + "\ntrusted comment: " + std::string(1025, 'a') + "\n" + global,
         "trusted comment longer than 1024 bytes"},
        {"untrusted comment: x\n" + line + "\ntrusted comment: t\n" + global.substr(0, 84), "trusted comment signature: 63 bytes of base64, expected 64"},
        {std::string("untrusted comment: \0\n", 21) + line + "\ntrusted comment: t\n" + global, "not a text file: it holds a NUL byte"},
        {std::string(5000, 'a'), "5000 bytes, more than a signature file has"},
    };
    for (const Case& test : signatures) {
        SCOPED_TRACE(test.error);
        auto parsed = parse_signature(bytes_of(test.text));
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), test.error);
    }
    // CRLF line ends and a missing final line break are read as minisign writes them.
    EXPECT_TRUE(parse_signature(bytes_of("untrusted comment: x\r\n" + line + "\r\ntrusted comment: t\r\n" + global)));

    // 42 bytes are the 2 algorithm letters, the 8-byte key id and the 32-byte key.
    Bytes public_key(42, 0);
    public_key[0] = 'E';
    public_key[1] = 'd';
    // An empty error means that the key must parse. The 43-byte row also lacks the letters "Ed",
    // yet the length is what gets reported, so length is checked first.
    const std::vector<Case> keys = {
        {"untrusted comment: k\n" + encode_base64(public_key), ""},
        {"untrusted comment: k\n" + encode_base64(Bytes(42, 0)), "not an Ed25519 key"},
        {"untrusted comment: k\n" + encode_base64(Bytes(43, 0)), "43 bytes of base64, expected 42"},
        {"untrusted comment: k\n" + encode_base64(public_key) + "\nmore", "more than 2 lines, expected 2"},
    };
    for (const Case& test : keys) {
        SCOPED_TRACE(test.text);
        auto parsed = parse_public_key_file(bytes_of(test.text));
        EXPECT_EQ(parsed ? "" : parsed.error(), test.error);
    }
}

TEST_F(SigningTest, SecretKeysOthersCanReadAndDamagedKeysAreRefused) {
    make_key("release");
    const fs::path key = directory_ / "release.key";
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    auto opened = load_secret_key(key, std::nullopt, "--password-file");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), fmt::format("secret key \"{0}\" may be read or changed by others (permissions 0640); "
                                          "make it private with: chmod 600 \"{0}\"",
                                          key.string()));

    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write);
    std::string text = slurp(key);
    const auto line = text.find('\n') + 1;
    // The public half of the key block no longer belongs to the seed.
    Bytes decoded = decode_base64(std::string_view(text).substr(line, text.size() - line - 1), 158).value();
    decoded[54 + 8 + 40] ^= 0x01;
    write_text(key, text.substr(0, line) + encode_base64(decoded) + "\n");
    opened = load_secret_key(key, std::nullopt, "--password-file");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), fmt::format("secret key \"{}\": its public half does not belong to its secret key", key.string()));
}

}  // namespace
}  // namespace pak::signing
