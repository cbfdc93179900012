/*
 * Checks the MD5 code against published digests and checks that the result does not depend on how
 * the input is divided. Md5Hex digests a buffer in one call, while CMd5 takes any number of Update
 * calls followed by Final.
 */
#include <gtest/gtest.h>

#include <string>

#include "vireo/core/md5.h"

namespace {

// RFC 1321's test suite; longer and random inputs are compared with hashlib in the oracle test.
TEST(Md5, Rfc1321Suite) {
    // The digests are in upper case because the comparison is exact and Md5Hex returns upper-case
    // digits.
    const struct {
        std::string text;
        const char* digest;
    } suite[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "D174AB98D277D9F5A5611C2C9F419D9F"},
        {std::string(80, ' ').replace(0, 80,
                                      "1234567890123456789012345678901234567890"
                                      "1234567890123456789012345678901234567890"),
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& c : suite)
        EXPECT_EQ(Md5Hex(c.text.data(), c.text.size()), c.digest) << c.text;
}

TEST(Md5, PiecesGiveTheSameDigestAsOneUpdate) {
    std::string text;
    // 300 bytes fill four 64-byte blocks and leave 44, so both full blocks and a padded tail are
    // covered.
    for (int i = 0; i < 300; ++i)
        text += static_cast<char>(i * 7);
    // The sizes lie below, on and just above the 64-byte block, so input is carried over between
    // updates in different ways. The last piece is usually shorter: with 65, four pieces cover 260
    // bytes and the fifth holds 40.
    for (size_t piece : {1u, 3u, 55u, 64u, 65u}) {
        CMd5 md5;
        for (size_t at = 0; at < text.size(); at += piece)
            md5.Update(text.data() + at, std::min(piece, text.size() - at));
        uint8_t a[16], b[16];
        md5.Final(a);
        md5.Update(text.data(), text.size()); // Final starts over
        md5.Final(b);
        EXPECT_EQ(std::string(a, a + 16), std::string(b, b + 16)) << piece;
        std::string hex;
        for (uint8_t x : a) {
            // Room for two digits and the NUL.
            char s[3];
            snprintf(s, sizeof s, "%02X", x);
            hex += s;
        }
        EXPECT_EQ(hex, Md5Hex(text.data(), text.size()));
    }
}

} // namespace
