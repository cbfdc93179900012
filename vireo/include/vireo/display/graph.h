// CGraphics: the device-independent drawing surface of the terminal, with its fonts, text
// state, primitives, pages and key queue. A concrete device supplies the pixel memory.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vireo/core/base.h"
#include "vireo/core/sem.h"

// A copy of one page as it is shown: colour indexes row by row and the palette they mean.
// The remote display servers take the page in its 1-bit form from here.
struct CPageImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels; // width * height colour indexes, top row first
    uint8_t palette[256][3] = {};

    // Rows of (width + 7) / 8 bytes, leftmost pixel in the most significant bit, a set bit
    // for a dark pixel (luminance below one half).
    std::vector<uint8_t> ToMono() const;
};

// The bit a pixel of colour index gets in a one-bit frame: 1 for 0, 1, 4, 6 and every index
// from 8 on, 0 for 2, 3, 5 and 7 (so the default black ink on white paper is 1 on 0).
int ColourBit(int index);

// The text state: what text and primitives are drawn with.
struct CTextState {
    int ink = 0;
    int paper = 7;
    int font = 0;
    int sx = 1;
    int sy = 1;
};

class CGraphics : public CBase {
public:
    static constexpr int kMaxStatusQueue = 16;
    static constexpr int kKeyQueueSize = 256;
    static constexpr int kFontNameSize = 31; // a name is shorter than this
    static constexpr int kMaxPages = 16;
    static constexpr int kFormatSize = 512;
    enum Flag { kFlagKeyClick = 1, kFlagFontLock = 2, kFlagPageWords = 8 };

    struct Font {
        int cx;
        int cy;
        int bytesPerRow;
        char name[kFontNameSize];
        const uint8_t* data;
        int glyphs;
        std::unique_ptr<uint8_t[]> owned; // loaded tables; the built-in ones are static
    };

    CGraphics();
    ~CGraphics() override;

    // Device operations, in the order of the device's table. Every one of them clips to the
    // surface, whatever the coordinates and counts.
    virtual void SetPalette(int index, int r, int g, int b);
    virtual void PutPixels(int x, int y, int colour, int count) = 0;
    virtual void PutRow(int x, int y, const uint8_t* pixels, int count) = 0;
    virtual void Clear();
    virtual void ScrollUp(int pixels) = 0;
    virtual int PollKey();
    virtual bool HasEvent();
    // Fills event[5] (left, right, 0, x, y); 1 when the device has no events.
    virtual int GetEvent(int* event);
    virtual void TextOut(int x, int y, const char* text);
    virtual void HLine(int x, int y, int length);
    virtual void DrawBitmap(int x, int y, int cx, int cy, const uint8_t* bits, int sx, int sy);
    virtual int SetDisplayPage(int page);
    virtual int SetActivePage(int page);
    virtual int SaveActivePage(const char* file);
    virtual int LoadActivePage(const char* file);
    // A copy of the display page; 1 when the device keeps no pages in memory.
    virtual int GetDisplayImage(CPageImage& image);
    // The page a remote viewer sees as a one-bit frame: pixel (x, y) is bit y * width + x,
    // the most significant bit of a byte leftmost, a set bit for ink (ColourBit). Fills
    // MonoFrameBytes() bytes of frame; 1 when the device keeps no such page or size is short.
    virtual int GetMonoFrame(uint8_t* frame, size_t size);
    size_t MonoFrameBytes();

    // Fonts and text state.
    int AddFontData(int cx, int cy, const uint8_t* data, const char* name, int glyphs);
    int AddFont(const char* file);
    int SelectFont(int index, int sx, int sy);
    int SelectFontByName(const char* name, int sx, int sy);
    int GetFontCount();
    // The previous colour; -1 (and nothing changed) for a colour outside 0-255.
    int SetInk(int colour);
    int SetPaper(int colour);
    int GetInk();
    int GetPaper();
    void Reverse();
    // 0 when done; 1 (logged, nothing changed) on a full or empty stack.
    int PushState();
    int PopState();
    void SaveState(CTextState& state);
    void RestoreState(const CTextState& state);
    CTextState GetState();
    int GetCharWidth();
    int GetCharHeight();
    int GetColumns();
    int GetRows();

