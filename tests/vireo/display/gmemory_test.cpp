/*
 * Tests the one-bit drawing surface through a subclass that keeps its page in a vector and counts
 * byte and word writes. The counts show which path a drawing call took, and the vector shows the
 * exact bits. One test draws the same picture on a CGWindows device and compares the two after
 * reducing both to one-bit frames. Others cover scrolling and saving or loading a page.
 */
#include "vireo/display/gmemory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tempdir.h"
#include "vireo/display/graphw.h"

namespace {

// A one-bit surface in plain memory that counts its accessor calls.
class Plain : public CGMemory {
public:
    Plain(int w, int h) {
        // Both dimensions must be set before Resize, and the memory is allocated last because its
        // size comes from GetPageBytes.
        SetWidth(w);
        SetHeight(h);
        Resize();
        memory_.assign(static_cast<size_t>(GetPageBytes()), 0);
    }
    uint8_t* GetBuffer() override { return memory_.data(); }
    uint8_t GetMemByte(int p) override { return memory_[static_cast<size_t>(p)]; }
    void PutMemByte(int p, uint8_t v) override {
        ++bytePuts;
        memory_[static_cast<size_t>(p)] = v;
    }
    uint32_t GetMemWord(int i) override {
        uint32_t w = 0;
        // The first byte becomes the highest, so a word's top bit is its leftmost pixel whatever
        // the byte order of the machine. PutMemWord splits it the same way.
        for (int k = 0; k < 4; ++k)
            w = w << 8 | memory_[static_cast<size_t>(4 * i + k)];
        return w;
    }
    void PutMemWord(int i, uint32_t v) override {
        ++wordPuts;
        for (int k = 0; k < 4; ++k)
            memory_[static_cast<size_t>(4 * i + k)] = static_cast<uint8_t>(v >> (24 - 8 * k));
    }
    std::vector<uint8_t> memory_;
    int bytePuts = 0, wordPuts = 0;
};

std::vector<uint8_t> Mono(CGraphics& g) {
    std::vector<uint8_t> frame(g.MonoFrameBytes());
    EXPECT_EQ(g.GetMonoFrame(frame.data(), frame.size()), 0);
    return frame;
}

TEST(GMemory, ColourBitTable) {
    const int ones[] = {0, 1, 4, 6, 8, 200, 255};
    const int zeros[] = {2, 3, 5, 7};
    for (int c : ones)
        EXPECT_EQ(ColourBit(c), 1) << c;
    for (int c : zeros)
        EXPECT_EQ(ColourBit(c), 0) << c;
}

// The same drawing on the memory surface (direct glyph path, words) and on the desktop device
// (8-bit pages seen through the colour-bit table) gives the same one-bit frame.
TEST(GMemory, DrawingMatchesTheDesktopDeviceThroughTheColourBits) {
    // The window takes its size from these defaults when constructed; they are restored straight
    // after, so later windows are not 64 x 32.
    CGWindows::SetDefaultWidth(64);
    CGWindows::SetDefaultHeight(32);
    CGWindows window(true);
    CGWindows::SetDefaultWidth(640);
    CGWindows::SetDefaultHeight(480);
    Plain memory(64, 32);
    for (CGraphics* g : {static_cast<CGraphics*>(&window), static_cast<CGraphics*>(&memory)}) {
        g->Clear();
        g->TextOut(3, 2, "Ab9");                  // direct path: unscaled, inside
        g->SelectFont(1, 2, 1);
        g->TextOut(30, 20, "x");                  // general path: scaled
        g->SelectFont(0, 1, 1);
        g->TextOut(60, 20, "W");                  // general path: clipped at the edge
        g->SetInk(3);
        g->FillBox(0, 30, 64, 2);                 // cyan: 0-bits
        g->SetInk(200);
        g->Line(0, 0, 63, 31);                    // 1-bits
        g->SetInk(0);
    }
    EXPECT_EQ(Mono(memory), Mono(window));
    // Equal frames alone would not show that the word path ran. A 64 x 32 page is 256 bytes, a
    // whole number of words, so it can be used here.
    EXPECT_GT(memory.wordPuts, 0);
}

TEST(GMemory, ByteModeWhenThePageIsNoWholeNumberOfWords) {
    Plain g(24, 1); // 3 bytes
    EXPECT_EQ(g.GetFlags() & CGraphics::kFlagPageWords, 0);
    g.SetInk(0);
    g.HLine(4, 0, 12);
    // Pixels 4 to 15 are set: the low half of the first byte, all of the second and none of the
    // third.
    EXPECT_EQ(g.memory_, std::vector<uint8_t>({0x0F, 0xFF, 0x00}));
    EXPECT_EQ(g.wordPuts, 0);
}

TEST(GMemory, RunsWriteWholeWordsWithoutReading) {
    Plain g(64, 2);
    g.SetInk(0);
    g.HLine(0, 1, 64);
    // 64 pixels are exactly two 32-bit words, so two writes do it. Row 1 starts at byte 8.
    EXPECT_EQ(g.wordPuts, 2);
    EXPECT_EQ(g.memory_[8], 0xFF);
    g.HLine(3, 0, 2);
    // Pixels 3 and 4 are bits 0001 1000.
    EXPECT_EQ(g.memory_[0], 0x18);
}

TEST(GMemory, ScrollUpMovesRowsAndFillsWithPaper) {
    Plain g(16, 3);
    // Sixteen pixels are two bytes a row, so scrolling by one drops 1 and 2, moves the other rows
    // up and leaves two paper bytes at the end.
    g.memory_ = {1, 2, 3, 4, 5, 6};
    g.ScrollUp(1);
    EXPECT_EQ(g.memory_, std::vector<uint8_t>({3, 4, 5, 6, 0, 0}));
    g.ScrollUp(100); // more than the page: all paper
    EXPECT_EQ(g.memory_, std::vector<uint8_t>(6, 0));
}

TEST(GMemory, SaveAndLoadTheActivePage) {
    TempDir dir;
    Plain g(16, 2);
    g.memory_ = {0x12, 0x34, 0x56, 0x78};
    const std::string file = (dir / std::string("page.bin"));
    ASSERT_EQ(g.SaveActivePage(file.c_str()), 0);
    // Wiped so that the loads below have to bring the bytes back from the files.
    g.memory_.assign(4, 0);
    // A file that ends early leaves 0xFF for the rest.
    FILE* f = fopen((dir / std::string("short.bin")).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputc(0xAB, f);
    fclose(f);
    ASSERT_EQ(g.LoadActivePage((dir / std::string("short.bin")).c_str()), 0);
    EXPECT_EQ(g.memory_, std::vector<uint8_t>({0xAB, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(g.LoadActivePage(file.c_str()), 0);
    EXPECT_EQ(g.memory_, std::vector<uint8_t>({0x12, 0x34, 0x56, 0x78}));
    EXPECT_EQ(g.LoadActivePage((dir / std::string("missing.bin")).c_str()), 1);
}

} // namespace
