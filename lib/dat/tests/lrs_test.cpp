#include <gtest/gtest.h>

#include "dat/lrs.hpp"
#include "dat_testing/builders.hpp"

namespace pak::dat {
namespace {

using testing::Bytes;

// Declared length, then the token stream.
Bytes lrs(std::uint32_t declared, std::initializer_list<std::uint8_t> tokens) {
    Bytes bytes;
    testing::put_le32(bytes, 0, declared);
    bytes.insert(bytes.end(), tokens);
    return bytes;
}

Bytes repeated(std::uint8_t byte, std::size_t count) { return Bytes(count, byte); }

TEST(DecompressLrs, StopRules) {
    struct Case {
        const char* name;
        Bytes input;
        Bytes output;
    };
    // A back-reference stores the low 8 bits of the distance, then a byte with the distance's high
    // 4 bits in the upper nibble and the length minus 2 in the lower. In the run case 0x40 is 0100
    // 0000, so 'x' is a literal and 01 0F means distance 1, length 15 + 2 = 17. Input too short
    // for the 4-byte length comes back unchanged. Running out of input or meeting distance 0 is no
    // error: the output so far is kept.
    const std::vector<Case> cases = {
        {"empty input", {}, {}},
        {"1 byte is returned as is", {0x07}, {0x07}},
        {"3 bytes are returned as is", {1, 2, 3}, {1, 2, 3}},
        {"declared length only", lrs(10, {}), {}},
        {"declared length 0", lrs(0, {0x00, 'a', 'b'}), {}},
        {"literals", lrs(3, {0x00, 'a', 'b', 'c'}), {'a', 'b', 'c'}},
        // Literal 'x', then distance 1 length 17: the overlapping copy repeats it.
        {"run from distance 1", lrs(18, {0x40, 'x', 0x01, 0x0F}), repeated('x', 18)},
        {"declared length cuts a copy", lrs(5, {0x40, 'x', 0x01, 0x0F}), repeated('x', 5)},
        {"declared length cuts literals", lrs(2, {0x00, 'a', 'b', 'c'}), {'a', 'b'}},
        {"input ends early", lrs(100, {0x00, 'a', 'b'}), {'a', 'b'}},
        {"flag byte is the last byte", lrs(100, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00}),
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}},
        {"second group", lrs(10, {0x00, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0x00, 'i', 'j'}),
         {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'}},
        {"distance 0 ends the stream", lrs(10, {0x20, 'a', 'b', 0x00, 0x00, 'c'}), {'a', 'b'}},
        {"back-reference cut short", lrs(10, {0x20, 'a', 'b', 0x01}), {'a', 'b'}},
        {"back-reference before any output", lrs(10, {0x80, 0x01, 0x00, 'a'}), {}},
        // Distance 3 with only 2 bytes so far reads from position 0 until the
        // output has grown past the distance.
        {"distance beyond the output", lrs(6, {0x20, 'a', 'b', 0x03, 0x02}), {'a', 'b', 'a', 'a', 'b', 'a'}},
        // Distance 0x123: low byte 0x23, high nibble 1; length 2.
        {"12-bit distance", [] {
             // 306 is 37 * 8 = 296 counting bytes, 8 more literals and a 2-byte copy.
             Bytes tokens = lrs(306, {});
             for (int group = 0; group < 37; ++group) {
                 tokens.push_back(0x00);
                 for (int i = 0; i < 8; ++i) tokens.push_back(static_cast<std::uint8_t>(group * 8 + i));
             }
             tokens.insert(tokens.end(), {0x00, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0x00, 0x01, 0x02});
             tokens.insert(tokens.end(), {0x80, 0x23, 0x10});
             return tokens;
         }(),
         [] {
             Bytes out;
             for (int i = 0; i < 296; ++i) out.push_back(static_cast<std::uint8_t>(i));
             for (std::uint8_t b : {0xFB, 0xFC, 0xFD, 0xFE, 0xFF, 0x00, 0x01, 0x02}) out.push_back(b);
             // The output holds 304 bytes here and 0x123 is 291, so the copy takes the bytes at 13
             // and 14.
             out.push_back(out[out.size() - 0x123]);
             out.push_back(out[out.size() - 0x123]);
             return out;
         }()},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(decompress_lrs(test.input), test.output);
    }
}

TEST(DecompressLrs, UndoesTheTestCompressor) {
    const std::vector<Bytes> inputs = {
        {},
        {'a'},
        repeated('z', 1000),
        testing::pattern_bytes(5000, 1, true),
        testing::pattern_bytes(5000, 2, false),
        [] {
            Bytes text;
            for (int i = 0; i < 200; ++i) {
                const std::string word = "landblock " + std::to_string(i % 17) + " ";
                text.insert(text.end(), word.begin(), word.end());
            }
            return text;
        }(),
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        const Bytes compressed = compress_lrs(input);
        EXPECT_EQ(decompress_lrs(compressed), input);
    }
    // Repetitive content must come out much smaller: back-references are used.
    EXPECT_LT(compress_lrs(repeated('z', 1000)).size(), 200u);
}

}  // namespace
}  // namespace pak::dat
