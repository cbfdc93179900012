#include <gtest/gtest.h>

#include <cstring>

#include "vireo/core/des.h"

namespace {

const uint8_t kKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

// FIPS 81, appendix B: "Now is t" under 0123456789ABCDEF.
TEST(Des, Fips81Vector) {
    CDes des;
    des.SetKey(kKey, CDes::kEncrypt);
    uint8_t out[8];
    des.Block(reinterpret_cast<const uint8_t*>("Now is t"), out);
    const uint8_t want[8] = {0x3F, 0xA4, 0x0E, 0x8A, 0x98, 0x4D, 0x48, 0x15};
    EXPECT_EQ(memcmp(out, want, 8), 0);
    des.SetKey(kKey, CDes::kDecrypt);
    des.Block(out, out); // in place
    EXPECT_EQ(memcmp(out, "Now is t", 8), 0);
}

// The RFB set-up is the standard one on the key with each byte's bits reversed.
TEST(Des, LowBitFirstKeyIsTheReversedStandardKey) {
    uint8_t reversed[8];
    for (int i = 0; i < 8; ++i) {
        uint8_t r = 0;
        for (int b = 0; b < 8; ++b)
            r = static_cast<uint8_t>((r << 1) | ((kKey[i] >> b) & 1));
        reversed[i] = r;
    }
    CDes rfb, standard;
    rfb.SetKey(kKey, CDes::kEncrypt, CDes::kLowBitFirst);
    standard.SetKey(reversed, CDes::kEncrypt);
    const uint8_t block[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    uint8_t a[8], b[8];
    rfb.Block(block, a);
    standard.Block(block, b);
    EXPECT_EQ(memcmp(a, b, 8), 0);
    standard.Block(block, b);
    EXPECT_NE(memcmp(a, block, 8), 0);

    // The process-wide schedule uses the RFB set-up in both directions.
    uint8_t c[8];
    DesSetKey(kKey, 0);
    DesBlock(block, c);
    EXPECT_EQ(memcmp(a, c, 8), 0);
    DesSetKey(kKey, 1);
    DesBlock(c, c);
    EXPECT_EQ(memcmp(c, block, 8), 0);
}

} // namespace
