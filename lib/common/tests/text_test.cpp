/*
 * Checks the text that users see for malformed UTF-8, quoted strings and I/O errors. The UTF-8
 * cases share a table that compares whole messages, including byte count and index. The quoting
 * cases cover both valid text and paths with arbitrary bytes.
 */
#include <gtest/gtest.h>

#include "common/io_error.hpp"
#include "common/quoted.hpp"
#include "common/utf8.hpp"

namespace pak {
namespace {

TEST(Utf8, ValidationMessagesFollowTheMaximalSubpartRule) {
    struct Case {
        std::string bytes;
        std::string expected;  // empty: valid
    };
    // The count covers the bytes that still formed a valid start: E2 82 before x gives 2, but E0
    // 80 gives 1, since 80 cannot follow E0. Input that ends inside a possible character is
    // reported as incomplete instead.
    const std::vector<Case> cases = {
        {"eor/portal", ""},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""},
        {"\xFF", "invalid utf-8 sequence of 1 bytes from index 0"},
        {"ab\x80", "invalid utf-8 sequence of 1 bytes from index 2"},
        {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},       // overlong lead
        {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // overlong
        {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},   // surrogate
        {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // above U+10FFFF
        {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xF0\x9F\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
        {"a\xE2\x82", "incomplete utf-8 byte sequence from index 1"},
        {"\xF0", "incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.bytes);
        const auto error = validate_utf8(test.bytes);
        // Valid input yields no error, which is compared as an empty message.
        EXPECT_EQ(error ? error->display() : "", test.expected);
    }
}

TEST(Quoted, EscapesLikeTheDebugForm) {
    EXPECT_EQ(quote_text("out/manifest.json"), "\"out/manifest.json\"");
    EXPECT_EQ(quote_text("a\"b\\c\td\re\nf"), R"("a\"b\\c\td\re\nf")");
    // The explicit length keeps the NUL inside the string; a plain literal would stop at x.
    EXPECT_EQ(quote_text(std::string("x\0y", 3)), R"("x\0y")");
    EXPECT_EQ(quote_text("\x1b[0m\x7f"), R"("\u{1b}[0m\u{7f}")");
    EXPECT_EQ(quote_text("caf\xC3\xA9 \xE2\x80\x94 it's"), "\"caf\xC3\xA9 \xE2\x80\x94 it's\"");
    // U+2028 is valid UTF-8 but a line separator, so it is escaped, unlike the dash and é above.
    EXPECT_EQ(quote_text("\xE2\x80\xA8"), R"("\u{2028}")");
    // Bytes that are not valid UTF-8 are escaped one by one, including the cut-off sequence at the
    // end.
    EXPECT_EQ(quote_path("bad\xFF\xFEname\xE2\x82"), R"("bad\xFF\xFEname\xE2\x82")");
}

TEST(IoError, OsErrorsShowTheirNumber) {
    // Error 2 is ENOENT; the wording before the number is the system's own.
    EXPECT_EQ(IoError::from_errno(2).display(), "No such file or directory (os error 2)");
    EXPECT_EQ(IoError::unexpected_eof().display(), "failed to fill whole buffer");
    EXPECT_EQ(IoError::write_zero().display(), "failed to write whole buffer");
}

}  // namespace
}  // namespace pak
