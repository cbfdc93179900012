// MD5 as RFC 1321 gives it: 64-byte blocks, four rounds of sixteen steps, little-endian words.
#include "vireo/core/md5.h"

#include <cstring>

#include "vireo/core/string.h"

namespace {

// Per-step shift amounts, four for each round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// T[i] = floor(2^32 * |sin(i + 1)|).
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n must be 1 to 31, as a shift by 32 is undefined; kShift holds 4 to 23.
uint32_t Rotl(uint32_t x, int n) {
    return (x << n) | (x >> (32 - n));
}

} // namespace

void CMd5::Reset() {
    state_[0] = 0x67452301;
    state_[1] = 0xefcdab89;
    state_[2] = 0x98badcfe;
    state_[3] = 0x10325476;
    // The message length so far in bits, which Final appends to the padding.
    bits_ = 0;
    used_ = 0;
}

// Mixes one full block into state_. The words are put together byte by byte, so the result does
// not depend on the machine's byte order.
void CMd5::Transform(const uint8_t block[64]) {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 |
               uint32_t(block[4 * i + 2]) << 16 | uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (int i = 0; i < 64; ++i) {
        // Each round visits all sixteen words once, in its own order: round 1 starts at words 1,
        // 6, 11, round 2 at 5, 8, 11 and round 3 at 0, 7, 14.
        const int round = i / 16;
        uint32_t f;
        int k;
        switch (round) {
        case 0:
            f = (b & c) | (~b & d);
            k = i;
            break;
        case 1:
            f = (b & d) | (c & ~d);
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = b ^ c ^ d;
            k = (3 * i + 5) % 16;
            break;
        default:
            f = c ^ (b | ~d);
            k = (7 * i) % 16;
            break;
        }
        const uint32_t next = b + Rotl(a + f + x[k] + kSine[i], kShift[round][i % 4]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The result is added to the old state, which chains each block to those before it.
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
}

// Data may come in pieces of any size. A full buffer is transformed at once, so used_ is below 64
// on return and n below is never 0.
void CMd5::Update(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bits_ += uint64_t(length) * 8;
    while (length > 0) {
        const size_t n = std::min(length, sizeof buffer_ - used_);
        memcpy(buffer_ + used_, p, n);
        used_ += n;
        p += n;
        length -= n;
        if (used_ == sizeof buffer_) {
            Transform(buffer_);
            used_ = 0;
        }
    }
}

void CMd5::Final(uint8_t digest[kSize]) {
    // Saved first, because the padding also goes through Update and would be counted.
    const uint64_t bits = bits_;
    // The padding takes 1 to 64 bytes: with 3 bytes buffered it adds 53, with 60 it adds 60 and
    // runs into a further block.
    static const uint8_t kPad[64] = {0x80};
    // One 0x80 byte, zeros up to 56 bytes modulo 64, then the bit length little-endian.
    Update(kPad, used_ < 56 ? 56 - used_ : 120 - used_);
    uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<uint8_t>(bits >> (8 * i));
    // These 8 bytes complete the block, so the last Transform runs here, before the digest is
    // read.
    Update(length, sizeof length);
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<uint8_t>(state_[i / 4] >> (8 * (i % 4)));
    // Leaves the object ready for a new message.
    Reset();
}

std::string Md5Hex(const void* data, size_t length) {
    CMd5 md5;
    md5.Update(data, length);
    uint8_t digest[CMd5::kSize];
    md5.Final(digest);
    std::string hex;
    for (uint8_t b : digest) {
        // The high half of each byte comes first.
        hex += HexChar(b >> 4);
        hex += HexChar(b);
    }
    return hex;
}
