// A reference LZSS encoder for tests, written from the format alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

namespace lzssref {

using Bytes = std::vector<uint8_t>;

// The textbook encoder, written here from the format alone: a 4096-byte ring whose write
// position starts at 4078 over spaces, eight items per flag byte (bit set: literal), and
// references of 3 to 18 bytes as 12-bit ring position and 4-bit length - 3. It searches the
// earlier output only, by brute force, which is plenty for test inputs.
inline Bytes Encode(const Bytes& in) {
    constexpr int kRing = 4096, kStart = 4078, kMax = 18, kMin = 3;
    Bytes out;
    size_t flagAt = 0;
    int items = 8;
    for (size_t i = 0; i < in.size();) {
        if (items == 8) {
            flagAt = out.size();
            out.push_back(0);
            items = 0;
        }
        size_t bestLength = 0, bestFrom = 0;
        const size_t window = kRing - kMax;
        for (size_t j = i > window ? i - window : 0; j < i; ++j) {
            size_t k = 0;
            while (k < kMax && i + k < in.size() && in[j + k] == in[i + k])
                ++k;
            if (k > bestLength) bestLength = k, bestFrom = j;
        }
        if (bestLength >= kMin) {
            const int position = static_cast<int>((kStart + bestFrom) % kRing);
            out.push_back(static_cast<uint8_t>(position & 0xFF));
            out.push_back(static_cast<uint8_t>((position >> 4 & 0xF0) | (bestLength - kMin)));
            i += bestLength;
        } else {
            out[flagAt] |= static_cast<uint8_t>(1 << items);
            out.push_back(in[i]);
            ++i;
        }
        ++items;
    }
    return out;
}

} // namespace lzssref
