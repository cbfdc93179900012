/*
 * Drives a graphics surface that has no window and compares the pixels it leaves with hand-drawn
 * art, the font tables or known pixel counts. The fixture hands the page size over through
 * class-wide defaults, clears the page and reads the displayed page back as rows of characters, so
 * a drawing shows only if the active and the displayed page are the same one. Other tests feed
 * key, mouse and size events straight to the handlers and read the queues afterwards. BMP input is
 * built byte by byte, which lets single header fields be spoiled. The mono conversion and the
 * window scale are checked without a surface.
 */
#include "vireo/display/graph.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "vireo/display/graphw.h"
#include "vireo/platform/pltone.h"
#include "vireo/platform/plwindow.h"
#include "vireo/display/vgafont.h"

namespace {

using Art = std::vector<std::string>;

// A headless display of a small size, cleared to the paper colour (white) and drawing in
// ink 0 (black): '.' is paper, '#' ink, any other colour its hexadecimal digit.
class Display : public ::testing::Test {
protected:
    // Many expected counts below are worked out for this size: 512 pixels, 32 to a row and 16 to a
    // column.
    void SetUp() override { Open(32, 16); }
    // The default size belongs to the class and outlives the fixture, so it is put back for
    // whichever test creates a surface next.
    void TearDown() override {
        g_.reset();
        CGWindows::SetDefaultWidth(640);
        CGWindows::SetDefaultHeight(480);
    }
    // A test may call this again to replace the surface from SetUp. The defaults must be set
    // before the constructor runs, as the size is not an argument of it. Clear reaches only the
    // active page; a test that looks at page 1 has to clear that one itself.
    void Open(int w, int h) {
        g_.reset();
        CGWindows::SetDefaultWidth(w);
        CGWindows::SetDefaultHeight(h);
        g_ = std::make_unique<CGWindows>(true);
        g_->Clear();
    }
    // Colours from 16 up share the digit of their remainder: 23 shows as '7' and 16 as '0'. They
    // still differ from paper and ink, which have characters of their own.
    static Art Render(const CPageImage& image) {
        Art art(static_cast<size_t>(image.height),
                std::string(static_cast<size_t>(image.width), '?'));
        for (int y = 0; y < image.height; ++y)
            for (int x = 0; x < image.width; ++x) {
                const int c = image.pixels[static_cast<size_t>(y * image.width + x)];
                art[y][x] = c == 7 ? '.' : c == 0 ? '#' : "0123456789ABCDEF"[c % 16];
            }
        return art;
    }
    // Reads the displayed page. What was drawn on another active page stays invisible here until
    // SetDisplayPage selects it.
    Art Page() {
        CPageImage image;
        EXPECT_EQ(g_->GetDisplayImage(image), 0);
        return Render(image);
    }
    // The top-left w x h corner of the page.
    Art Corner(int w, int h) {
        // The corner must lie within the page: a larger h would add empty rows and a larger w
        // would pad the rows with NUL characters, so that no art could match.
        Art art = Page();
        art.resize(static_cast<size_t>(h));
        for (auto& row : art)
            row.resize(static_cast<size_t>(w));
        return art;
    }
    // Counts colour 0 alone; pixels of other colours are passed over just like paper.
    int CountInk() {
        int n = 0;
        for (const auto& row : Page())
            for (char c : row)
                n += c == '#';
        return n;
    }
    // A glyph of a built-in font as it should appear at scale sx x sy.
    static Art Glyph(const uint8_t* table, int cy, int c, int sx, int sy) {
        // The table holds cy bytes for each character, one per row with the leftmost pixel in the
        // top bit. In the 14-row font 'A' (65) therefore starts at byte 65 * 14 = 910. Scaling
        // repeats a pixel sx times within its row and the finished row sy times.
        Art art;
        for (int r = 0; r < cy; ++r) {
            std::string row;
            for (int x = 0; x < 8; ++x)
                row += std::string(static_cast<size_t>(sx),
                                   (table[c * cy + r] & (0x80 >> x)) ? '#' : '.');
            for (int i = 0; i < sy; ++i)
                art.push_back(row);
        }
        return art;
    }

