#include <gtest/gtest.h>

#include "run/stamps.hpp"

namespace pak::tools {
namespace {

TEST(HexEncode16, LowerCaseHighNibbleFirst) {
    const manifest::Digest16 empty_prefix = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14,
                                             0x9a, 0xfb, 0xf4, 0xc8, 0x99, 0x6f, 0xb9, 0x24};
    EXPECT_EQ(hex_encode_16(empty_prefix), "e3b0c44298fc1c149afbf4c8996fb924");
    const manifest::Digest16 edges = {0x00, 0x01, 0x0F, 0x10, 0xF0, 0xFF, 0xA5, 0x5A};
    EXPECT_EQ(hex_encode_16(edges), "00010f10f0ffa55a0000000000000000");
}

}  // namespace
}  // namespace pak::tools
