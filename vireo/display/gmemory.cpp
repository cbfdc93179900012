/*
 * Draws on pages of one bit per pixel, using the virtual-style accessors for bytes, or for 32-bit
 * words when WordMode is on, so that a class such as CGAIC can send changes on. Pixels are
 * numbered y * width_ + x through the page, with the leftmost in the top bit of its byte or word.
 * Colours are reduced to a single bit by ColourBitOf. Drawing and page copies hold displayLock_,
 * and the helpers FillBits and PutGlyphRow rely on their callers for that.
 */
#include "vireo/display/gmemory.h"

#include <algorithm>
#include <string>
#include <vector>

#include "vireo/core/safefile.h"
#include "vireo/platform/plfile.h"

CGMemory::CGMemory() {
    SetClass("CGMemory");
    for (int i = 0; i < 256; ++i)
        colourBits_[i] = static_cast<uint8_t>(ColourBit(i));
}

void CGMemory::SetPalette(int index, int, int, int) {
    if (index >= 0 && index < 256) colourBits_[index] = static_cast<uint8_t>(ColourBit(index));
}

uint8_t* CGMemory::GetPageBuffer(int page) {
    return GetBuffer() + static_cast<size_t>(GetPageBytes()) * page;
}

uint8_t* CGMemory::GetActiveBuffer() {
    return GetPageBuffer(GetActivePage());
}

// Sets count bits from bit i, cutting the run at unit boundaries. In word mode i = 30 and count =
// 40 give 2 bits in word 0, all of word 1 and 6 bits in word 2. The range must already be clipped.
void CGMemory::FillBits(int64_t i, int64_t count, int bit) {
    if (WordMode()) {
        const uint32_t fill = bit != 0 ? 0xFFFFFFFFu : 0u;
        while (count > 0) {
            const int offset = static_cast<int>(i % 32);
            const int n = static_cast<int>(std::min<int64_t>(32 - offset, count));
            const int w = static_cast<int>(i / 32);
            // A full unit is written without being read first; partial ones must be read to keep
            // their other bits.
            if (offset == 0 && n == 32) {
                PutMemWord(w, fill);
            } else {
                // Shifting a 32-bit value by 32 is undefined, so a full word gets its mask
                // separately. For 6 bits at offset 0 the mask is 63 << 26, or 0xFC000000.
                const uint32_t mask = (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1) << (32 - offset - n));
                PutMemWord(w, (GetMemWord(w) & ~mask) | (fill & mask));
            }
            i += n;
            count -= n;
        }
        return;
    }
    const uint8_t fill = bit != 0 ? 0xFF : 0;
    while (count > 0) {
        const int offset = static_cast<int>(i % 8);
        const int n = static_cast<int>(std::min<int64_t>(8 - offset, count));
        const int p = static_cast<int>(i / 8);
        if (offset == 0 && n == 8) {
            PutMemByte(p, fill);
        } else {
            // For i = 6 and count = 4 the masks are 0x03 in byte 0 and 0xC0 in byte 1.
            const uint8_t mask = static_cast<uint8_t>(((1u << n) - 1) << (8 - offset - n));
            PutMemByte(p, static_cast<uint8_t>((GetMemByte(p) & ~mask) | (fill & mask)));
        }
        i += n;
        count -= n;
    }
}

void CGMemory::PutPixels(int x, int y, int colour, int count) {
    CLock guard(displayLock_);
    int skip;
    if (!ClipRow(x, y, count, skip)) return;
    // Widened before multiplying, so a large surface cannot overflow the bit number.
    FillBits(static_cast<int64_t>(y) * width_ + x, count, ColourBitOf(colour));
}

void CGMemory::PutRow(int x, int y, const uint8_t* pixels, int count) {
    CLock guard(displayLock_);
    int skip;
    if (pixels == nullptr || !ClipRow(x, y, count, skip)) return;
    int64_t i = static_cast<int64_t>(y) * width_ + x;
    // Source pixels are read from skip onwards, which keeps the picture aligned when clipping has
    // removed its left part.
    for (int k = 0; k < count; ++k, ++i) {
        const int p = static_cast<int>(i / 8);
        // Pixel 10 is in byte 1 under mask 0x80 >> 2 = 0x20.
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (i % 8));
        const uint8_t old = GetMemByte(p);
        PutMemByte(p, ColourBitOf(pixels[skip + k]) != 0 ? old | mask : old & ~mask);
    }
}

void CGMemory::Clear() {
    CLock guard(displayLock_);
    const int bit = ColourBitOf(GetPaper());
    if (WordMode()) {
        const int words = GetPageBytes() / 4;
        for (int w = 0; w < words; ++w)
            PutMemWord(w, bit != 0 ? 0xFFFFFFFFu : 0u);
    } else {
        const int bytes = GetPageBytes();
        for (int p = 0; p < bytes; ++p)
            PutMemByte(p, bit != 0 ? 0xFF : 0);
    }
}

