/*
 * Compares what the script's display commands draw with what the graphics class draws when it is
 * called directly. Line() runs a command on display_, Drawn() returns the resulting pixels and
 * Expected() those of a drawing function, while At() reads one pixel and Ink() counts the inked
 * ones; ink is 0 and paper 7 until they are reversed. Further tests cover fonts, monochrome
 * bitmaps, pages and the calendar. Pixels, font and page choice last from one command to the next,
 * so a test clears or restores the display where one check must not disturb another.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "scrcmdfixture.h"
#include "core/vars.h"

namespace {

using scrcmdtest::CommandTest;
namespace fs = std::filesystem;

// A 1-bit BMP of w x h pixels whose set bits are ink where ink(x, y) says.
std::vector<uint8_t> Bmp(int w, int h, bool (*ink)(int, int)) {
    // Rows are padded to whole 32-bit words: 16 pixels give (16 + 31) / 32 * 4 = 4 bytes, 33
    // pixels give 8.
    const int rowBytes = (w + 31) / 32 * 4;
    // 14 bytes of file header, 40 of info header and two palette entries of 4 bytes each.
    const int offset = 62;
    std::vector<uint8_t> b(static_cast<size_t>(offset + rowBytes * h), 0);
    // BMP fields are little-endian, so the low byte is stored first whatever the byte order of the
    // machine.
    const auto le32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    b[0] = 'B';
    b[1] = 'M';
    // The size of the whole file: 16 x 8 pixels give 62 + 4 * 8 = 94.
    le32(2, static_cast<uint32_t>(b.size()));
    le32(10, offset);
    le32(14, 40);
    le32(18, static_cast<uint32_t>(w));
    // A positive height means that the rows are stored from the bottom up, which the pixel loop
    // below follows.
    le32(22, static_cast<uint32_t>(h));
    // One plane and one bit per pixel. Both fields are 16 bits wide; their upper bytes keep the 0
    // the vector was filled with.
    b[26] = 1;
    b[28] = 1;
    le32(54, 0);        // colour 0 black
    le32(58, 0xFFFFFF); // colour 1 white
    // The leftmost pixel is the highest bit of its byte. With w = 16 and h = 8, pixel (3, 0) lies
    // in stored row 7, at byte 62 + 7 * 4 + 0 = 90, as bit 0x80 >> 3 = 0x10.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (ink(x, y)) b[offset + (h - 1 - y) * rowBytes + x / 8] |= 0x80 >> (x % 8);
    return b;
}

TEST_F(CommandTest, DrawingCommandsDrawWhatTheirPrimitivesDraw) {
    const std::string longText(50, 'x');
    // Column -1 centres: (40 - 5) / 2 = 17 for "hello", and column 38 moves left to 40 - 5 = 35.
    // GPRINT does the same in pixels: "ab" is 16 wide on 320, so -1 gives 152 and 315 becomes 304,
    // while -10 counts from the right edge, 320 - 16 - 10 = 294.
    const struct {
        std::string line;
        std::function<void(CGraphics&)> draw;
    } cases[] = {
        // 40 columns of 8 pixels: centred, moved left to fit, cut to the row.
        {"PRINT 2 -1 hello", [](CGraphics& g) { g.PrintAt(2, 17, "hello"); }},
        {"PRINT 0 38 hello", [](CGraphics& g) { g.PrintAt(0, 35, "hello"); }},
        {"PRINT 1 0 " + longText,
         [&](CGraphics& g) { g.PrintAt(1, 0, longText.substr(0, 40).c_str()); }},
        {"PRINT 3 2 two words", [](CGraphics& g) { g.PrintAt(3, 2, "two words"); }},
        {"PRINT", [](CGraphics&) {}},
        {"GPRINT -1 0 ab", [](CGraphics& g) { g.TextOut(152, 0, "ab"); }},
        {"GPRINT -10 0 ab", [](CGraphics& g) { g.TextOut(294, 0, "ab"); }},
        {"GPRINT 315 5 ab", [](CGraphics& g) { g.TextOut(304, 5, "ab"); }},
        {"GPRINT 7 -14 ab", [](CGraphics& g) { g.TextOut(7, 226, "ab"); }},
        {"LINE 3 4 100 60", [](CGraphics& g) { g.Line(3, 4, 100, 60); }},
        {"HLINE 5 6 30", [](CGraphics& g) { g.HLine(5, 6, 30); }},
        {"VLINE 5 6 -30", [](CGraphics& g) { g.VLine(5, 6, -30); }},
        {"RBOX 10 20 30 40", [](CGraphics& g) { g.Rectangle(10, 20, 30, 40); }},
        {"FRBOX 10 20 30 40", [](CGraphics& g) { g.FillBox(10, 20, 30, 40); }},
        {"ELLIPSE 50 50 60 30", [](CGraphics& g) { g.Ellipse(50, 50, 60, 30); }},
        {"FELLIPSE 50 50 60 30", [](CGraphics& g) { g.FillEllipse(50, 50, 60, 30); }},
        {"CIRCLE 100 100 41", [](CGraphics& g) { g.Circle(100, 100, 41); }},
        {"FCIRCLE 100 100 41", [](CGraphics& g) { g.FillCircle(100, 100, 41); }},
        // Anything a script may write is clipped to the surface.
        {"LINE -2147483648 0 2147483647 239",
         [](CGraphics& g) { g.Line(INT_MIN, 0, INT_MAX, 239); }},
        {"FRBOX -100 -100 99999999 99999999",
         [](CGraphics& g) { g.FillBox(-100, -100, 99999999, 99999999); }},
        {"FELLIPSE -2147483648 -2147483648 2147483647 2147483647",
         [](CGraphics& g) { g.FillEllipse(INT_MIN, INT_MIN, INT_MAX, INT_MAX); }},
        {"RBOX 300 230 -2147483648 -2147483648",
         [](CGraphics& g) { g.Rectangle(300, 230, INT_MIN, INT_MIN); }},
        {"PRINT 2147483647 -2147483648 far", [](CGraphics&) {}},
        {"GPRINT -2147483648 2147483647 far", [](CGraphics&) {}},
        {"REVERSE", [](CGraphics& g) { g.Reverse(); }},
    };
    for (const auto& c : cases) {
        display_->Clear();
        ASSERT_EQ(Line(c.line), 0) << c.line;
        EXPECT_EQ(Drawn(), Expected(c.draw)) << c.line;
        // Without this reset the last row, REVERSE, would leave ink and paper exchanged, and the
        // two checks after the loop would come out the wrong way round.
        display_->RestoreState(CTextState{});
    }
    // REVERSE exchanged ink and paper: a box is drawn in the paper colour.
    ASSERT_EQ(Line("REVERSE"), 0);
    EXPECT_EQ(display_->GetInk(), 7);
    EXPECT_EQ(Line("REVERSE"), 0);
    EXPECT_EQ(display_->GetInk(), 0);
}

TEST_F(CommandTest, ShapesNeedTheirArguments) {
    // Each line gives too few arguments; GCALENDAR, for one, takes six and gets five. The commands
    // must notice before they draw, so the display stays empty.
    const char* lines[] = {"LINE 1 2 3",     "HLINE 1 2",           "VLINE 1",    "RBOX 1 2 3",
                           "FRBOX",          "ELLIPSE 1",           "FELLIPSE",   "CIRCLE 1 2",
                           "FCIRCLE 1",      "GCALENDAR 1 2 3 4 5", "ACTIVEPAGE", "DISPLAYPAGE",
                           "SAVEACTIVEPAGE", "LOADACTIVEPAGE",      "CG",         "FONT"};
    for (const char* line : lines) {
        EXPECT_EQ(Line(line), 1) << line;
        EXPECT_TRUE(LoggedNow("require")) << line;
    }
    EXPECT_EQ(Ink(), 0);
}

TEST_F(CommandTest, ClsClearsAndHomesTheCursor) {
    // Pixels and cursor are both disturbed first, otherwise a CLS that did nothing would pass.
    display_->FillBox(0, 0, 50, 50);
    display_->SetCursor(3, 4);
    ASSERT_EQ(Line("CLS"), 0);
    EXPECT_EQ(Ink(), 0);
    EXPECT_EQ(display_->GetCursorRow(), 0);
    EXPECT_EQ(display_->GetCursorColumn(), 0);
}

TEST_F(CommandTest, FontSelectsByNumberOrLoadsAFileOnFirstUse) {
    // FONTX and FONTY hold the cell size after scaling: font 1 at 2 x 2 gives 16 x 16, so its
    // plain cell is 8 x 8.
    ASSERT_EQ(Line("FONT 1 2 2"), 0);
    EXPECT_EQ(Var("FONTX"), "16");
    EXPECT_EQ(Var("FONTY"), "16");
    ASSERT_EQ(Line("FONT 0"), 0);
    EXPECT_EQ(Var("FONTX"), "8");
    EXPECT_EQ(Var("FONTY"), "14");

    // A 6 x 10 font with one glyph.
    scripttest::WriteText(
        "fontA.bdf", "STARTFONT 2.1\nFONT -a-\nSIZE 10 75 75\nFONTBOUNDINGBOX 6 10 0 0\nCHARS 1\n"
                     "STARTCHAR A\nENCODING 65\nDWIDTH 6 0\nBBX 6 10 0 0\nBITMAP\n"
                     "FC\nFC\nFC\nFC\nFC\nFC\nFC\nFC\nFC\nFC\nENDCHAR\nENDFONT\n");
    // Counted before the load, so that a first use shows as one font more and a second use as no
    // change.
    const int fonts = display_->GetFontCount();
    ASSERT_EQ(Line("FONT fontA.bdf"), 0);
    EXPECT_EQ(Var("FONTX"), "6");
    EXPECT_EQ(Var("FONTY"), "10");
    EXPECT_EQ(display_->GetFontCount(), fonts + 1);
    ASSERT_EQ(Line("FONT 0"), 0);
    // The leading ./ must not make this a different file. The horizontal scale of 2 turns the
    // width of 6 into 12.
    ASSERT_EQ(Line("FONT ./fontA.bdf 2 1"), 0); // the same file: found by its name, not loaded
    EXPECT_EQ(display_->GetFontCount(), fonts + 1);
    EXPECT_EQ(Var("FONTX"), "12");
    ASSERT_EQ(Line("GPRINT 0 0 \xff"), 0); // one glyph: the last of the table
    // Each bitmap row FC sets six bits, so the glyph is a solid 6 x 10 block; at double width it
    // covers 120 pixels.
    EXPECT_EQ(Ink(), 12 * 10);

    const struct {
        const char* line;
        const char* message;
    } refused[] = {
        {"FONT 99", "Font 99 not selected"},
        {"FONT 1 0 1", "Scale 0 x 1 refused"},
        {"FONT 1 1 65", "Scale 1 x 65 refused"},
        {"FONT missing.bdf", "Font missing.bdf not selected"},
        {"FONT /etc/fonts/x.bdf", "File name /etc/fonts/x.bdf refused"},
        {"FONT ../fontA.bdf", "File name ../fontA.bdf refused"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(Line(c.line), 1) << c.line;
        EXPECT_TRUE(LoggedNow(c.message)) << c.line;
    }
    EXPECT_EQ(Var("FONTX"), "12"); // the selection stayed
}

TEST_F(CommandTest, BmpDrawsAMonochromeFileInverted) {
    const auto bytes = Bmp(16, 8, [](int x, int y) { return x < 4 && y < 2; });
    {
        // Binary mode keeps the bytes from being translated on platforms that do so, and the
        // enclosing block closes the stream before the command reads the file.
        std::ofstream out("img.bmp", std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(Line("BMP 10 20 img.bmp"), 0);
    // Bit 0 is black in this palette: every pixel but the 4 x 2 corner is ink.
    EXPECT_EQ(Ink(), 16 * 8 - 4 * 2);
    // The image starts at (10, 20). Its corner is four pixels wide, so x = 10 is still paper and x
    // = 14 is the first inked pixel of that row.
    EXPECT_EQ(At(10, 20), 7);
    EXPECT_EQ(At(14, 20), 0);
    EXPECT_EQ(display_->GetInk(), 0); // reversed back

    display_->Clear();
    // Scaled 2 x 3, each pixel covers 6, so the 120 inked ones become 720.
    ASSERT_EQ(Line("BMP 0 0 img.bmp 2 3"), 0);
    EXPECT_EQ(Ink(), (16 * 8 - 4 * 2) * 6);

    // The last row fails on width: 310 + 16 = 326 goes past the 320 pixels of the display.
    const struct {
        const char* line;
        const char* message; // null: fails without a message
    } refused[] = {
        {"BMP 10 20", nullptr},
        {"BMP", nullptr},
        {"BMP 0 0 nothere.bmp", "nothere.bmp"},
        {"BMP 0 0 img.bmp 0", "Scale 0 x 1 refused"},
        {"BMP 0 0 /img.bmp", "File name /img.bmp refused"},
        {"BMP 0 0 sub/../../img.bmp", "refused"},
        {"BMP 310 0 img.bmp", "refused"}, // wider than what is left of the display
    };
    // Empties the log, since the first rows expect no message at all and older entries would spoil
    // that.
    log_.Messages();
    for (const auto& c : refused) {
        display_->Clear();
        EXPECT_EQ(Line(c.line), 1) << c.line;
        const auto messages = log_.Messages();
        if (c.message == nullptr) {
            EXPECT_TRUE(messages.empty()) << c.line;
        } else {
            EXPECT_TRUE(Logged(messages, c.message)) << c.line;
        }
        EXPECT_EQ(Ink(), 0) << c.line;
    }
}

TEST_F(CommandTest, PagesAreChosenAndRefusalsDoNotFail) {
    // From here on drawing goes to page 1 while page 0 stays in view, so the box becomes visible
    // only after DISPLAYPAGE.
    ASSERT_EQ(Line("ACTIVEPAGE 1"), 0);
    ASSERT_EQ(Line("CLS"), 0);
    ASSERT_EQ(Line("FRBOX 0 0 10 10"), 0);
    EXPECT_EQ(Ink(), 0); // page 0 is shown
    ASSERT_EQ(Line("DISPLAYPAGE 1"), 0);
    EXPECT_EQ(Ink(), 100);
    // A page number out of range is ignored: the command reports success, and the two getters show
    // that page 1 is still both active and displayed.
    EXPECT_EQ(Line("ACTIVEPAGE 7"), 0);
    EXPECT_EQ(Line("DISPLAYPAGE -1"), 0);
    EXPECT_EQ(display_->GetActivePage(), 1);
    EXPECT_EQ(display_->GetDisplayPage(), 1);
    // The desktop display keeps no page files: the commands do nothing and succeed.
    EXPECT_EQ(Line("SAVEACTIVEPAGE page.bin"), 0);
    EXPECT_EQ(Line("LOADACTIVEPAGE page.bin"), 0);
    // The name is checked even though this display saves nothing, so a refused name still fails.
    EXPECT_EQ(Line("SAVEACTIVEPAGE ../page.bin"), 1);
    EXPECT_FALSE(fs::exists(dir_.Path().parent_path() / "page.bin"));
}

TEST_F(CommandTest, CalendarDrawsTheMonthWithTodayReversed) {
    // 15 January 2026 at noon UTC (13:00 local); the 1st is a Thursday.
    host_.now = 1768478400;
    ASSERT_EQ(Line("GCALENDAR 0 0 20 16 0 1"), 0);
    // Rows: (31 + 4 + 5) / 7 + 2 = 7; the grid is 148 x 120.
    EXPECT_EQ(At(0, 0), 0);
    // Seven columns of 20 pixels with a line before each and one at the end make 7 * 21 + 1 = 148;
    // seven rows of 16 make 7 * 17 + 1 = 120. The last lines are thus at 147 and 119, and 148 and
    // 120 are already outside.
    EXPECT_EQ(At(147, 0), 0);
    EXPECT_EQ(At(148, 0), 7);
    EXPECT_EQ(At(0, 119), 0);
    EXPECT_EQ(At(100, 119), 0);
    EXPECT_EQ(At(100, 120), 7);
    EXPECT_EQ(At(147, 60), 0);
    EXPECT_EQ(At(21, 8), 7); // no inner column line in the month's row
    EXPECT_EQ(At(21, 30), 0);
    EXPECT_EQ(At(42, 17), 0); // row boundary
    // Today (cell 17: week 2, Thursday) is drawn in reverse at 1 pixel inside its cell.
    const auto expected = Expected([](CGraphics& g) {
        // Column 3 and row 4 (two heading rows, then week 2) begin behind their lines at 3 * 21 +
        // 1 = 64 and 4 * 17 + 1 = 69; one pixel further in is (65, 70). The second Reverse
        // restores the ink.
        g.Reverse();
        g.TextOut(65, 70, "15");
        g.Reverse();
    });
    const auto drawn = Drawn();
    // Only the 16 x 14 box of the two digits is compared, because the expected picture holds no
    // calendar around it.
    int same = 0;
    for (int y = 70; y < 84; ++y)
        for (int x = 65; x < 81; ++x)
            same += drawn[static_cast<size_t>(y * kWidth + x)] ==
                    expected[static_cast<size_t>(y * kWidth + x)];
    EXPECT_EQ(same, 16 * 14);

    // Without the grid nothing is drawn on the lines; a refused cell draws nothing.
    display_->Clear();
    ASSERT_EQ(Line("GCALENDAR 0 0 20 16 0 0"), 0);
    EXPECT_EQ(At(0, 0), 7);
    EXPECT_EQ(At(147, 60), 7);
    display_->Clear();
    // A cell size of 0 or 99999 fails before the first pixel is drawn, even with the grid asked
    // for.
    EXPECT_EQ(Line("GCALENDAR 0 0 0 16 0 1"), 1);
    EXPECT_EQ(Line("GCALENDAR 0 0 20 99999 0 1"), 1);
    EXPECT_EQ(Ink(), 0);
    // Far off the surface and with any shift: clipped, never a fault.
    EXPECT_EQ(Line("GCALENDAR -2147483648 2147483647 4096 4096 -2147483648 1"), 0);
    EXPECT_EQ(Line("GCALENDAR 2147483647 -2147483648 1 1 2147483647 1"), 0);
}

TEST_F(CommandTest, CustomCharactersAreNotForGraphicsDisplays) {
    // Succeeds with a log entry instead of failing, so a script that defines characters goes on
    // running here.
    EXPECT_EQ(Line("CG 1 0011223344556677"), 0);
    EXPECT_TRUE(LoggedNow("CG on graphics display"));
    EXPECT_EQ(Ink(), 0);
}

TEST_F(CommandTest, DisplayCommandsFailWithoutADisplay) {
    // The commands reach the display through this global pointer; with null they must fail before
    // using it.
    gr = nullptr;
    for (const char* line :
         {"PRINT 0 0 x", "CLS", "LINE 0 0 1 1", "FONT 1", "GCALENDAR 0 0 1 1 0 1"}) {
        EXPECT_EQ(Line(line), 1) << line;
        EXPECT_TRUE(LoggedNow("No display")) << line;
    }
}

} // namespace
