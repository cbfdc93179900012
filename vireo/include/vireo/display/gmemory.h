// CGMemory: a drawing surface whose pages are one-bit frame buffers reached through five
// accessors (bytes, 32-bit words, the memory's start), so a subclass sees every change.
#pragma once
#include <cstddef>
#include <cstdint>

#include "vireo/display/graph.h"

class CGMemory : public CGraphics {
public:
    CGMemory();

    // The colour bit of index (ColourBit); red, green and blue are not looked at.
    void SetPalette(int index, int r, int g, int b) override;
    void PutPixels(int x, int y, int colour, int count) override;
    void PutRow(int x, int y, const uint8_t* pixels, int count) override;
    void Clear() override;
    void ScrollUp(int pixels) override;
    void DrawBitmap(int x, int y, int cx, int cy, const uint8_t* bits, int sx, int sy) override;
    int SaveActivePage(const char* file) override;
    int LoadActivePage(const char* file) override;
    int GetMonoFrame(uint8_t* frame, size_t size) override;

    // The accessors; positions count bytes (words) of the active page and are inside it.
    virtual uint8_t* GetBuffer() = 0;
    virtual uint8_t GetMemByte(int position) = 0;
    virtual void PutMemByte(int position, uint8_t value) = 0;
    virtual void PutMemWord(int index, uint32_t value) = 0;
    virtual uint32_t GetMemWord(int index) = 0;
    uint8_t* GetActiveBuffer();
    uint8_t* GetPageBuffer(int page);

    int ColourBitOf(int colour) const { return colourBits_[colour & 0xFF]; }

protected:
    bool WordMode() { return (GetFlags() & kFlagPageWords) != 0; }
    // Sets count pixels from bit i of the active page to bit (0 or 1).
    void FillBits(int64_t i, int64_t count, int bit);
    // A glyph row of cx pixels put straight into the words from bit i, paper fill xor glyph.
    void PutGlyphRow(int64_t i, int cx, const uint8_t* row, uint32_t paperFill);

private:
    uint8_t colourBits_[256] = {};
};
