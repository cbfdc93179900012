#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vireo/core/checksum.h"

namespace {

const char kCheck[] = "123456789";

struct Crc {
    const char* name;
    std::function<uint32_t(const void*, size_t)> whole;
    std::function<uint32_t(uint32_t, const void*, size_t)> more;
    uint32_t check; // the published check value of "123456789"
    uint32_t empty; // the value of no data: the initial register after the final step
};

const std::vector<Crc>& Crcs() {
    static const std::vector<Crc> crcs = {
        {"CRC-32", [](const void* d, size_t n) { return Crc32(d, n); },
         [](uint32_t p, const void* d, size_t n) { return Crc32(p, d, n); }, 0xCBF43926, 0},
        {"CRC-16/MODBUS", [](const void* d, size_t n) { return uint32_t(Crc16(d, n)); },
         [](uint32_t p, const void* d, size_t n) { return uint32_t(Crc16(uint16_t(p), d, n)); },
         0x4B37, 0xFFFF},
        {"CRC-16/CCITT-FALSE", [](const void* d, size_t n) { return uint32_t(Crc16Ccitt(d, n)); },
         [](uint32_t p, const void* d, size_t n) {
             return uint32_t(Crc16Ccitt(uint16_t(p), d, n));
         },
         0x29B1, 0xFFFF},
        {"CRC-16/XMODEM", [](const void* d, size_t n) { return uint32_t(Crc16Xmodem(d, n)); },
         [](uint32_t p, const void* d, size_t n) {
             return uint32_t(Crc16Xmodem(uint16_t(p), d, n));
         },
         0x31C3, 0},
    };
    return crcs;
}

TEST(Checksum, PublishedCheckValues) {
    for (const Crc& c : Crcs()) {
        EXPECT_EQ(c.whole(kCheck, 9), c.check) << c.name;
        EXPECT_EQ(c.whole("", 0), c.empty) << c.name;
    }
}

TEST(Checksum, PiecewiseFeedingEqualsOneShot) {
    // Long enough for the eight-byte steps of CRC-32, with cuts at every alignment.
    std::vector<uint8_t> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    for (const Crc& c : Crcs()) {
        const uint32_t whole = c.whole(data.data(), data.size());
        for (size_t cut : {0, 1, 3, 7, 8, 9, 500, 999, 1000}) {
            const uint32_t first = c.whole(data.data(), cut);
            EXPECT_EQ(c.more(first, data.data() + cut, data.size() - cut), whole)
                << c.name << " cut " << cut;
        }
    }
}

TEST(Checksum, EveryByteChangesTheCrc32) {
    // A slicing table mistake shows up as a byte that leaves the value unchanged.
    uint8_t block[16] = {};
    const uint32_t base = Crc32(block, sizeof block);
    for (size_t pos = 0; pos < sizeof block; ++pos) {
        block[pos] = 0x80;
        EXPECT_NE(Crc32(block, sizeof block), base) << pos;
        block[pos] = 0;
    }
}

TEST(Luhn, CheckDigits) {
    struct Case {
        const char* text;
        char digit;
    };
    const Case cases[] = {
        {"7992739871", '3'}, // the textbook example
        {"", '0'},
        {"0", '0'},
        {"1", '8'},
        {"5", '9'},               // 5 doubled is 10, less 9 is 1
        {"411111111111111", '1'}, // completes a well-known valid card number
    };
    for (const Case& c : cases)
        EXPECT_EQ(LuhnDigit(c.text), c.digit) << c.text;
}

TEST(Luhn, EveryCharacterCountsAsAPosition) {
    // "17": 1 plain, 7 doubled (14 - 9 = 5): sum 6, digit 4. In "1 7" the space takes a
    // position, so 1 is doubled as well: sum 7, digit 3.
    EXPECT_EQ(LuhnDigit("17"), '4');
    EXPECT_EQ(LuhnDigit("1 7"), '3');
    EXPECT_EQ(LuhnDigit("A17"), LuhnDigit("017"));
    EXPECT_NE(LuhnDigit("12 34"), LuhnDigit("1234"));
    EXPECT_EQ(LuhnDigit("1234567", 3), LuhnDigit("123"));
}

} // namespace
