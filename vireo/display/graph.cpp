/*
 * Draws text, lines, boxes, one-bit bitmaps and BMP images with palette indices, and keeps the
 * fonts, text state, page numbers and key queue of a display. Text runs through DrawTextAt and
 * DrawBitmap to PutRow, lines and boxes through Span and SpanV to PutPixels; CGWindows implements
 * these two on real pages. Coordinates are widened to 64 bits and clipped before they are
 * narrowed, so far-off positions draw nothing instead of wrapping onto the surface. Drawing and
 * text state share displayLock_, which has to be re-entrant because methods call each other while
 * holding it. The key queue has its own lock, so keys can arrive while something is drawn.
 */
#include "vireo/display/graph.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "vireo/display/bdffont.h"
#include "vireo/display/graphw.h"
#include "vireo/platform/plconsole.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/pltime.h"
#include "vireo/platform/pltone.h"
#include "vireo/platform/plwindow.h"
#include "vireo/display/png.h"
#include "vireo/display/vgafont.h"

CGraphics* gr = nullptr;

namespace {

// Each row is red, green, blue. Bit 0 of the index switches blue, bit 1 green and bit 2 red, so
// index 6 is {255, 255, 0}, yellow.
constexpr uint8_t kDefaultPalette[8][3] = {
    {0, 0, 0},   {0, 0, 255},   {0, 255, 0},   {0, 255, 255},
    {255, 0, 0}, {255, 0, 255}, {255, 255, 0}, {255, 255, 255},
};

// A BMP file larger than this cannot fit any display; it is refused before it is read.
constexpr int64_t kMaxBmpFile = 16 * 1024 * 1024;

// Reads bytes one by one, so the position needs no alignment. The top byte is widened to unsigned
// before its shift, because a value of 128 or more shifted by 24 would not fit a signed int.
uint32_t Le32(const uint8_t* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
int Sign(int64_t v) {
    return (v > 0) - (v < 0);
}

} // namespace

// Reduces a palette index to one bit for GetMonoFrame by a fixed choice of indices; the palette's
// actual colours play no part. Index 0 and whatever lies above 7 give 1.
int ColourBit(int index) {
    switch (index) {
    case 2:
    case 3:
    case 5:
    case 7:
        return 0;
    default:
        return 1;
    }
}

// Packs the image one bit per pixel, leftmost pixel in the highest bit, with a set bit for a dark
// pixel. Rows start on a byte: a width of 10 takes 2 bytes per row, and x = 9 lands in byte 1
// under mask 0x40.
std::vector<uint8_t> CPageImage::ToMono() const {
    const int rowBytes = (width + 7) / 8;
    std::vector<uint8_t> out(static_cast<size_t>(rowBytes) * height, 0);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The weights add up to 1000, so the threshold is a brightness of 128 without
            // fractions. Pure green gives 587 * 255 = 149685 and stays clear; pure red gives 76245
            // and is set.
            const uint8_t* c = palette[pixels[static_cast<size_t>(y) * width + x]];
            if (299 * c[0] + 587 * c[1] + 114 * c[2] < 128 * 1000)
                out[static_cast<size_t>(y) * rowBytes + x / 8] |=
                    static_cast<uint8_t>(0x80 >> (x % 8));
        }
    }
    return out;
}

CGraphics::CGraphics() {
    SetClass("CGraphics");
    // The built-in fonts take indexes 0 and 1. They also keep fonts_ from ever being empty, which
    // CurrentFont depends on.
    AddFontData(8, 14, kVga8x14, "Vga8x14", 256);
    AddFontData(8, 8, kVga8x8, "Vga8x8", 256);
    RecomputePageSize();
}

CGraphics::~CGraphics() = default;

// ---- device operations with a behaviour of their own ----

void CGraphics::SetPalette(int, int, int, int) {}

// FillBox paints with the ink, so the paper colour stands in for it during the fill. The lock
// spans the exchange, or another thread could draw with the wrong ink meanwhile.
void CGraphics::Clear() {
    CLock guard(displayLock_);
    int ink = state_.ink;
    state_.ink = state_.paper;
    FillBox(0, 0, width_, height_);
    state_.ink = ink;
}

// Zero means that no key is waiting, so a failed or negative console read is folded into it as
// well.
int CGraphics::PollKey() {
    if (!vireo::platform::ConsoleKeyWaiting()) return 0;
    int key = vireo::platform::ConsoleReadKey();
    return key > 0 ? key : 0;
}

bool CGraphics::HasEvent() {
    return false;
}