    // Exists before SetUp runs, so the messages of the surface's construction are caught too.
    LogCapture log_;
    std::unique_ptr<CGWindows> g_;
};

// The text grid counts whole characters only: 240 / 14 gives 17 rows and leaves 2 pixel rows over.
// The page size in bytes is reckoned at one bit per pixel, 320 * 240 / 8 = 9600, although an image
// taken from the page has a colour number for each pixel.
TEST_F(Display, NewSurfaceHasDefaultsAndStateStack) {
    Open(320, 240);
    EXPECT_EQ(g_->GetWidth(), 320);
    EXPECT_EQ(g_->GetHeight(), 240);
    EXPECT_EQ(g_->GetPageCount(), 2);
    EXPECT_EQ(g_->GetInstance(), 1);
    EXPECT_FALSE(g_->HasWindow());
    bool logged = false;
    // The surface that SetUp opened may have logged its own size as well, so the search goes
    // through all messages instead of expecting a position.
    for (const std::string& m : log_.Messages())
        logged |= m.find("Resize 320x240") != std::string::npos;
    EXPECT_TRUE(logged);
    CPageImage image;
    ASSERT_EQ(g_->GetDisplayImage(image), 0);
    // A palette entry is red, green, blue in that order, which makes blue {0, 0, 255}.
    const uint8_t white[3] = {255, 255, 255}, blue[3] = {0, 0, 255}, black[3] = {0, 0, 0};
    EXPECT_EQ(memcmp(image.palette[7], white, 3), 0);
    EXPECT_EQ(memcmp(image.palette[1], blue, 3), 0);
    EXPECT_EQ(memcmp(image.palette[200], black, 3), 0);
    EXPECT_EQ(g_->GetFontCount(), 2);
    EXPECT_EQ(g_->GetCharWidth(), 8);
    EXPECT_EQ(g_->GetCharHeight(), 14);
    EXPECT_EQ(g_->GetColumns(), 40);
    EXPECT_EQ(g_->GetRows(), 17);
    EXPECT_EQ(g_->GetPageBytes(), 320 * 240 / 8);
    EXPECT_TRUE(g_->GetFlags() & CGraphics::kFlagPageWords);

    auto colours = [&] { return std::make_pair(g_->GetInk(), g_->GetPaper()); };
    EXPECT_EQ(colours(), std::make_pair(0, 7));
    g_->Reverse();
    EXPECT_EQ(colours(), std::make_pair(7, 0));
    // Pushing does more than save: the new state starts with the default colours. The reversed
    // pair (7, 0) becomes (0, 7) on the push and is back after the pop.
    ASSERT_EQ(g_->PushState(), 0);
    EXPECT_EQ(colours(), std::make_pair(0, 7));
    ASSERT_EQ(g_->PopState(), 0);
    EXPECT_EQ(colours(), std::make_pair(7, 0));
    g_->Reverse();
    EXPECT_EQ(colours(), std::make_pair(0, 7));
}

// The stack has one entry fewer to give than kMaxStatusQueue, since the state in use needs a place
// too. Popping with nothing pushed is refused with 1. Colours run from 0 to 255, and -1 reports a
// number outside that range.
TEST_F(Display, StateStackAndColoursRefuseOutOfRange) {
    EXPECT_EQ(g_->PopState(), 1);
    for (int i = 0; i < CGraphics::kMaxStatusQueue - 1; ++i)
        ASSERT_EQ(g_->PushState(), 0) << i;
    EXPECT_EQ(g_->PushState(), 1); // the 16th would overflow the stack
    for (int i = 0; i < CGraphics::kMaxStatusQueue - 1; ++i)
        ASSERT_EQ(g_->PopState(), 0);
    EXPECT_EQ(g_->SetInk(256), -1);
    EXPECT_EQ(g_->SetInk(-1), -1);
    EXPECT_EQ(g_->SetPaper(300), -1);
    // The results, 0 here and 7 for the paper below, equal the ink and paper that were in force
    // before each call; success is therefore not always 0.
    EXPECT_EQ(g_->SetInk(4), 0);
    EXPECT_EQ(g_->GetInk(), 4);
    EXPECT_EQ(g_->SetPaper(7), 7);
}

TEST_F(Display, FontSelection) {
    EXPECT_EQ(g_->SelectFont(5, 1, 1), -1);
    EXPECT_EQ(g_->SelectFont(-1, 1, 1), -1);
    EXPECT_EQ(g_->SelectFont(1, 0, 1), -1);
    EXPECT_EQ(g_->SelectFont(1, 1, -3), -1);
    // The four refused calls left the font of a new surface selected.
    EXPECT_EQ(g_->GetState().font, 0);
    // Character size is the glyph size times the scale: 8 x 8 at 2 by 3 gives 16 x 24.
    EXPECT_EQ(g_->SelectFont(1, 2, 3), 0);
    EXPECT_EQ(g_->GetCharWidth(), 16);
    EXPECT_EQ(g_->GetCharHeight(), 24);
    EXPECT_EQ(g_->SelectFontByName("Vga8x14", 1, 1), 0);
    EXPECT_EQ(g_->GetCharHeight(), 14);
    EXPECT_EQ(g_->SelectFontByName("vga8x8", 1, 1), -1); // case counts
    // With the lock set a valid selection still reports 0 but does not take effect, so the result
    // alone does not tell whether the font changed.
    g_->SetFlags(CGraphics::kFlagFontLock);
    EXPECT_EQ(g_->SelectFont(1, 1, 1), 0);
    EXPECT_EQ(g_->GetState().font, 0);
    // A name may have 30 characters; 31 are refused. The accepted font returns 3, one more than
    // the two fonts a new surface has.
    const std::string longName(31, 'x');
    // One byte per character for a font 8 wide and 1 high. Being static, the table outlives the
    // surface whether or not the font data is copied.
    static const uint8_t glyphs[256] = {};
    EXPECT_EQ(g_->AddFontData(8, 1, glyphs, longName.c_str(), 256), -1);
    EXPECT_EQ(g_->AddFontData(8, 1, glyphs, longName.substr(1).c_str(), 256), 3);
}

// At scale 2 the taller font needs 32 x 28 pixels for the two letters, which the 64 x 32 page can
// hold. Expected glyphs come from the same tables as the drawing, so this loop checks placing and
// scaling, not the shapes themselves.
TEST_F(Display, TextInBothFontsAtOneAndTwoTimes) {
    Open(64, 32);
    struct Case {
        int font, sx, sy;
        const uint8_t* table;
        int cy;
    } cases[] = {
        {0, 1, 1, kVga8x14, 14},
        {0, 2, 2, kVga8x14, 14},
        {1, 1, 1, kVga8x8, 8},
        {1, 2, 2, kVga8x8, 8},
    };
    for (const Case& c : cases) {
        g_->Clear();
        ASSERT_EQ(g_->SelectFont(c.font, c.sx, c.sy), 0);
        g_->TextOut(0, 0, "Ag");
        const Art page = Page();
        const Art a = Glyph(c.table, c.cy, 'A', c.sx, c.sy);
        const Art gl = Glyph(c.table, c.cy, 'g', c.sx, c.sy);
        for (size_t r = 0; r < a.size(); ++r) {
            // The second letter has to begin where the first one's cell ends, at column 8 or 16,
            // with no gap.
            EXPECT_EQ(page[r].substr(0, a[r].size()), a[r])
                << c.font << " x" << c.sx << " row " << r;
            EXPECT_EQ(page[r].substr(a[r].size(), gl[r].size()), gl[r]) << c.font << " x" << c.sx;
        }
    }
    // The 8x8 font's own look, so a change of its glyphs shows.
    g_->Clear();
    g_->SelectFont(1, 1, 1);
    g_->TextOut(0, 0, "A");
    EXPECT_EQ(Corner(8, 8), (Art{"........", "...##...", "..#..#..", "..#..#..", "..####..",
                                 "..#..#..", "..#..#..", "........"}));
}

TEST_F(Display, TextFromTheRightAndAligned) {
    Open(320, 32);
    // A negative x counts from the right edge: -16 on a page 320 wide is column 304, so two
    // letters of 8 pixels end flush with the edge.
    g_->TextOut(-16, 0, "AB");
    const Art page = Page();
    const Art a = Glyph(kVga8x14, 14, 'A', 1, 1), b = Glyph(kVga8x14, 14, 'B', 1, 1);
    for (size_t r = 0; r < 14; ++r) {
        EXPECT_EQ(page[r].substr(304, 8), a[r]);
        EXPECT_EQ(page[r].substr(312, 8), b[r]);
    }
    g_->Clear();
    // Centre of "AB" at x 100, bottom at y 20: the text starts at 92 and its top row is 7.
    ASSERT_EQ(g_->TextAligned(100, 20, 0, 1, "AB"), 0);
    // The bottom is inclusive: 14 rows that end at row 20 begin at row 7. Half the text's width,
    // 8, taken from 100 gives column 92.
    const Art centred = Page();
    for (size_t r = 0; r < 14; ++r)
        EXPECT_EQ(centred[r + 7].substr(92, 8), a[r]);
    // An alignment of 2 or -2 is refused with 1, in either direction.
    EXPECT_EQ(g_->TextAligned(0, 0, 2, 0, "A"), 1);
    EXPECT_EQ(g_->TextAligned(0, 0, 0, -2, "A"), 1);
}

TEST_F(Display, ConsoleWrapsAndScrolls) {
    Open(32, 28); // 4 columns, 2 rows of the 8x14 font
    // Four letters fill row 0 and "E" wraps to row 1, which leaves the cursor at column 1 of that
    // row.
    g_->Print("ABCDE");
    EXPECT_EQ(g_->GetCursorRow(), 1);
    EXPECT_EQ(g_->GetCursorColumn(), 1);
    // The return goes to column 0, where the two backspaces have no effect: they do not climb to
    // the row above. The line feed also goes back to column 0, as "Y" lands there. Nothing of "E"
    // may show through "X", because the whole cell is compared.
    g_->Print("\r\b\bX\nY");
    // Row 1 held "E" then "X" over it; the line feed scrolled: "X" is now on row 0.
    EXPECT_EQ(g_->GetCursorRow(), 1);
    EXPECT_EQ(g_->GetCursorColumn(), 1);
    const Art page = Page();
    const Art x = Glyph(kVga8x14, 14, 'X', 1, 1), y = Glyph(kVga8x14, 14, 'Y', 1, 1);
    for (size_t r = 0; r < 14; ++r) {
        EXPECT_EQ(page[r].substr(0, 8), x[r]) << r;
        EXPECT_EQ(page[r + 14].substr(0, 8), y[r]) << r;
        EXPECT_EQ(page[r + 14].substr(8), std::string(24, '.')) << r;
    }
}

struct PixelCase {
    const char* what;
    // A plain function pointer, so the lambdas in the tables can't capture anything and draw only
    // on the surface they are given.
    void (*draw)(CGraphics&);
    std::vector<std::pair<int, int>> pixels;
};

// A line takes as many pixels as its longer axis has steps and leaves out its end point: 0,0 to
// 3,1 gives three pixels, and y would change only at the end. A line whose ends coincide still
// plots one pixel. HLine and VLine instead count pixels, the start included; a negative count runs
// left or up, so -3 from column 10 covers 8 to 10.
TEST_F(Display, LinesPlotTheirPixels) {
    const PixelCase cases[] = {
        {"Line 0,0-3,1", [](CGraphics& g) { g.Line(0, 0, 3, 1); }, {{0, 0}, {1, 0}, {2, 0}}},
        {"Line 0,0-3,3", [](CGraphics& g) { g.Line(0, 0, 3, 3); }, {{0, 0}, {1, 1}, {2, 2}}},
        {"Line 5,0-5,3", [](CGraphics& g) { g.Line(5, 0, 5, 3); }, {{5, 0}, {5, 1}, {5, 2}}},
        // The last pixel is one step short of the end on both axes.
        {"Line backwards", [](CGraphics& g) { g.Line(3, 1, 0, 0); }, {{3, 1}, {2, 1}, {1, 1}}},
        {"Line one point", [](CGraphics& g) { g.Line(4, 4, 4, 4); }, {{4, 4}}},
        {"Line one step", [](CGraphics& g) { g.Line(4, 4, 5, 4); }, {{4, 4}}},
        {"LineRel", [](CGraphics& g) { g.LineRel(1, 1, 0, 2); }, {{1, 1}, {1, 2}}},
        {"HLine -3", [](CGraphics& g) { g.HLine(10, 5, -3); }, {{8, 5}, {9, 5}, {10, 5}}},
        {"VLine -3", [](CGraphics& g) { g.VLine(10, 5, -3); }, {{10, 5}, {10, 4}, {10, 3}}},
        {"HLine 0", [](CGraphics& g) { g.HLine(10, 5, 0); }, {}},
        {"VLine 0", [](CGraphics& g) { g.VLine(10, 5, 0); }, {}},
        {"VLine 2", [](CGraphics& g) { g.VLine(1, 1, 2); }, {{1, 1}, {1, 2}}},
    };
    for (const PixelCase& c : cases) {
        g_->Clear();
        c.draw(*g_);
        // The whole page is compared, so a stray pixel fails the case wherever it falls.
        Art expected(16, std::string(32, '.'));
        for (auto [x, y] : c.pixels)
            expected[static_cast<size_t>(y)][static_cast<size_t>(x)] = '#';
        EXPECT_EQ(Page(), expected) << c.what;
    }
}

// Rectangle and FillBox take a corner, a width and a height; round shapes take the corner and size
// of the box around them, not a centre. A negative height makes FillBox draw nothing.
TEST_F(Display, BoxesAndCircles) {
    struct Case {
        const char* what;
        void (*draw)(CGraphics&);
        Art art;
    } cases[] = {
        {"Rectangle",
         [](CGraphics& g) { g.Rectangle(1, 1, 5, 4); },
         {"........", ".#####..", ".#...#..", ".#...#..", ".#####..", "........"}},
        {"FillBox",
         [](CGraphics& g) { g.FillBox(2, 1, 3, 2); },
         {"........", "..###...", "..###...", "........", "........", "........"}},
        {"FillBox upside down",
         [](CGraphics& g) { g.FillBox(2, 1, 3, -2); },
         {"........", "........", "........", "........", "........", "........"}},
        {"Circle",
         [](CGraphics& g) { g.Circle(0, 0, 8); },
         {"...##...", ".#....#.", "#......#", "#......#", "#......#", "#......#", ".#....#.",
          "...##..."}},
        // The top and bottom rows' span is empty where the outline has its two pixels.
        {"FillCircle",
         [](CGraphics& g) { g.FillCircle(0, 0, 8); },
         {"........", ".######.", "########", "########", "########", "########", ".######.",
          "........"}},
        {"Ellipse",
         [](CGraphics& g) { g.Ellipse(0, 0, 8, 4); },
         {"...##...", "#......#", "#......#", "...##...", "........", "........"}},
        {"Circle of 1",
         [](CGraphics& g) { g.Circle(3, 3, 1); },
         {"........", "........", "........", "...#....", "........", "........"}},
    };
    for (const Case& c : cases) {
        g_->Clear();
        c.draw(*g_);
        // Only as much of the page as the art covers is compared.
        EXPECT_EQ(Corner(static_cast<int>(c.art[0].size()), static_cast<int>(c.art.size())), c.art)
            << c.what;
    }
}

// Every primitive clips to the surface whatever its coordinates and counts; the number of
// pixels each leaves on a 32 x 16 page is known.
TEST_F(Display, OutOfRangePrimitivesClip) {
    // A solid bitmap of 16 x 2 pixels, two bytes to a row; its visible pixels at any scale are
    // simply the visible area.
    static const uint8_t block[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // Counts follow from the visible part. The cut rectangle spans -2 to 3 both ways, so its right
    // edge shows 4 pixels and its bottom edge 3 more besides the shared corner. The bitmap at
    // -4,-2 and scale 3 covers 48 x 6 pixels, of which 32 x 4 are on the page. A FillBox of
    // negative width runs left from its start column, so from column 0 only that column is left:
    // 16 pixels. The coordinates near INT_MIN and INT_MAX would overflow if an end point were
    // computed in int.
    const struct {
        const char* what;
        void (*draw)(CGraphics&);
        // The number of ink pixels expected, or -1 where it depends on the glyph and only has to
        // be above zero.
        int ink;
    } cases[] = {
        {"HLine from the left", [](CGraphics& g) { g.HLine(-5, 2, 10); }, 5},
        {"HLine huge", [](CGraphics& g) { g.HLine(INT_MIN, 3, INT_MAX); }, 0},
        {"HLine to the far left", [](CGraphics& g) { g.HLine(INT_MAX, 3, INT_MIN); }, 32},
        {"HLine below", [](CGraphics& g) { g.HLine(0, 16, 5); }, 0},
        {"VLine huge", [](CGraphics& g) { g.VLine(3, INT_MAX, INT_MIN); }, 16},
        {"VLine left of the page", [](CGraphics& g) { g.VLine(-1, 0, 5); }, 0},
        {"Line corner to corner", [](CGraphics& g) { g.Line(INT_MIN, INT_MIN, INT_MAX, INT_MAX); },
         16},
        {"Line far right", [](CGraphics& g) { g.Line(0, 5, 1000000000, 5); }, 32},
        {"Line far up", [](CGraphics& g) { g.Line(4, INT_MAX, 4, INT_MIN); }, 16},
        {"LineRel overflow", [](CGraphics& g) { g.LineRel(INT_MAX, 0, INT_MAX, 0); }, 0},
        {"Rectangle huge", [](CGraphics& g) { g.Rectangle(INT_MIN, INT_MIN, INT_MAX, INT_MAX); },
         0},
        {"Rectangle around", [](CGraphics& g) { g.Rectangle(-1, -1, 34, 18); }, 0},
        {"Rectangle cut", [](CGraphics& g) { g.Rectangle(-2, -2, 6, 6); }, 3 + 4},
        {"FillBox everything", [](CGraphics& g) { g.FillBox(-10, -10, 1000, 1000); }, 512},
        {"FillBox huge", [](CGraphics& g) { g.FillBox(INT_MAX, INT_MAX, INT_MAX, INT_MAX); }, 0},
        {"FillBox negative max", [](CGraphics& g) { g.FillBox(0, 0, INT_MIN, INT_MAX); }, 16},
        {"Circle off the page", [](CGraphics& g) { g.Circle(INT_MIN, INT_MIN, INT_MAX); }, 0},
        // The left edge of a circle of 2^31 - 1 pixels whose middle row is row 7.
        {"Circle huge", [](CGraphics& g) { g.Circle(2, -1073741816, INT_MAX); }, 16},
        {"FillEllipse huge",
         [](CGraphics& g) { g.FillEllipse(-1000000, -1000000, 2000032, 2000016); }, 512},
        {"Ellipse above", [](CGraphics& g) { g.Ellipse(0, -100, 20, 50); }, 0},
        {"Bitmap across the corner", [](CGraphics& g) { g.DrawBitmap(-4, -2, 16, 2, block, 3, 3); },
         32 * 4},
        {"Bitmap past the end",
         [](CGraphics& g) { g.DrawBitmap(30, 14, 16, 2, block, INT_MAX, INT_MAX); }, 4},
        {"Bitmap zero scale", [](CGraphics& g) { g.DrawBitmap(0, 0, 16, 2, block, 0, 1); }, 0},
        {"Text far away", [](CGraphics& g) { g.TextOut(INT_MAX, INT_MAX, "\xDB\xDB"); }, 0},
        {"Text half off", [](CGraphics& g) { g.TextOut(28, 12, "\xDB\xDB"); }, -1},
        {"Text huge scale",
         [](CGraphics& g) {
             g.SelectFont(0, INT_MAX, INT_MAX);
             // Counted from the right edge, -5 is column 27, so the enormous glyph starts on the
             // page.
             g.TextOut(-5, 0, "\xDB");
         },
         -1},
        {"PrintAt far away", [](CGraphics& g) { g.PrintAt(INT_MAX, INT_MAX, "AB"); }, 0},
        {"PrintAt negative", [](CGraphics& g) { g.PrintAt(INT_MIN, -1, "AB"); }, 0},
        {"PutPixels from the left", [](CGraphics& g) { g.PutPixels(-5, 1, 0, INT_MAX); }, 32},
        {"PutPixels below", [](CGraphics& g) { g.PutPixels(0, 99, 0, 4); }, 0},
        {"PutRow from the left",
         [](CGraphics& g) {
             // The two paper pixels lie left of the page. Clipping has to skip them in the source
             // too: if the row were merely moved to column 0, they would show and leave fewer than
             // 4 ink pixels.
             const uint8_t row[6] = {7, 7, 0, 0, 0, 0};
             g.PutRow(-2, 0, row, 6);
         },
         4},
        {"ScrollUp too far",
         [](CGraphics& g) {
             g.FillBox(0, 0, 32, 16);
             g.ScrollUp(INT_MAX);
         },
         0},
        {"ScrollUp negative",
         [](CGraphics& g) {
             // Ink in the bottom row tells whether a negative count scrolls down: a move of 3 rows
             // would push it off the page, yet all 32 pixels must stay.
             g.FillBox(0, 15, 32, 1);
             g.ScrollUp(-3);
         },
         32},
    };
    // Both pages start as paper, and page 0 ends up active for the drawing. The font is selected
    // again because one case leaves a huge scale behind.
    for (const auto& c : cases) {
        g_->Clear();
        g_->SetActivePage(1);
        g_->Clear();
        g_->SetActivePage(0);
        g_->SelectFont(0, 1, 1);
        c.draw(*g_);
        if (c.ink >= 0) {
            EXPECT_EQ(CountInk(), c.ink) << c.what;
        } else {
            EXPECT_GT(CountInk(), 0) << c.what;
        }
        // Nothing reached the other page.
        g_->SetDisplayPage(1);
        EXPECT_EQ(CountInk(), 0) << c.what;
        // The next case counts on page 0 again.
        g_->SetDisplayPage(0);
    }
}

TEST_F(Display, PagesAreSeparateAndSwitchingMarksARepaint) {
    EXPECT_EQ(g_->SetActivePage(2), 1);
    EXPECT_EQ(g_->SetDisplayPage(-1), 1);
    EXPECT_EQ(g_->SetPageCount(0), 1);
    ASSERT_EQ(g_->SetActivePage(1), 0);
    g_->Clear();
    g_->FillBox(0, 0, 4, 4);
    EXPECT_EQ(CountInk(), 0); // page 0 is shown
    // The timer clears the repaint mark left by the drawing; otherwise the check after the switch
    // would pass without the switch having set it.
    g_->HandleTimer();
    EXPECT_FALSE(g_->IsDirty());
    ASSERT_EQ(g_->SetDisplayPage(1), 0);
    EXPECT_TRUE(g_->IsDirty());
    EXPECT_EQ(CountInk(), 16);
    // Choosing the page to show left the page to draw on as it was.
    EXPECT_EQ(g_->GetActivePage(), 1);
    EXPECT_EQ(g_->SaveActivePage("page.bin"), 1);
    EXPECT_EQ(g_->LoadActivePage("page.bin"), 1);
}

TEST_F(Display, ResizeClearsPagesAndResetsThePalette) {
    // Entry 7 is changed first, so that finding 255 there after the resize proves the palette was
    // set up anew.
    g_->SetPalette(7, 1, 2, 3);
    g_->FillBox(0, 0, 4, 4);
    g_->SetActivePage(1);
    g_->HandleSize(40, 20);
    EXPECT_EQ(g_->GetWidth(), 40);
    EXPECT_EQ(g_->GetActivePage(), 0);
    EXPECT_EQ(g_->GetDisplayPage(), 0);
    CPageImage image;
    ASSERT_EQ(g_->GetDisplayImage(image), 0);
    EXPECT_EQ(image.width, 40);
    EXPECT_EQ(image.palette[7][0], 255);
    // Resized pages hold colour 0, which is the ink and not the paper, so a caller has to clear
    // them before drawing black on white.
    for (uint8_t p : image.pixels)
        ASSERT_EQ(p, 0);
    // The same size again changes nothing.
    g_->Clear();
    g_->FillBox(0, 0, 4, 4);
    g_->HandleSize(40, 20);
    // Sizes of zero or less are ignored; the box drawn before is still there.
    g_->HandleSize(0, -5);
    EXPECT_EQ(CountInk(), 16);
}

// Checks that the surface can be resized on one thread while another draws on it. Widths cycle
// through 16 to 65 and heights through 8 to 37, so the page keeps growing and shrinking under the
// drawing calls.
TEST_F(Display, ResizeWhileAnotherThreadDraws) {
    std::atomic<bool> done{false};
    std::thread drawer([&] {
        while (!done) {
            // Larger than any of the sizes used, so the fill reaches the edges of whatever page it
            // meets.
            g_->FillBox(0, 0, 1000, 1000);
            g_->TextOut(0, 0, "resize");
            g_->ScrollUp(3);
        }
    });
    for (int i = 0; i < 200; ++i)
        g_->HandleSize(16 + i % 50, 8 + i % 30);
    // The drawer uses the surface and this flag by reference and must have ended before either
    // goes away. The last resize has i = 199, hence a width of 16 + 49 = 65.
    done = true;
    drawer.join();
    EXPECT_EQ(g_->GetWidth(), 16 + 199 % 50);
}

// When the queue is full the newest key is lost and the older ones keep their order. TakeKey
// reports an empty queue as 0.
TEST_F(Display, KeyQueueHoldsAtMost255Keys) {
    for (int i = 1; i <= 256; ++i)
        g_->PushKey(i);
    for (int i = 1; i <= 255; ++i)
        ASSERT_EQ(g_->GetKey(), i);
    EXPECT_EQ(g_->TakeKey(), 0); // the 256th was dropped
}

TEST_F(Display, WindowKeysBecomeBiosCodes) {
    using namespace vireo::platform;
    // Arrows and function keys give the keyboard scan code in the high byte: Left is 0x4B * 256 =
    // 19200, and F3 is two above F1, 0x3D * 256 = 15616. The key after F9 gets no such code and
    // comes through as its own number, 0x79, like letters, digits, Return and Escape.
    const std::pair<int, int> cases[] = {
        {kVkLeft, 19200}, {kVkUp, 18432},     {kVkRight, 19712}, {kVkDown, 20480},
        {kVkF1, 15104},   {kVkF1 + 2, 15616}, {kVkF9, 17152},    {kVkF9 + 1, 0x79},
        {'A', 65},        {'7', 55},          {kVkReturn, 13},   {kVkEscape, 27},
    };
    for (auto [vk, code] : cases) {
        g_->HandleKey(vk);
        EXPECT_EQ(g_->TakeKey(), code) << vk;
    }
    g_->HandleKey(0);
    EXPECT_EQ(g_->TakeKey(), 0);
}

TEST_F(Display, KeyClickSoundsWithEachKeyTaken) {
    vireo::platform::RecordingToneGenerator buzzer;
    vireo::platform::SetBuzzer(&buzzer);
    g_->PushKey(65);
    g_->PushKey(66);
    g_->GetKey();
    g_->SetFlags(CGraphics::kFlagKeyClick);
    g_->GetKey();
    // The buzzer is a local object, so it has to be unhooked before the test returns. Two keys
    // were taken but only the second after the flag was set, hence one note.
    vireo::platform::SetBuzzer(nullptr);
    EXPECT_EQ(buzzer.Take(),
              (std::vector<vireo::platform::RecordingToneGenerator::Note>{{523, 10}}));
}

// The sixteenth click is dropped, not the oldest. An event holds a flag for button 1, a flag for
// button 2, a third value that is 0 here, then x and y: click 3 reads back as {0, 1, 0, 3, 103}.
TEST_F(Display, ClicksKeepTheFirstFifteenEvents) {
    EXPECT_FALSE(g_->HasEvent());
    for (int i = 0; i < 16; ++i)
        g_->HandleButton(i == 3 ? 2 : 1, i, 100 + i);
    int event[5];
    for (int i = 0; i < 15; ++i) {
        ASSERT_TRUE(g_->HasEvent());
        ASSERT_EQ(g_->GetEvent(event), 0);
        EXPECT_EQ(event[0], i == 3 ? 0 : 1);
        EXPECT_EQ(event[1], i == 3 ? 1 : 0);
        EXPECT_EQ(event[2], 0);
        EXPECT_EQ(event[3], i);
        EXPECT_EQ(event[4], 100 + i);
    }
    EXPECT_FALSE(g_->HasEvent());
}

// Rows are packed separately, the leftmost pixel in the top bit, and filled up with zero bits, so
// 10 pixels take 2 bytes. The first eight pixels give 1010 1001, which is 0xA9, and the remaining
// two give 0x80.
TEST(PageImage, MonoViewMarksDarkPixels) {
    CPageImage image;
    image.width = 10;
    image.height = 2;
    image.pixels = {0, 7, 0, 7, 1, 2, 3, 4, 0, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 0};
    const uint8_t colours[8][3] = {{0, 0, 0},   {0, 0, 255},   {0, 255, 0},   {0, 255, 255},
                                   {255, 0, 0}, {255, 0, 255}, {255, 255, 0}, {255, 255, 255}};
    memcpy(image.palette, colours, sizeof colours);
    // Blue and red are dark, green and cyan light.
    EXPECT_EQ(image.ToMono(), (std::vector<uint8_t>{0xA9, 0x80, 0x00, 0x40}));
}

} // namespace

namespace {

// A 1-bit BMP file: rows given top row first, each as the bytes of its pixels.
std::vector<uint8_t> MakeBmp(int32_t w, int32_t h, const std::vector<std::vector<uint8_t>>& rows,
                             uint32_t palette0 = 0, uint16_t bpp = 1, uint32_t compression = 0) {
    // BMP rows are padded to a multiple of 4 bytes: 20 pixels take 4 bytes and 40 pixels take 8.
    const uint32_t rowBytes = static_cast<uint32_t>((w / 32) * 4 + (w % 32 != 0 ? 4 : 0));
    // The 62 bytes are a file header of 14, an info header of 40 and two palette entries of 4; the
    // pixels follow directly.
    std::vector<uint8_t> out(62, 0);
    // BMP numbers are stored low byte first. Negative widths and heights pass through the cast as
    // two's complement.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(10, 62);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    put32(22, static_cast<uint32_t>(h));
    out[26] = 1;
    out[28] = static_cast<uint8_t>(bpp);
    put32(30, compression);
    put32(46, 2);
    put32(54, palette0);
    put32(58, 0xFFFFFF);
    // The file stores the bottom row first, hence the walk from the back. A row must not have more
    // bytes than rowBytes, as the copy doesn't check.
    for (auto row = rows.rbegin(); row != rows.rend(); ++row) {
        std::vector<uint8_t> bytes(rowBytes, 0);
        std::copy(row->begin(), row->end(), bytes.begin());
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    // The file size is known only now that the rows are appended.
    put32(2, static_cast<uint32_t>(out.size()));
    return out;
}

// The name of the running test keeps the files of different tests apart. It must be called inside
// a test, since outside there is no current test to ask.
std::string TempPath(const char* name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string(P_tmpdir) + "/vireo-" + info->name() + "-" + name;
}

// A failed ASSERT leaves only this helper; the calling test carries on and fails at the load.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

} // namespace

TEST_F(Display, BmpAtTwoTimesCoversItsBox) {
    Open(64, 32);
    // Twenty set bits, 8 + 8 + 4, with the low half of the last byte unused. Doubled and placed at
    // 3,4 the picture covers columns 3 to 42 and rows 4 to 23.
    const std::vector<std::vector<uint8_t>> full(10, std::vector<uint8_t>{0xFF, 0xFF, 0xF0});
    const std::string path = TempPath("full.bmp");
    WriteFile(path, MakeBmp(20, 10, full));
    ASSERT_EQ(g_->LoadBmp(3, 4, path.c_str(), 2, 2), 0);
    const Art page = Page();
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(page[y][x], (x >= 3 && x <= 42 && y >= 4 && y <= 23) ? '#' : '.')
                << x << "," << y;
    remove(path.c_str());
    EXPECT_EQ(g_->LoadBmp(0, 0, path.c_str(), 1, 1), 1); // gone
}

TEST_F(Display, BmpRowsAreBottomUpAndALightFirstColourReverses) {
    // Only the top three bits of each byte are pixels. The top row has its left pixel set and the
    // bottom row its middle one, so a picture drawn upside down wouldn't match.
    const std::vector<std::vector<uint8_t>> rows = {{0x80}, {0x00}, {0x40}};
    for (uint32_t palette0 : {0u, 0xFFFFFFu}) {
        g_->Clear();
        const std::vector<uint8_t> bmp = MakeBmp(3, 3, rows, palette0);
        ASSERT_EQ(g_->LoadBmpData(1, 1, bmp.data(), bmp.size(), 1, 1), 0);
        const Art plain = {".....", ".#...", ".....", "..#..", "....."};
        const Art reversed = {".....", "..##.", ".###.", ".#.#.", "....."};
        EXPECT_EQ(Corner(5, 5), palette0 == 0 ? plain : reversed);
        EXPECT_EQ(g_->GetInk(), 0); // the reversal ends with the drawing
    }
}

TEST_F(Display, MalformedBmpIsRefused) {
    const std::vector<std::vector<uint8_t>> rows(4, std::vector<uint8_t>{0xFF});
    const std::vector<uint8_t> good = MakeBmp(8, 4, rows);
    // Copies the good file and overwrites the four bytes at one offset: 10 is the start of the
    // pixels, 18 the width, 22 the height.
    auto with = [&](size_t at, uint32_t v) {
        std::vector<uint8_t> b = good;
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
        return b;
    };
    // Cutting a single byte removes mere padding, yet the file is refused: rows have to be
    // complete with their padding. The offset 0xFFFFFFF0 plus 16 bytes of rows would wrap to 0 in
    // 32 bits. At x 25 the 8 pixels would end at column 33 of 32.
    const struct {
        const char* what;
        std::vector<uint8_t> bytes;
        int x;
    } cases[] = {
        {"24 bits", MakeBmp(8, 4, rows, 0, 24), 0},
        {"compressed", MakeBmp(8, 4, rows, 0, 1, 1), 0},
        {"width 0", with(18, 0), 0},
        {"negative width", with(18, 0xFFFFFFF8), 0},
        {"top-down", with(22, static_cast<uint32_t>(-4)), 0},
        {"short header", std::vector<uint8_t>(good.begin(), good.begin() + 57), 0},
        {"data past the end", std::vector<uint8_t>(good.begin(), good.end() - 1), 0},
        {"offset past the end", with(10, 0xFFFFFFF0), 0},
        {"wider than the surface", good, 25},
        {"empty", {}, 0},
    };
    for (const auto& c : cases) {
        g_->Clear();
        EXPECT_EQ(g_->LoadBmpData(c.x, 0, c.bytes.data(), c.bytes.size(), 1, 1), 1) << c.what;
        EXPECT_EQ(CountInk(), 0) << c.what;
    }
    EXPECT_EQ(g_->LoadBmpData(0, 0, good.data(), good.size(), 0, 1), 1);
    // At 24,12 the 8 x 4 picture ends exactly at the right and bottom edges, which is still
    // accepted.
    EXPECT_EQ(g_->LoadBmpData(24, 12, good.data(), good.size(), 1, 1), 0);
    EXPECT_EQ(CountInk(), 32);
}

// The window's scale: chosen from the screen (half of it at most each way), and the placement
// of a page in a window of any size (largest whole scale that fits, centred).
TEST(WindowScale, FromTheScreenAndIntoTheWindow) {
    // The smaller direction decides. For 1920 x 1080, half the screen holds the page 960 / 320 = 3
    // times across but 540 / 240 = 2 whole times down, so the scale is 2. It never falls below 1
    // in these cases, even when the page is as large as the screen.
    const struct {
        int screenW, screenH, scale;
    } screens[] = {{800, 600, 1}, {640, 480, 1}, {320, 240, 1}, {1920, 1080, 2},
                   {2560, 1440, 3}, {3840, 2160, 4}, {100000, 100000, CGWindows::kMaxScale}};
    for (const auto& s : screens)
        EXPECT_EQ(CGWindows::ScaleForScreen(320, 240, s.screenW, s.screenH), s.scale)
            << s.screenW << "x" << s.screenH;
    // The position is half the space left over: 700 - 640 gives 30 and 500 - 480 gives 10. In a
    // window smaller than the page the scale stays 1 and the position turns negative, -60 for a
    // width of 200, so both sides are cut equally.
    const struct {
        int clientW, clientH, x, y, scale;
    } windows[] = {{320, 240, 0, 0, 1}, {640, 480, 0, 0, 2}, {700, 500, 30, 10, 2},
                   {1000, 480, 180, 0, 2}, {639, 479, 159, 119, 1}, {200, 100, -60, -70, 1}};
    for (const auto& w : windows) {
        const CGWindows::Placement p = CGWindows::Letterbox(320, 240, w.clientW, w.clientH);
        EXPECT_EQ(p.scale, w.scale) << w.clientW << "x" << w.clientH;
        EXPECT_EQ(p.x, w.x) << w.clientW << "x" << w.clientH;
        EXPECT_EQ(p.y, w.y) << w.clientW << "x" << w.clientH;
    }
}