    // Text.
    void PrintAt(int row, int column, const char* text);
    void PrintAtFormat(int row, int column, const char* format, ...) VIREO_PRINTF(4, 5);
    void TextOutFormat(int x, int y, const char* format, ...) VIREO_PRINTF(4, 5);
    // 0 when drawn; 1 for an alignment outside -1..1.
    int TextAligned(int x, int y, int horizontal, int vertical, const char* text);
    int TextAlignedFormat(int x, int y, int horizontal, int vertical, const char* format, ...)
        VIREO_PRINTF(6, 7);
    void PutChar(int c);
    void Print(const char* format, ...) VIREO_PRINTF(2, 3);
    void SetCursor(int row, int column);
    int GetCursorRow();
    int GetCursorColumn();

    // Primitives, in the ink colour on the active page.
    void VLine(int x, int y, int length);
    void Line(int x1, int y1, int x2, int y2);
    void LineRel(int x, int y, int dx, int dy);
    void Rectangle(int x, int y, int w, int h);
    void FillBox(int x, int y, int w, int h);
    void Ellipse(int x, int y, int w, int h);
    void FillEllipse(int x, int y, int w, int h);
    void Circle(int x, int y, int d) { Ellipse(x, y, d, d); }
    void FillCircle(int x, int y, int d) { FillEllipse(x, y, d, d); }
    // A 1-bit BMP file at (x, y), each pixel sx x sy; 0 when drawn, 1 when refused.
    int LoadBmp(int x, int y, const char* file, int sx, int sy);
    // The same from the file's bytes in memory.
    int LoadBmpData(int x, int y, const uint8_t* data, size_t size, int sx, int sy);

    // Pages and size.
    int SetPageCount(int n);
    int GetPageCount();
    int GetActivePage();
    int GetDisplayPage();
    void SetWidth(int w);
    void SetHeight(int h);
    int GetWidth();
    int GetHeight();
    int GetPageBytes();
    void Resize();
    // Writes the display page to a PNG file; 0 on success, 1 on failure (reported).
    int SaveDisplayPng(const char* file);

    // Keys.
    void PushKey(int code);
    bool KeyAvailable();
    int GetKey();
    // The oldest key, or 0 when none is waiting (never blocks).
    int TakeKey();

    int GetFlags();
    int SetFlags(int flags);

    // The display lock: held by every pixel write, by the device's page rebuild and by the
    // read of a page for painting, so a resize never frees pages another thread draws on.
    CCriticalSection& DisplayLock() { return displayLock_; }

protected:
    // Row y of the active page, clipped: pixels x0 <= x < x1, 64-bit so any script value fits.
    void Span(int64_t x0, int64_t x1, int64_t y);
    void Plot(int64_t x, int64_t y);
    void SpanV(int64_t x, int64_t y0, int64_t y1);
    const Font* CurrentFont() const;
    // Clips [x, x + count) to row y of the surface: the first pixel to take (skip) and how
    // many; false when nothing is left.
    bool ClipRow(int& x, int y, int& count, int& skip) const;

    CCriticalSection displayLock_;
    int width_ = 0;
    int height_ = 0;

private:
    void RecomputePageSize();
    void EllipseRows(int x, int y, int w, int h, bool fill);
    void DrawTextAt(int64_t x, int64_t y, const char* text);

    int flags_ = 0;
    int cursorRow_ = 0;
    int cursorColumn_ = 0;
    int bitsPerPixel_ = 1;
    int pageBytes_ = 0;
    int pageWords_ = 0;
    std::vector<Font> fonts_;
    std::vector<uint8_t> lineBuffer_;
    int pageCount_ = 1;
    int activePage_ = 0;
    int displayPage_ = 0;
    CTextState state_;
    CTextState statusStack_[kMaxStatusQueue];
    int statusQueue_ = 0;
    CCriticalSection keyLock_;
    int keyQueue_[kKeyQueueSize] = {};
    int keyWrite_ = 0;
    int keyRead_ = 0;
};

// The display; set by CApp::Init.
extern CGraphics* gr;

// Creates the display the application runs with: the desktop window, headless when there is
// no desktop (no DISPLAY or WAYLAND_DISPLAY, or VELT_DISPLAY=none).
CGraphics* CreateDisplay();
