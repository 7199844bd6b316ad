/*
 * Checks the two ways to build a namespace label, from text and from a fixed zero-padded field,
 * and the message text of the library's errors. Both routes must reject bad labels with an exact
 * message and agree on the value they build for a good one. Failures are compared as displayed
 * strings, so a change of wording in the error type breaks these tables too.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dat/namespace.hpp"

namespace pak::dat {
namespace {

// The field starts out all zero, so a short label is padded to the end. Input longer than the
// field is cut, not rejected.
ResourceNamespace::Field field_of(std::string_view bytes) {
    ResourceNamespace::Field field{};
    std::memcpy(field.data(), bytes.data(), std::min(bytes.size(), field.size()));
    return field;
}

// Success maps to the empty string, which lets one table column describe both accepted and
// rejected input.
std::string error_of(const DatResult<ResourceNamespace>& result) {
    return result ? "" : result.error().display();
}

TEST(ResourceNamespace, CreateChecksLengthThenNul) {
    const std::string thirty_two(32, 'a');
    std::string two_byte_16;
    // Each round adds one two-byte character, giving 16 characters in 32 bytes. This label is
    // accepted and one more such character is refused, which shows that the limit counts bytes and
    // not characters.
    for (int i = 0; i < 16; ++i) two_byte_16 += "\xC3\xA9";
    struct Case {
        std::string label;
        std::string error;
    };
    // Labels holding a NUL are built with an explicit length, because a plain literal would end at
    // the NUL. The expected messages need the same: 19 + 17 bytes of prefix, 8 of label and 21 of
    // suffix make 65. Update these counts whenever the wording changes.
    const std::vector<Case> cases = {
        {"eor/portal", ""},
        {"Tessmarrow Core/\xC3\xA9t\xC3\xA9", ""},
        {thirty_two, ""},
        {two_byte_16, ""},
        {"", "Invalid namespace: namespace label cannot be empty"},
        {thirty_two + "b", "Invalid namespace: namespace label '" + thirty_two + "b' exceeds 32 bytes"},
        {two_byte_16 + "\xC3\xA9", "Invalid namespace: namespace label '" + two_byte_16 + "\xC3\xA9' exceeds 32 bytes"},
        {std::string("eor\0cell", 8), std::string("Invalid namespace: namespace label 'eor\0cell' contains a NUL byte", 65)},
        {std::string("eor\0", 4), std::string("Invalid namespace: namespace label 'eor\0' contains a NUL byte", 61)},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        const auto result = ResourceNamespace::create(test.label);
        EXPECT_EQ(error_of(result), test.error);
        if (result) {
            EXPECT_EQ(result->as_str(), test.label);
        }
    }
}

TEST(ResourceNamespace, FromBytesChecksPaddingThenEmptinessThenUtf8) {
    ResourceNamespace::Field zero_then_tail{};
    // The text before the first zero is empty, yet the tail must be reported as a padding error.
    // This pins the padding check ahead of the emptiness check.
    zero_then_tail[31] = 'x';
    struct Case {
        const char* name;
        ResourceNamespace::Field field;
        std::string error;
    };
    // The cut sequence starts with 0xE2, which announces three bytes, but only two are there. It
    // must be called incomplete rather than invalid, so the UTF-8 check has to see the label end
    // before the zero padding begins.
    const std::vector<Case> cases = {
        {"label", field_of("eor/portal"), ""},
        {"32 ascii bytes", field_of(std::string(32, 'Q')), ""},
        {"all zero", ResourceNamespace::Field{}, "Invalid namespace: namespace label cannot be empty"},
        {"zero first, tail later", zero_then_tail,
         "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data"},
        {"abc NUL x", field_of(std::string("abc\0x", 5)),
         "Invalid namespace: namespace bytes must be zero-padded without embedded trailing data"},
        {"0xFF", field_of("\xFF"),
         "Invalid namespace: namespace bytes are not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 0"},
        {"cut sequence", field_of("ab\xE2\x82"),
         "Invalid namespace: namespace bytes are not valid UTF-8: incomplete utf-8 byte sequence from index 2"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(error_of(ResourceNamespace::from_bytes(test.field)), test.error);
    }
}

TEST(ResourceNamespace, FromBytesEqualsCreateAndOrdersBytewise) {
    EXPECT_EQ(ResourceNamespace::from_bytes(field_of("eor/portal")).value(),
              ResourceNamespace::create("eor/portal").value());
    // A full label leaves no zero byte in the field, so its length has to come from the field
    // size.
    EXPECT_EQ(ResourceNamespace::create(std::string(32, 'Q'))->as_str().size(), 32u);
    auto ns = [](std::string_view label) { return ResourceNamespace::create(label).value(); };
    EXPECT_LT(ns("eor/cell"), ns("eor/local"));
    // A label that is a prefix of another sorts before it.
    EXPECT_LT(ns("eor"), ns("eor/cell"));
    EXPECT_LT(ns("eor/portal"), ns("tessmarrow/core"));
    // Equal labels must hash alike for hashed containers to find them.
    EXPECT_EQ(std::hash<ResourceNamespace>{}(ns("eor/cell")), std::hash<ResourceNamespace>{}(ns("eor/cell")));
}

TEST(DatError, EveryVariantHasItsMessage) {
    // File ids print as eight upper-case hex digits, so 0x2A becomes 0000002A. A path byte that is
    // not UTF-8 prints as the replacement character, EF BF BD. The errno texts are the system's
    // own wording for codes 21 and 2.
    const std::vector<std::pair<DatError, std::string>> cases = {
        {DatError::io(IoError::unexpected_eof()), "IO error: failed to fill whole buffer"},
        {DatError::io(IoError::from_errno(21)), "IO error: Is a directory (os error 21)"},
        {DatError::record_read(RecordError::end_of_input()), "Binary read error: failed to fill whole buffer"},
        {DatError::not_found(0x2A), "File ID 0000002A not found in provider"},
        {DatError::duplicate_namespaced_id("eor/portal", 5), "Duplicate namespaced file eor/portal:00000005 detected"},
        {DatError::invalid_magic("TMA"), "Invalid magic for format: TMA"},
        {DatError::unsupported_version(1), "Unsupported version: 1"},
        {DatError::invalid_namespace("namespace label cannot be empty"),
         "Invalid namespace: namespace label cannot be empty"},
        {DatError::corruption("TMA index size overflow"), "Corruption detected: TMA index size overflow"},
        {DatError::decompression_failed(0x0E000002), "Failed to recover compressed file 0E000002"},
        {DatError::path_error("/no/such\xFF.dat", IoError::from_errno(2)),
         "Failed to open file at /no/such\xEF\xBF\xBD.dat: No such file or directory (os error 2)"},
        {DatError::other("BundleSource: missing eor/portal:0x0000002A"),
         "Other error: BundleSource: missing eor/portal:0x0000002A"},
    };
    for (const auto& [error, message] : cases) {
        EXPECT_EQ(error.display(), message);
    }
}

}  // namespace
}  // namespace pak::dat