// Without an event source this returns at once with an error and leaves the caller's array
// untouched; the CGWindows version waits for an event instead.
int CGraphics::GetEvent(int*) {
    return 1;
}

int CGraphics::SaveActivePage(const char*) {
    return 1;
}

int CGraphics::LoadActivePage(const char*) {
    return 1;
}

// The base class has no pixels to hand out. The non-zero result is what makes SaveDisplayPng
// report a missing page.
int CGraphics::GetDisplayImage(CPageImage&) {
    return 1;
}

int CGraphics::GetMonoFrame(uint8_t*, size_t) {
    return 1;
}

// The frame is one unbroken run of bits with no padding between rows: 10 x 3 pixels are 30 bits
// and take 4 bytes, where ToMono would use 6.
size_t CGraphics::MonoFrameBytes() {
    CLock guard(displayLock_);
    return (static_cast<size_t>(width_) * height_ + 7) / 8;
}

// Cuts a run of pixels to the surface. With a width of 640, x = -3 and count = 10 become x = 0,
// count = 7 and skip = 3, the number of source pixels to pass over. On false nothing is visible
// and the caller must not draw. The caller holds displayLock_.
bool CGraphics::ClipRow(int& x, int y, int& count, int& skip) const {
    skip = 0;
    if (y < 0 || y >= height_ || count <= 0) return false;
    int64_t x0 = x, x1 = static_cast<int64_t>(x) + count;
    if (x0 < 0) {
        skip = static_cast<int>(-x0);
        x0 = 0;
    }
    x1 = std::min<int64_t>(x1, width_);
    if (x0 >= x1) return false;
    x = static_cast<int>(x0);
    count = static_cast<int>(x1 - x0);
    return true;
}

// ---- fonts and text state ----

int CGraphics::AddFontData(int cx, int cy, const uint8_t* data, const char* name, int glyphs) {
    // The name must leave room for its terminator, since strcpy below copies it into a fixed
    // array.
    if (name == nullptr || strlen(name) >= kFontNameSize) {
        LogError("Font name too long: %.40s", name != nullptr ? name : "");
        return -1;
    }
    if (cx <= 0 || cy <= 0 || glyphs <= 0 || data == nullptr) {
        LogError("Font %s: invalid cell %dx%d", name, cx, cy);
        return -1;
    }
    CLock guard(displayLock_);
    // The glyph bytes are not copied: data must outlive the font unless the font is given
    // ownership, as AddFont does. A row of cx pixels is rounded up to whole bytes, so a cell 12
    // wide uses 2 per row.
    Font font{cx, cy, (cx + 7) / 8, {}, data, glyphs, nullptr};
    strcpy(font.name, name);
    // Growing the vector moves the Font objects, so a pointer from CurrentFont must not be kept
    // across an added font.
    if (fonts_.size() == fonts_.capacity()) fonts_.reserve(fonts_.size() + 5);
    fonts_.push_back(std::move(font));
    // The result is the new number of fonts, one more than the index SelectFont takes: the first
    // font added gives 1 and is selected as 0.
    return static_cast<int>(fonts_.size());
}

// Loads a BDF font and registers it under its file name, so the whole path must fit kFontNameSize
// and is also what SelectFontByName compares.
int CGraphics::AddFont(const char* file) {
    CBdfFont loader;
    if (loader.Load(file) != 0) return -1;
    // Held across both steps, so that fonts_.back() is still the font just added when it takes
    // over the glyph buffer from the loader. If adding failed, the loader keeps the buffer.
    CLock guard(displayLock_);
    int n = AddFontData(loader.GetWidth(), loader.GetHeight(), loader.GetGlyph(0), file, 256);
    LogNotice("AddFont %s id %d", file, n);
    if (n > 0) fonts_.back().owned.reset(loader.Detach());
    return n;
}

int CGraphics::SelectFont(int index, int sx, int sy) {
    CLock guard(displayLock_);
    // Scales of at least 1 keep the character cell from being empty; GetColumns and GetRows divide
    // by its size.
    if (sx < 1 || sy < 1) {
        LogWarning("SelectFont: scale %d x %d refused", sx, sy);
        return -1;
    }
    if (index < 0 || index >= static_cast<int>(fonts_.size())) return -1;
    // With the font lock set, a valid request is reported as done but changes neither the font nor
    // the scale.
    if (flags_ & kFlagFontLock) return 0;
    state_.font = index;
    state_.sx = sx;
    state_.sy = sy;
    return 0;
}

