// The glyph tables of the two fonts every display has: 256 glyphs in code page 437 order,
// one byte per row, the most significant bit leftmost.
#pragma once
#include <cstdint>

extern const uint8_t kVga8x14[256 * 14];
extern const uint8_t kVga8x8[256 * 8];
