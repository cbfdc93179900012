// Table-driven CRCs: one constexpr builder makes the table of any width and bit order at
// compile time. CRC-32 lies on the host protocol's hot path and reads eight bytes a step
// (slicing-by-8) from eight tables derived from the first.
#include "vireo/core/checksum.h"

#include <array>
#include <cstring>

namespace {

using Table = std::array<uint32_t, 256>;

// Table of one byte's effect on the register. Reflected CRCs shift right and keep the
// register in the low bits; the others shift left with the register in the top width bits.
constexpr Table MakeTable(unsigned width, uint32_t poly, bool reflected) {
    Table table{};
    const uint32_t top = 1u << (width - 1);
    const uint32_t mask = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint32_t r = reflected ? byte : byte << (width - 8);
        for (int bit = 0; bit < 8; ++bit) {
            if (reflected) {
                r = (r & 1) ? (r >> 1) ^ poly : r >> 1;
            } else {
                r = (r & top) ? (r << 1) ^ poly : r << 1;
            }
        }
        table[byte] = r & mask;
    }
    return table;
}

struct Model {
    unsigned width;
    bool reflected;
    Table table;
};

constexpr Model MakeModel(unsigned width, uint32_t poly, bool reflected) {
    return {width, reflected, MakeTable(width, poly, reflected)};
}

constexpr Model kCrc32 = MakeModel(32, 0xEDB88320u, true);
constexpr Model kModbus = MakeModel(16, 0xA001u, true);
constexpr Model kCcitt = MakeModel(16, 0x1021u, false);

uint32_t Update(const Model& m, uint32_t crc, const uint8_t* p, size_t n) {
    if (m.reflected) {
        while (n--)
            crc = m.table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    } else {
        const unsigned shift = m.width - 8;
        const uint32_t mask = m.width == 32 ? 0xFFFFFFFFu : (1u << m.width) - 1;
        while (n--)
            crc = (m.table[((crc >> shift) ^ *p++) & 0xFF] ^ (crc << 8)) & mask;
    }
    return crc;
}

// slices[k][b]: the effect of byte b followed by k zero bytes.
constexpr std::array<Table, 8> MakeSlices(const Table& first) {
    std::array<Table, 8> slices{};
    slices[0] = first;
    for (size_t k = 1; k < 8; ++k) {
        for (size_t b = 0; b < 256; ++b) {
            const uint32_t prev = slices[k - 1][b];
            slices[k][b] = (prev >> 8) ^ first[prev & 0xFF];
        }
    }
    return slices;
}

constexpr std::array<Table, 8> kCrc32Slices = MakeSlices(kCrc32.table);

uint32_t LoadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t UpdateCrc32(uint32_t crc, const uint8_t* p, size_t n) {
    const auto& t = kCrc32Slices;
    for (; n >= 8; n -= 8, p += 8) {
        const uint32_t lo = LoadLe32(p) ^ crc;
        const uint32_t hi = LoadLe32(p + 4);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    return Update(kCrc32, crc, p, n);
}

const uint8_t* Bytes(const void* data) {
    return static_cast<const uint8_t*>(data);
}

} // namespace

uint32_t Crc32(uint32_t previous, const void* data, size_t length) {
    return ~UpdateCrc32(~previous, Bytes(data), length);
}

uint32_t Crc32(const void* data, size_t length) {
    return Crc32(0, data, length);
}

uint16_t Crc16(uint16_t previous, const void* data, size_t length) {
    return static_cast<uint16_t>(Update(kModbus, previous, Bytes(data), length));
}

uint16_t Crc16(const void* data, size_t length) {
    return Crc16(0xFFFF, data, length);
}

uint16_t Crc16Ccitt(uint16_t previous, const void* data, size_t length) {
    return static_cast<uint16_t>(Update(kCcitt, previous, Bytes(data), length));
}

uint16_t Crc16Ccitt(const void* data, size_t length) {
    return Crc16Ccitt(0xFFFF, data, length);
}

// XMODEM is the same register as CCITT-FALSE, started from 0.
uint16_t Crc16Xmodem(uint16_t previous, const void* data, size_t length) {
    return Crc16Ccitt(previous, data, length);
}

uint16_t Crc16Xmodem(const void* data, size_t length) {
    return Crc16Xmodem(0, data, length);
}

char LuhnDigit(const char* text) {
    return LuhnDigit(text, text ? std::strlen(text) : 0);
}

char LuhnDigit(const char* text, size_t length) {
    unsigned sum = 0;
    for (size_t p = 0; p < length; ++p) {
        if (text[p] < '0' || text[p] > '9') continue;
        unsigned d = text[p] - '0';
        // The digit next to the check digit is doubled, then every second one leftwards.
        if (p % 2 != length % 2) {
            d *= 2;
            if (d > 9) d -= 9;
        }
        sum += d;
    }
    return static_cast<char>('0' + (10 - sum % 10) % 10);
}