// The first match wins, so a second font registered under the same name can be reached by its
// index but not from here.
int CGraphics::SelectFontByName(const char* name, int sx, int sy) {
    CLock guard(displayLock_);
    for (size_t i = 0; i < fonts_.size(); ++i)
        if (strcmp(fonts_[i].name, name) == 0) return SelectFont(static_cast<int>(i), sx, sy);
    return -1;
}

int CGraphics::GetFontCount() {
    CLock guard(displayLock_);
    return static_cast<int>(fonts_.size());
}

// The index is not checked here; SelectFont and RestoreState let no bad one into the state. The
// caller must hold displayLock_ for as long as it uses the pointer.
const CGraphics::Font* CGraphics::CurrentFont() const {
    return &fonts_[static_cast<size_t>(state_.font)];
}

// Returns the previous ink so that a caller can put it back, or -1 when the colour is refused. The
// range matters because DrawBitmap narrows the value to a byte.
int CGraphics::SetInk(int colour) {
    if (colour < 0 || colour > 255) return -1;
    CLock guard(displayLock_);
    return std::exchange(state_.ink, colour);
}

int CGraphics::SetPaper(int colour) {
    if (colour < 0 || colour > 255) return -1;
    CLock guard(displayLock_);
    return std::exchange(state_.paper, colour);
}

int CGraphics::GetInk() {
    CLock guard(displayLock_);
    return state_.ink;
}

int CGraphics::GetPaper() {
    CLock guard(displayLock_);
    return state_.paper;
}

void CGraphics::Reverse() {
    CLock guard(displayLock_);
    std::swap(state_.ink, state_.paper);
}

// Saves the current text state and starts from a default one, not from a copy: font, scale and
// colours must be chosen again after a push.
int CGraphics::PushState() {
    CLock guard(displayLock_);
    // The test refuses the push that would use the last slot, so at most kMaxStatusQueue - 1
    // states are held.
    if (statusQueue_ + 1 >= kMaxStatusQueue) {
        LogWarning("PushState: stack full");
        return 1;
    }
    statusStack_[statusQueue_++] = state_;
    state_ = CTextState{};
    return 0;
}

// The current state is discarded in favour of the one pushed last. On an empty stack it stays as
// it is and 1 is returned.
int CGraphics::PopState() {
    CLock guard(displayLock_);
    if (statusQueue_ <= 0) {
        LogWarning("PopState: stack empty");
        return 1;
    }
    state_ = statusStack_[--statusQueue_];
    return 0;
}

void CGraphics::SaveState(CTextState& state) {
    CLock guard(displayLock_);
    state = state_;
}

// A state that fails one of the checks is ignored as a whole and without a message; the current
// one remains in force.
void CGraphics::RestoreState(const CTextState& state) {
    CLock guard(displayLock_);
    // A saved state is checked like a new one: it may have been kept across a font change.
    if (state.ink < 0 || state.ink > 255 || state.paper < 0 || state.paper > 255 ||
        state.font < 0 || state.font >= static_cast<int>(fonts_.size()) || state.sx < 1 ||
        state.sy < 1)
        return;
    state_ = state;
}

CTextState CGraphics::GetState() {
    CLock guard(displayLock_);
    return state_;
}

// The product is formed in 64 bits and capped: a cell 8 wide at scale 300000000 would otherwise
// overflow an int.
int CGraphics::GetCharWidth() {
    CLock guard(displayLock_);
    return static_cast<int>(std::min<int64_t>(int64_t{CurrentFont()->cx} * state_.sx, INT32_MAX));
}

int CGraphics::GetCharHeight() {
    CLock guard(displayLock_);
    return static_cast<int>(std::min<int64_t>(int64_t{CurrentFont()->cy} * state_.sy, INT32_MAX));
}

// Whole cells only: 640 pixels with a cell 8 wide give 80 columns, and a cell wider than the
// surface gives 0.
int CGraphics::GetColumns() {
    CLock guard(displayLock_);
    return width_ / GetCharWidth();
}

int CGraphics::GetRows() {
    CLock guard(displayLock_);
    return height_ / GetCharHeight();
}

// ---- text ----

void CGraphics::TextOut(int x, int y, const char* text) {
    // A negative coordinate counts from the right or bottom edge: on a surface 640 wide, x = -16
    // starts the text at 624.
    CLock guard(displayLock_);
    int64_t px = x < 0 ? int64_t{x} + width_ : x;
    int64_t py = y < 0 ? int64_t{y} + height_ : y;
    DrawTextAt(px, py, text);
}