void CGMemory::ScrollUp(int pixels) {
    CLock guard(displayLock_);
    const int r = width_ / 8;
    const int total = r * height_;
    // Calculated in 64 bits and clamped: a negative distance moves nothing and one beyond the
    // height blanks the page. At 256 x 64, scrolling by 8 gives s = 8 * 32 = 256 of 2048 bytes.
    const int s = static_cast<int>(std::clamp<int64_t>(int64_t{pixels} * r, 0, total));
    // Runs upwards because each source lies after its target, so no byte is overwritten before it
    // has been read.
    for (int k = 0; k < total - s; ++k)
        PutMemByte(k, GetMemByte(k + s));
    const uint8_t fill = ColourBitOf(GetPaper()) != 0 ? 0xFF : 0;
    for (int k = total - s; k < total; ++k)
        PutMemByte(k, fill);
}

// Writes one glyph row a word at a time, so a row costs one PutMemWord per word touched. For i =
// 24 and cx = 12 it puts 8 bits at the end of one word, mask 0x000000FF, and 4 at the start of the
// next, mask 0xF0000000.
void CGMemory::PutGlyphRow(int64_t i, int cx, const uint8_t* row, uint32_t paperFill) {
    for (int done = 0; done < cx;) {
        const int offset = static_cast<int>(i % 32);
        const int n = std::min(32 - offset, cx - done);
        // The n glyph bits from bit done of the row, at the top of a word.
        uint32_t bits = 0;
        for (int k = 0; k < n; ++k)
            if (row[(done + k) / 8] & (0x80 >> ((done + k) % 8))) bits |= 0x80000000u >> k;
        const uint32_t mask = (n == 32 ? 0xFFFFFFFFu : ((1u << n) - 1) << (32 - n)) >> offset;
        // The XOR inverts the glyph when paper is the 1 bit, so its set pixels still contrast;
        // masking afterwards keeps the inversion off neighbouring pixels.
        const uint32_t value = ((bits >> offset) ^ paperFill) & mask;
        const int w = static_cast<int>(i / 32);
        PutMemWord(w, n == 32 ? value : (GetMemWord(w) & ~mask) | value);
        i += n;
        done += n;
    }
}

void CGMemory::DrawBitmap(int x, int y, int cx, int cy, const uint8_t* bits, int sx, int sy) {
    CLock guard(displayLock_);
    const bool inside = x >= 0 && y >= 0 && cx > 0 && cy > 0 &&
                        int64_t{x} + cx <= width_ && int64_t{y} + cy <= height_;
    // The word path handles only unscaled bitmaps lying wholly on the surface; everything else,
    // null bits included, goes to the general routine.
    if (bits == nullptr || sx != 1 || sy != 1 || !WordMode() || !inside || width_ % 32 != 0) {
        CGraphics::DrawBitmap(x, y, cx, cy, bits, sx, sy);
        return;
    }
    const uint32_t paperFill = ColourBitOf(GetPaper()) != 0 ? 0xFFFFFFFFu : 0u;
    // Source rows are padded to whole bytes: cx = 12 takes 2 per row.
    const int rowBytes = (cx + 7) / 8;
    for (int r = 0; r < cy; ++r)
        PutGlyphRow(static_cast<int64_t>(y + r) * width_ + x, cx, bits + r * rowBytes, paperFill);
}

int CGMemory::SaveActivePage(const char* file) {
    std::string page;
    {
        // The lock covers only the copy, so drawing need not wait for the disk.
        CLock guard(displayLock_);
        const int bytes = GetPageBytes();
        page.resize(static_cast<size_t>(bytes));
        for (int p = 0; p < bytes; ++p)
            page[static_cast<size_t>(p)] = static_cast<char>(GetMemByte(p));
    }
    // Replaced whole or not at all.
    if (ReplaceFile(file, page) == CSafeFile::kFailed) {
        SysError(file);
        return 1;
    }
    return 0;
}

int CGMemory::LoadActivePage(const char* file) {
    vireo::platform::OsFile f;
    if (f.Open(file, vireo::platform::OsFile::kRead) != 0) {
        SysError(file);
        return 1;
    }
    CLock guard(displayLock_);
    const int bytes = GetPageBytes();
    std::vector<uint8_t> page(static_cast<size_t>(bytes), 0xFF);
    const long got = f.Read(page.data(), page.size());
    (void)got; // a file that ends early leaves 0xFF for the rest
    // Written through PutMemByte and not straight into the buffer, so an override sees each byte.
    for (int p = 0; p < bytes; ++p)
        PutMemByte(p, page[static_cast<size_t>(p)]);
    return 0;
}

int CGMemory::GetMonoFrame(uint8_t* frame, size_t size) {
    CLock guard(displayLock_);
    const size_t bytes = static_cast<size_t>(GetPageBytes());
    if (size < bytes || GetBuffer() == nullptr) return 1;
    // Takes the page being displayed, which may differ from the one being drawn on.
    const uint8_t* page = GetPageBuffer(GetDisplayPage());
    std::copy(page, page + bytes, frame);
    return 0;
}
