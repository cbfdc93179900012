/*
 * Encodes palette images as PNG and takes the bytes apart again, checking chunk order, checksums
 * and the uncompressed zlib stream inside IDAT. Small images are compared byte for byte, a large
 * one only where its data must be split.
 */
#include "vireo/display/png.h"

#include <gtest/gtest.h>

#include <string>

#include "vireo/core/checksum.h"
#include "vireo/display/graph.h"

namespace {

// The four bytes from at must exist; nothing is checked here.
uint32_t Be32(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

TEST(Png, PaletteImageInStoredBlocks) {
    CPageImage image;
    image.width = 3;
    image.height = 2;
    image.pixels = {0, 1, 2, 7, 7, 255};
    image.palette[1][2] = 255;
    image.palette[255][0] = 9;
    const std::vector<uint8_t> png = EncodePng(image);
    const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(memcmp(png.data(), signature, 8), 0);
    // Walk the chunks: each one's CRC covers its type and data.
    std::vector<std::string> types;
    std::vector<uint8_t> idat, plte, ihdr;
    // A chunk is length, type, data and CRC. The length counts the data alone, hence the 12 added
    // for the rest.
    for (size_t at = 8; at + 12 <= png.size();) {
        const uint32_t length = Be32(png, at);
        ASSERT_LE(at + 12 + length, png.size());
        const std::string type(png.begin() + static_cast<long>(at) + 4,
                               png.begin() + static_cast<long>(at) + 8);
        EXPECT_EQ(Be32(png, at + 8 + length), Crc32(png.data() + at + 4, length + 4)) << type;
        std::vector<uint8_t> data(png.begin() + static_cast<long>(at) + 8,
                                  png.begin() + static_cast<long>(at + 8 + length));
        if (type == "IHDR") ihdr = data;
        if (type == "PLTE") plte = data;
        if (type == "IDAT") idat = data;
        types.push_back(type);
        at += 12 + length;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
    // Width 3, height 2, 8 bits per pixel, colour type 3 for a palette.
    EXPECT_EQ(ihdr, (std::vector<uint8_t>{0, 0, 0, 3, 0, 0, 0, 2, 8, 3, 0, 0, 0}));
    ASSERT_EQ(plte.size(), 768u);
    EXPECT_EQ(plte[3 * 1 + 2], 255);
    EXPECT_EQ(plte[3 * 255], 9);
    // zlib header, one final stored block of the two filtered rows, Adler-32.
    const std::vector<uint8_t> raw = {0, 0, 1, 2, 0, 7, 7, 255};
    // After the zlib header come the final-block flag, the length 8 and its complement 0xFFF7,
    // both low byte first.
    std::vector<uint8_t> expected = {0x78, 0x01, 1, 8, 0, 0xF7, 0xFF};
    expected.insert(expected.end(), raw.begin(), raw.end());
    // For these bytes a ends at 273 and b at 314, stored as 01 3A 01 11.
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    for (int shift = 24; shift >= 0; shift -= 8)
        expected.push_back(static_cast<uint8_t>((b << 16 | a) >> shift));
    EXPECT_EQ(idat, expected);
}

TEST(Png, LargeImagesSpanSeveralBlocks) {
    CPageImage image;
    image.width = 400;
    image.height = 300; // 120300 filtered bytes: two stored blocks
    image.pixels.assign(400 * 300, 5);
    const std::vector<uint8_t> png = EncodePng(image);
    // The signature, then IHDR with 13 + 12 bytes and PLTE with 768 + 12.
    const size_t idat = 8 + 25 + 780;
    ASSERT_EQ(std::string(png.begin() + idat + 4, png.begin() + idat + 8), "IDAT");
    // A stored block holds at most 65535 bytes and has a header of 5.
    EXPECT_EQ(Be32(png, idat), 2u + 5 + 65535 + 5 + (120300 - 65535) + 4);
    EXPECT_EQ(png[idat + 8 + 2], 0); // first block not final
}

TEST(Png, WriteFailsForAMissingDirectory) {
    CPageImage image;
    image.width = image.height = 1;
    image.pixels = {0};
    EXPECT_EQ(WritePng("/nonexistent-dir/x.png", image), 1);
}

} // namespace