// Shared end of the text methods; the caller holds displayLock_. Text is not wrapped: drawing
// stops at the first character that starts beyond the right edge. Each cell is painted whole,
// paper included, so it replaces what was below it.
void CGraphics::DrawTextAt(int64_t x, int64_t y, const char* text) {
    const Font& f = *CurrentFont();
    const int64_t advance = int64_t{f.cx} * state_.sx;
    const size_t glyphBytes = static_cast<size_t>(f.cy) * f.bytesPerRow;
    for (const char* p = text; *p != 0 && x < width_; ++p, x += advance) {
        // The cast keeps characters above 127 from turning negative, and the remainder keeps the
        // glyph inside a font with fewer characters.
        int glyph = static_cast<uint8_t>(*p) % f.glyphs;
        // A cell wholly left of the surface is stepped over; one partly visible is left for
        // DrawBitmap to clip. With a cell 8 wide, x = -8 is skipped and x = -7 still shows its
        // last column.
        if (x + advance <= 0) continue;
        // Clamping keeps a far-off y off the surface, where a plain cast could wrap it back onto
        // it.
        DrawBitmap(static_cast<int>(x),
                   static_cast<int>(std::clamp<int64_t>(y, INT32_MIN, INT32_MAX)), f.cx, f.cy,
                   f.data + glyph * glyphBytes, state_.sx, state_.sy);
    }
}

// Positions are in cells of the current font at its current scale: row 2 with a cell 14 high
// starts at y = 28. Negative rows or columns lie off the surface here and do not count from the
// far edge.
void CGraphics::PrintAt(int row, int column, const char* text) {
    CLock guard(displayLock_);
    DrawTextAt(int64_t{column} * GetCharWidth(), int64_t{row} * GetCharHeight(), text);
}

void CGraphics::PrintAtFormat(int row, int column, const char* format, ...) {
    char text[kFormatSize];
    va_list args;
    va_start(args, format);
    // Longer text is cut to kFormatSize - 1 characters; vsnprintf still terminates it. The other
    // formatting methods share this limit.
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    PrintAt(row, column, text);
}

void CGraphics::TextOutFormat(int x, int y, const char* format, ...) {
    char text[kFormatSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    TextOut(x, y, text);
}

// The alignment says which part of the text the point marks: -1 its left or top, 0 its middle, 1
// its right or bottom. Negative coordinates are taken as they are, unlike in TextOut.
int CGraphics::TextAligned(int x, int y, int horizontal, int vertical, const char* text) {
    if (horizontal < -1 || horizontal > 1 || vertical < -1 || vertical > 1) {
        LogWarning("TextAligned: alignment %d %d refused", horizontal, vertical);
        return 1;
    }
    CLock guard(displayLock_);
    const int64_t textWidth = static_cast<int64_t>(strlen(text)) * GetCharWidth();
    const int64_t charHeight = GetCharHeight();
    int64_t px = x, py = y;
    // Three characters 8 wide make 24 pixels, so text centred on x = 100 starts at 88.
    if (horizontal == 0) px -= textWidth / 2;
    if (horizontal == 1) px -= textWidth + 1;
    if (vertical == 0) py -= charHeight / 2;
    // Puts the last pixel row of the cell on y: with a height of 14 and y = 100 the text starts at
    // 87 and ends at 100.
    if (vertical == 1) py -= charHeight - 1;
    DrawTextAt(px, py, text);
    return 0;
}

int CGraphics::TextAlignedFormat(int x, int y, int horizontal, int vertical, const char* format,
                                 ...) {
    char text[kFormatSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return TextAligned(x, y, horizontal, vertical, text);
}

// Writes one character at the cursor like a terminal. Backspace moves left without erasing and
// stops at column 0; a line feed also returns to column 0.
void CGraphics::PutChar(int c) {
    CLock guard(displayLock_);
    const int columns = GetColumns();
    const int rows = GetRows();
    switch (c) {
    case 8:
        if (cursorColumn_ > 0) --cursorColumn_;
        break;
    case 13:
        cursorColumn_ = 0;
        break;
    case 10:
        cursorColumn_ = 0;
        ++cursorRow_;
        break;
    default: {
        const char text[2] = {static_cast<char>(c), 0};
        // A zero character draws nothing but still moves the cursor on by one.
        if (text[0] != 0) PrintAt(cursorRow_, cursorColumn_, text);
        // The wrap happens as soon as the last column is filled, so the cursor is then already on
        // the next row.
        if (++cursorColumn_ >= columns) {
            cursorColumn_ = 0;
            ++cursorRow_;
        }
    }
    }
    // With 34 rows the cursor may reach 34; the page then moves up by one cell and the cursor goes
    // back to row 33. The max keeps the row at 0 when not even one row fits.
    if (cursorRow_ >= rows) {
        ScrollUp(GetCharHeight());
        cursorRow_ = std::max(rows - 1, 0);
    }
}

void CGraphics::Print(const char* format, ...) {
    char text[kFormatSize];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Held for the whole text, so output printed by two threads is not mixed character by
    // character.
    CLock guard(displayLock_);
    for (const char* p = text; *p != 0; ++p)
        PutChar(static_cast<uint8_t>(*p));
}

// The position is not checked: text off the surface is clipped, and a row below the last one is
// brought back by the next PutChar.
void CGraphics::SetCursor(int row, int column) {
    CLock guard(displayLock_);
    cursorRow_ = row;
    cursorColumn_ = column;
}

int CGraphics::GetCursorRow() {
    CLock guard(displayLock_);
    return cursorRow_;
}

int CGraphics::GetCursorColumn() {
    CLock guard(displayLock_);
    return cursorColumn_;
}

// ---- primitives ----

void CGraphics::Span(int64_t x0, int64_t x1, int64_t y) {
    // Draws from x0 up to but not including x1; an empty or invisible range does nothing. The
    // caller holds displayLock_, as for Plot and SpanV.
    if (y < 0 || y >= height_) return;
    x0 = std::max<int64_t>(x0, 0);
    x1 = std::min<int64_t>(x1, width_);
    if (x0 < x1)
        PutPixels(static_cast<int>(x0), static_cast<int>(y), state_.ink, static_cast<int>(x1 - x0));
}

void CGraphics::Plot(int64_t x, int64_t y) {
    Span(x, x + 1, y);
}

void CGraphics::SpanV(int64_t x, int64_t y0, int64_t y1) {
    if (x < 0 || x >= width_) return;
    y0 = std::max<int64_t>(y0, 0);
    y1 = std::min<int64_t>(y1, height_);
    for (int64_t y = y0; y < y1; ++y)
        PutPixels(static_cast<int>(x), static_cast<int>(y), state_.ink, 1);
}

// The starting pixel belongs to the line whichever way it runs: x = 10 with length 3 covers 10 to
// 12, with length -3 it covers 8 to 10. Length 0 draws nothing. VLine works the same way.
void CGraphics::HLine(int x, int y, int length) {
    CLock guard(displayLock_);
    if (length > 0) Span(x, int64_t{x} + length, y);
    if (length < 0) Span(int64_t{x} + length + 1, int64_t{x} + 1, y);
}

void CGraphics::VLine(int x, int y, int length) {
    CLock guard(displayLock_);
    if (length > 0) SpanV(x, y, int64_t{y} + length);
    if (length < 0) SpanV(x, int64_t{y} + length + 1, int64_t{y} + 1);
}

void CGraphics::Line(int x1, int y1, int x2, int y2) {
    CLock guard(displayLock_);
    const int64_t dx = int64_t{x2} - x1, dy = int64_t{y2} - y1;
    const int sx = Sign(dx), sy = Sign(dy);
    // The far end itself is not drawn: from (0, 0) to (5, 0) the loop sets x = 0 to 3 and the
    // final Plot sets x = 4. When both ends coincide, that Plot sets the single point.
    const int64_t ex = int64_t{x2} - sx, ey = int64_t{y2} - sy;
    // The walk goes along the longer axis; only the steps whose coordinate on that axis lies
    // on the surface are taken, so a line of any length costs at most the surface's size.
    const bool alongX = (dx < 0 ? -dx : dx) > (dy < 0 ? -dy : dy);
    const int64_t major = alongX ? dx : dy;
    const int64_t steps = (major < 0 ? -major : major) - 1; // pixels before the last
    if (steps > 0) {
        const int dir = alongX ? sx : sy;
        const int64_t start = alongX ? x1 : y1;
        const int64_t limit = alongX ? width_ : height_;
        // The shorter axis is tracked in 1/65536 pixel, starting at half a pixel so that the shift
        // rounds. With dx = 10 and dy = 5 the step is 32768, and y moves by 0, 1, 1, 2 for n = 0
        // to 3.
        const int64_t step = ((alongX ? dy : dx) * 65536) / (major < 0 ? -major : major);
        const int64_t acc0 = (alongX ? int64_t{y1} : int64_t{x1}) * 65536 + 32768;
        // Steps n with 0 <= start + n * dir < limit.
        int64_t first = dir > 0 ? -start : start - limit + 1;
        int64_t last = dir > 0 ? limit - 1 - start : start;
        // Going left from x = 700 on a surface 640 wide, first is 61, since 700 - 61 = 639 is the
        // first visible column. The clamps keep the range within the line itself.
        first = std::max<int64_t>(first, 0);
        last = std::min<int64_t>(last, steps - 1);
        for (int64_t n = first; n <= last; ++n) {
            const int64_t a = start + n * dir, b = (acc0 + n * step) >> 16;
            if (alongX)
                Plot(a, b);
            else
                Plot(b, a);
        }
    }
    Plot(ex, ey);
}

void CGraphics::LineRel(int x, int y, int dx, int dy) {
    Line(x, y, static_cast<int>(std::clamp<int64_t>(int64_t{x} + dx, INT32_MIN, INT32_MAX)),
         static_cast<int>(std::clamp<int64_t>(int64_t{y} + dy, INT32_MIN, INT32_MAX)));
}

// The horizontal edges own the corners and the sides fill the rows between, so positive sizes draw
// no pixel twice: y = 10 with h = 4 puts edges on rows 10 and 13 and sides on 11 and 12.
void CGraphics::Rectangle(int x, int y, int w, int h) {
    CLock guard(displayLock_);
    const int64_t right = int64_t{x} + w - 1, bottom = int64_t{y} + h - 1;
    const int64_t sides = int64_t{h} - 2;
    auto hline = [&](int64_t row) {
        if (w > 0) Span(x, int64_t{x} + w, row);
        if (w < 0) Span(int64_t{x} + w + 1, int64_t{x} + 1, row);
    };
    auto vline = [&](int64_t column) {
        if (sides > 0) SpanV(column, int64_t{y} + 1, int64_t{y} + 1 + sides);
        if (sides < 0) SpanV(column, int64_t{y} + 1 + sides + 1, int64_t{y} + 2);
    };
    hline(y);
    vline(x);
    vline(right);
    hline(bottom);
}

void CGraphics::FillBox(int x, int y, int w, int h) {
    CLock guard(displayLock_);
    // A negative width extends to the left as in HLine, but a height of zero or less draws
    // nothing.
    if (h <= 0 || w == 0) return;
    // Rows are clipped before the loop, so a huge height costs no more than the height of the
    // surface.
    const int64_t first = std::max<int64_t>(y, 0);
    const int64_t end = std::min<int64_t>(int64_t{y} + h, height_);
    for (int64_t row = first; row < end; ++row) {
        if (w > 0) Span(x, int64_t{x} + w, row);
        if (w < 0) Span(int64_t{x} + w + 1, int64_t{x} + 1, row);
    }
}

// Draws a one-bit picture enlarged sx by sy times. Set bits take the ink and clear bits the paper,
// so the block is opaque. The highest bit is the leftmost pixel, and every source row starts on a
// new byte.
void CGraphics::DrawBitmap(int x, int y, int cx, int cy, const uint8_t* bits, int sx, int sy) {
    if (cx <= 0 || cy <= 0 || sx <= 0 || sy <= 0 || bits == nullptr) return;
    CLock guard(displayLock_);
    // Only the part of the block on the surface is built and written.
    const int64_t x0 = std::max<int64_t>(x, 0);
    const int64_t x1 = std::min<int64_t>(int64_t{x} + int64_t{cx} * sx, width_);
    if (x0 >= x1) return;
    const int64_t rowBytes = (int64_t{cx} + 7) / 8;
    const int count = static_cast<int>(x1 - x0);
    // The buffer is shared by all calls under displayLock_ and grows on demand, since a caller may
    // draw before Resize has sized it.
    if (lineBuffer_.size() < static_cast<size_t>(count))
        lineBuffer_.resize(static_cast<size_t>(count));
    const uint8_t ink = static_cast<uint8_t>(state_.ink),
                  paper = static_cast<uint8_t>(state_.paper);
    for (int64_t r = 0; r < cy; ++r) {
        const int64_t top = int64_t{y} + r * sy;
        const int64_t y0 = std::max<int64_t>(top, 0), y1 = std::min<int64_t>(top + sy, height_);
        // Rows run downwards, so once one starts below the surface the rest do too. Rows above it
        // are merely skipped.
        if (top >= height_) break;
        if (y0 >= y1) continue;
        const uint8_t* row = bits + r * rowBytes;
        for (int64_t px = x0; px < x1; ++px) {
            // Maps a surface column back to its source column: with x = -4 and sx = 2, the visible
            // column 0 shows source column 2.
            const int64_t c = (px - x) / sx;
            lineBuffer_[static_cast<size_t>(px - x0)] =
                (row[c / 8] & (0x80 >> (c % 8))) ? ink : paper;
        }
        // The enlarged row is built once and written up to sy times.
        for (int64_t py = y0; py < y1; ++py)
            PutRow(static_cast<int>(x0), static_cast<int>(py), lineBuffer_.data(), count);
    }
}

// ---- BMP ----

int CGraphics::LoadBmp(int x, int y, const char* file, int sx, int sy) {
    vireo::platform::OsFile f;
    if (f.Open(file, vireo::platform::OsFile::kRead) != 0) {
        SysError(file);
        return 1;
    }
    // The size is checked before memory is reserved for it. An empty file gets through here and is
    // refused by LoadBmpData for its short header.
    const int64_t size = f.Size();
    if (size < 0 || size > kMaxBmpFile) {
        LogError("BMP %s: size %lld refused", file, static_cast<long long>(size));
        return 1;
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    if (f.Read(data.data(), data.size()) != static_cast<long>(data.size())) {
        SysError(file);
        return 1;
    }
    return LoadBmpData(x, y, data.data(), data.size(), sx, sy);
}

int CGraphics::LoadBmpData(int x, int y, const uint8_t* data, size_t size, int sx, int sy) {
    // The header up to the first palette entry: file header, information header, one entry.
    if (size < 58) {
        LogError("BMP: header too short (%zu bytes)", size);
        return 1;
    }
    const uint32_t offset = Le32(data + 10);
    const int64_t w = static_cast<int32_t>(Le32(data + 18));
    const int64_t h = static_cast<int32_t>(Le32(data + 22));
    const int bpp = Le16(data + 28);
    const uint32_t compression = Le32(data + 30);
    const uint32_t palette0 = Le32(data + 54);
    CLock guard(displayLock_);
    // Uncompressed one-bit images with a positive height are accepted. The image must not pass the
    // right or bottom edge; parts left of or above the surface are clipped by DrawBitmap.
    if (bpp != 1 || compression != 0 || w <= 0 || h <= 0 || sx < 1 || sy < 1 ||
        x + w * sx > width_ || y + h * sy > height_) {
        LogError("BMP: %lldx%lld %d bits compression %u refused", static_cast<long long>(w),
                 static_cast<long long>(h), bpp, compression);
        return 1;
    }
    // Rows in the file are padded to 4 bytes: a width of 32 takes 4 bytes and a width of 33 takes
    // 8.
    const int64_t rowBytes = (w / 32) * 4 + (w % 32 != 0 ? 4 : 0);
    // The offset is compared first so that the subtraction cannot wrap, and dividing by the row
    // size avoids an overflowing product.
    if (offset > size || static_cast<int64_t>(size - offset) / rowBytes < h) {
        LogError("BMP: pixel data past the end of the file");
        return 1;
    }
    // Bit 0 selects the first palette entry. When that entry is not zero, ink and paper change
    // places so that clear bits are drawn with the ink; the second Reverse restores them before
    // the lock is released.
    if (palette0 != 0) Reverse();
    // The file stores the bottom row first: with h = 3, sy = 2 and y = 0 the rows go to y = 4, 2
    // and 0.
    for (int64_t i = 0; i < h; ++i)
        DrawBitmap(x, static_cast<int>(y + (h - 1 - i) * sy), static_cast<int>(w), 1,
                   data + offset + i * rowBytes, sx, sy);
    if (palette0 != 0) Reverse();
    return 0;
}

// ---- pages and size ----

void CGraphics::RecomputePageSize() {
    // Must follow every change of the size, since the byte count, the word count and the flag all
    // derive from it. At 8 bits per pixel, 640 x 480 gives 307200 bytes and 76800 words, and the
    // flag is set because no bytes are left over.
    const int64_t bytes = int64_t{width_} * height_ * bitsPerPixel_ / 8;
    pageBytes_ = static_cast<int>(std::min<int64_t>(bytes, INT32_MAX));
    pageWords_ = pageBytes_ / 4;
    if (pageBytes_ % 4 == 0)
        flags_ |= kFlagPageWords;
    else
        flags_ &= ~kFlagPageWords;
}

int CGraphics::SetPageCount(int n) {
    if (n < 1 || n > kMaxPages) return 1;
    CLock guard(displayLock_);
    pageCount_ = n;
    // A page number that no longer exists falls back to page 0, keeping both numbers below
    // pageCount_.
    if (activePage_ >= n) activePage_ = 0;
    if (displayPage_ >= n) displayPage_ = 0;
    RecomputePageSize();
    return 0;
}

int CGraphics::GetPageCount() {
    CLock guard(displayLock_);
    return pageCount_;
}

int CGraphics::SetActivePage(int page) {
    CLock guard(displayLock_);
    if (page < 0 || page >= pageCount_) return 1;
    activePage_ = page;
    return 0;
}

int CGraphics::SetDisplayPage(int page) {
    CLock guard(displayLock_);
    if (page < 0 || page >= pageCount_) return 1;
    displayPage_ = page;
    return 0;
}

int CGraphics::GetActivePage() {
    CLock guard(displayLock_);
    return activePage_;
}

int CGraphics::GetDisplayPage() {
    CLock guard(displayLock_);
    return displayPage_;
}

// A negative width is stored as 0, which makes the clipping reject everything. This changes the
// recorded size but allocates no pixels.
void CGraphics::SetWidth(int w) {
    CLock guard(displayLock_);
    width_ = std::max(w, 0);
    RecomputePageSize();
}

void CGraphics::SetHeight(int h) {
    CLock guard(displayLock_);
    height_ = std::max(h, 0);
    RecomputePageSize();
}

int CGraphics::GetWidth() {
    CLock guard(displayLock_);
    return width_;
}

int CGraphics::GetHeight() {
    CLock guard(displayLock_);
    return height_;
}

int CGraphics::GetPageBytes() {
    CLock guard(displayLock_);
    return pageBytes_;
}

// Restores the default palette, black beyond the first eight entries, and fits the line buffer to
// the new width. Width and height must be set before the call.
void CGraphics::Resize() {
    CLock guard(displayLock_);
    LogNotice("Resize %dx%d", width_, height_);
    for (int i = 0; i < 256; ++i)
        SetPalette(i, 0, 0, 0);
    for (int i = 0; i < 8; ++i)
        SetPalette(i, kDefaultPalette[i][0], kDefaultPalette[i][1], kDefaultPalette[i][2]);
    lineBuffer_.assign(static_cast<size_t>(width_), 0);
    RecomputePageSize();
}

int CGraphics::SaveDisplayPng(const char* file) {
    CPageImage image;
    // Works on a copy taken under the lock, so drawing can go on while the file is written.
    if (GetDisplayImage(image) != 0) {
        LogError("%s: no display page to write", file);
        return 1;
    }
    if (WritePng(file, image) != 0) {
        SysError(file);
        return 1;
    }
    return 0;
}

// ---- keys ----

void CGraphics::PushKey(int code) {
    CLock guard(keyLock_);
    // One slot stays free so that equal positions can mean empty; the queue holds kKeyQueueSize -
    // 1 keys.
    const int next = (keyWrite_ + 1) % kKeyQueueSize;
    if (next == keyRead_) return; // full: the new key is dropped
    keyQueue_[keyWrite_] = code;
    keyWrite_ = next;
}

// Moves at most one polled key into the queue before looking. This is how console keys get there,
// since TakeKey does not poll.
bool CGraphics::KeyAvailable() {
    if (int key = PollKey(); key != 0) PushKey(key);
    CLock guard(keyLock_);
    return keyRead_ != keyWrite_;
}

// Returns 0 at once when the queue is empty; GetKey is the waiting form.
int CGraphics::TakeKey() {
    int key;
    {
        CLock guard(keyLock_);
        if (keyRead_ == keyWrite_) return 0;
        key = keyQueue_[keyRead_];
        keyRead_ = (keyRead_ + 1) % kKeyQueueSize;
    }
    // The inner block has released keyLock_ by now, so neither the tone nor the display lock taken
    // by GetFlags holds up PushKey.
    if (GetFlags() & kFlagKeyClick) vireo::platform::Buzzer().Tone(523, 10);
    return key;
}

// Waits without limit, looking ten times a second, and holds no lock while it sleeps.
int CGraphics::GetKey() {
    while (!KeyAvailable())
        vireo::platform::SleepMs(100);
    return TakeKey();
}

int CGraphics::GetFlags() {
    CLock guard(displayLock_);
    return flags_;
}

// Returns the flags as they were, so a caller can pass them back later to restore its own bits.
int CGraphics::SetFlags(int flags) {
    CLock guard(displayLock_);
    // Bit 3 follows the page size; it is not the caller's to set.
    const int previous = flags_;
    flags_ = (flags & ~kFlagPageWords) | (flags_ & kFlagPageWords);
    return previous;
}

// The caller owns the returned display. When no window system is wanted it is created headless,
// with the same pages but no window.
CGraphics* CreateDisplay() {
    return new CGWindows(!vireo::platform::WindowSystemWanted());
}
