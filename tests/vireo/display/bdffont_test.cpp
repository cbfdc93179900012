/*
 * Feeds BDF texts and binary BBF fonts to the font loader and checks the glyph table, the counters
 * and the log lines that result. The helpers build fonts in memory, so a test can get a single
 * header value or glyph row wrong and see the load return 1 with a message. Two tests read real
 * font files from the source tree, and the last one registers a font file with a CGWindows device,
 * selects it and draws with it.
 */
#include "vireo/display/bdffont.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "logcapture.h"
#include "vireo/display/graphw.h"
#include "vireo/display/vgafont.h"

namespace {

class BdfFont : public ::testing::Test {
protected:
    int Load(const std::string& text) {
        return font_.LoadData("test.bdf", reinterpret_cast<const uint8_t*>(text.data()),
                              text.size());
    }
    int LoadBytes(const std::vector<uint8_t>& bytes) {
        return font_.LoadData("test.bbf", bytes.data(), bytes.size());
    }
    // Captured messages are moved into seen_ and stay there, so one test can look for several
    // texts in any order. A false result therefore speaks for everything logged since seen_ was
    // last cleared.
    bool Logged(const std::string& text) {
        for (std::string& m : log_.Messages())
            seen_.push_back(std::move(m));
        for (const std::string& m : seen_)
            if (m.find(text) != std::string::npos) return true;
        return false;
    }

    LogCapture log_;
    std::vector<std::string> seen_;
    CBdfFont font_;
};

// A BDF text with the given header values and glyphs.
std::string Bdf(const char* box, int chars, const std::string& glyphs) {
    // The CHARS value is passed apart from the glyph text, so the two can be made to disagree.
    return std::string("STARTFONT 2.1\nFONT -test-\nSIZE 8 75 75\nFONTBOUNDINGBOX ") + box +
           "\nSTARTPROPERTIES 1\nFONT_ASCENT 8\nENDPROPERTIES\nCHARS " + std::to_string(chars) +
           "\n" + glyphs + "ENDFONT\n";
}

// bbx holds width, height, x offset and y offset, and each row is a string of hexadecimal digits
// with the leftmost pixel in the highest bit. The encoding is 65 for every glyph, yet the tests
// find them at other codes: the loader places glyphs by their order in the file.
std::string Glyph(const char* bbx, const std::vector<const char*>& rows) {
    std::string g = "STARTCHAR g\nENCODING 65\nSWIDTH 500 0\nDWIDTH 8 0\nBBX ";
    g += bbx;
    g += "\nBITMAP\n";
    for (const char* r : rows)
        g += std::string(r) + "\n";
    return g + "ENDCHAR\n";
}

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

TEST_F(BdfFont, FewerGlyphsFillTheEndOfTheTable) {
    const std::string one = Glyph("8 2 0 0", {"81", "7E"});
    ASSERT_EQ(Load(Bdf("8 2 0 0", 95, Repeat(one, 95))), 0);
    EXPECT_EQ(font_.GetWidth(), 8);
    EXPECT_EQ(font_.GetHeight(), 2);
    // 95 glyphs take the last places of a 256-glyph table, 256 - 95 = 161 up to 255, so 160 is
    // still blank. At one byte a row and two rows a glyph the table is 512 bytes.
    EXPECT_EQ(font_.GetGlyph(160)[0], 0);
    EXPECT_EQ(font_.GetGlyph(161)[0], 0x81);
    EXPECT_EQ(font_.GetGlyph(255)[1], 0x7E);
    EXPECT_TRUE(Logged("Numero Caratteri 95"));
    EXPECT_TRUE(Logged("Font 8 x 2 Bitmap 512"));
}

TEST_F(BdfFont, AGlyphShortIsAnError) {
    const std::string one = Glyph("8 2 0 0", {"81", "7E"});
    EXPECT_EQ(Load(Bdf("8 2 0 0", 10, Repeat(one, 9))), 1);
    EXPECT_TRUE(Logged("Font test.bdf 9 caratteri invece di 10"));
    // A failed load leaves no table at all, not one with nine glyphs in it.
    EXPECT_EQ(font_.GetGlyph(0), nullptr);
}

TEST_F(BdfFont, WideGlyphsLoseTheirRightColumns) {
    // FFC0 is ten set pixels in a cell eight wide: two are lost in each of the 16 rows, which
    // gives the 32 counted below.
    std::vector<const char*> rows(16, "FFC0");
    ASSERT_EQ(Load(Bdf("8 16 0 0", 1, Glyph("10 16 0 0", rows))), 0);
    EXPECT_EQ(font_.GetGlyph(255)[0], 0xFF);
    EXPECT_EQ(font_.GetWidePixels(), 32);
    EXPECT_TRUE(Logged("Font test.bdf BitCut 0, CarCut 0, CarBig 32"));
}

TEST_F(BdfFont, NegativeOffsetIsClampedAndCounted) {
    ASSERT_EQ(Load(Bdf("8 1 0 0", 1, Glyph("4 1 -1 0", {"F0"}))), 0);
    EXPECT_EQ(font_.GetGlyph(255)[0], 0xF0); // drawn from column 0, one right of its offset
    EXPECT_EQ(font_.GetNegativeGlyphs(), 1);
    // The count goes up by one although the four pixels of F0 are all still drawn.
    EXPECT_EQ(font_.GetCutPixels(), 1);
    EXPECT_TRUE(Logged("Font test.bdf BitCut 1, CarCut 1, CarBig 0"));
}

TEST_F(BdfFont, GlyphRowsFollowTheBoundingBox) {
    // Cell 8 x 4 with the baseline one row above the bottom; a 2-row glyph standing on it.
    ASSERT_EQ(Load(Bdf("8 4 0 -1", 1, Glyph("3 2 2 0", {"E0", "A0"}))), 0);
    // The box spans heights -1 to 2 and the glyph heights 0 and 1, so its rows land in cell rows 1
    // and 2, with a blank row above and below. The x offset of 2 shifts the bits right: E0 becomes
    // 38 and A0 becomes 28.
    const uint8_t* g = font_.GetGlyph(255);
    EXPECT_EQ(g[0], 0x00);
    EXPECT_EQ(g[1], 0x38);
    EXPECT_EQ(g[2], 0x28);
    EXPECT_EQ(g[3], 0x00);
}

TEST_F(BdfFont, MalformedFontsFailCleanly) {
    const std::string ok = Glyph("8 1 0 0", {"FF"});
    // For the two row cases the cell is two rows high and starts at the baseline, so it covers
    // heights 0 and 1. A one-row glyph at offset 2 lies above it, and a two-row glyph at offset -1
    // has its lower row beneath it.
    const struct {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"CHARS 0", Bdf("8 1 0 0", 0, ""), "CHARS outside 1-256"},
        {"CHARS 257", Bdf("8 1 0 0", 257, ok), "CHARS outside 1-256"},
        {"CHARS negative", Bdf("8 1 0 0", -3, ok), "CHARS outside 1-256"},
        {"more glyphs than CHARS", Bdf("8 1 0 0", 1, ok + ok), "more glyphs"},
        {"cell 0 wide", Bdf("0 8 0 0", 1, ok), "cell 0 x 8 refused"},
        {"cell 513 wide", Bdf("513 8 0 0", 1, ok), "cell 513 x 8 refused"},
        {"cell 65 high", Bdf("8 65 0 0", 1, ok), "cell 8 x 65 refused"},
        {"glyph before the box",
         "STARTFONT 2.1\nCHARS 1\n" + ok + "FONTBOUNDINGBOX 8 1 0 0\nENDFONT\n", "glyph before"},
        {"glyph before CHARS", "STARTFONT 2.1\nFONTBOUNDINGBOX 8 1 0 0\n" + ok + "ENDFONT\n",
         "glyph before"},
        {"no CHARS at all", "STARTFONT 2.1\nFONTBOUNDINGBOX 8 1 0 0\nENDFONT\n",
         "no FONTBOUNDINGBOX or CHARS"},
        {"lower-case digits", Bdf("8 1 0 0", 1, Glyph("8 1 0 0", {"ff"})), "malformed"},
        {"digit missing", Bdf("8 1 0 0", 1, Glyph("8 1 0 0", {"F"})), "malformed"},
        {"not hexadecimal", Bdf("8 1 0 0", 1, Glyph("8 1 0 0", {"GG"})), "malformed"},
        {"row above the cell", Bdf("8 2 0 0", 1, Glyph("8 1 0 2", {"FF"})), "malformed"},
        {"row below the cell", Bdf("8 2 0 0", 1, Glyph("8 2 0 -1", {"FF", "FF"})), "malformed"},
        {"column left of the cell", Bdf("8 1 -2 0", 1, ok), "malformed"},
        {"glyph taller than any cell", Bdf("8 1 0 0", 1, Glyph("8 100000 0 0", {"FF"})),
         "malformed"},
        {"negative glyph size", Bdf("8 1 0 0", 1, Glyph("-8 1 0 0", {"FF"})), "malformed"},
        {"end inside a glyph",
         "FONTBOUNDINGBOX 8 2 0 0\nCHARS 1\nSTARTCHAR a\nBBX 8 2 0 0\nBITMAP\nFF\n",
         "Unexpected EOF"},
        {"end before ENDCHAR", "FONTBOUNDINGBOX 8 2 0 0\nCHARS 1\nSTARTCHAR a\nBBX 8 1 0 0\n",
         "Unexpected EOF"},
        {"empty file", "", "no FONTBOUNDINGBOX or CHARS"},
    };
    for (const auto& c : cases) {
        // Without this, a message logged by an earlier case could satisfy the search for a later
        // one, since several cases share the same text.
        seen_.clear();
        EXPECT_EQ(Load(c.text), 1) << c.what;
        EXPECT_TRUE(Logged(c.message)) << c.what;
        EXPECT_EQ(font_.GetGlyph(0), nullptr) << c.what;
    }
}

// The header is eight bytes: two signature bytes, the version, then width and height with their
// low bytes first. Only the low bytes are filled in, so sizes must stay below 256. Table byte i
// holds i modulo 256, which lets a test tell from a value where it was read.
std::vector<uint8_t> Bbf(int version, int w, int h, size_t tableBytes) {
    std::vector<uint8_t> b = {0xF0,
                              0xBB,
                              static_cast<uint8_t>(version),
                              0,
                              static_cast<uint8_t>(w),
                              0,
                              static_cast<uint8_t>(h),
                              0};
    for (size_t i = 0; i < tableBytes; ++i)
        b.push_back(static_cast<uint8_t>(i));
    return b;
}

TEST_F(BdfFont, BinaryFonts) {
    // 256 glyphs of 16 one-byte rows make 4096 bytes, and the header brings that to 4104. Glyph 1
    // starts at table byte 16, so its first row must hold 16.
    const std::vector<uint8_t> full = Bbf(0, 8, 16, 256 * 16);
    ASSERT_EQ(full.size(), 4104u);
    ASSERT_EQ(LoadBytes(full), 0);
    EXPECT_EQ(font_.GetHeight(), 16);
    EXPECT_EQ(font_.GetGlyph(1)[0], 16);
    EXPECT_TRUE(Logged("BDFFont 8 x 16 Bitmap 4096"));

    // Truncated files say so, with the sizes; no error number (no call failed).
    EXPECT_EQ(LoadBytes(std::vector<uint8_t>(full.begin(), full.end() - 1)), 1);
    EXPECT_TRUE(Logged("Font test.bbf: truncated, 4095 bytes of glyphs, 4096 needed"));
    EXPECT_EQ(LoadBytes(Bbf(1, 8, 16, 256 * 16)), 1);
    EXPECT_TRUE(Logged("BBF test.bbf Versione 1 non supportata"));
    EXPECT_EQ(LoadBytes(Bbf(0, 0, 16, 0)), 1);
    EXPECT_EQ(LoadBytes(Bbf(0, 8, 200, 0)), 1);
    EXPECT_EQ(LoadBytes({0xF0, 0xBB, 0}), 1);
    EXPECT_TRUE(Logged("Font test.bbf: truncated, 3 bytes, the header needs 8"));
    // seen_ is not cleared in this test, so this covers every load above, not just the last.
    EXPECT_FALSE(Logged("Errno"));
}

// The Terminus file the built-in 8x14 font is generated from, as pcf2bdf wrote it: 254 glyphs
// (it lacks code points 7 and 14), blank lines between its sections.
TEST_F(BdfFont, RealFontLoadsAndMatchesTheBuiltInTable) {
    const std::string path = std::string(VELT_SOURCE_DIR) + "/vireo/fonts/ter-u14n_ibm437.bdf";
    ASSERT_EQ(font_.Load(path.c_str()), 0);
    // Eight pixels across is one byte a row, so a glyph takes 14 bytes and code c starts at c * 14
    // in the built-in table; for 'A' that is 65 * 14 = 910.
    EXPECT_EQ(font_.GetWidth(), 8);
    EXPECT_EQ(font_.GetHeight(), 14);
    // The file's glyphs fill 2..255 in file order, so from 15 on each sits at its own code.
    for (int c : {int{'A'}, int{'g'}, 0xC5, 0xDB, 255})
        EXPECT_EQ(memcmp(font_.GetGlyph(c), kVga8x14 + c * 14, 14), 0) << c;
}

// The public-domain 5x8 font (the 8x8 built-in font's source) has 1426 Unicode glyphs: more
// than a 256-glyph table can place, so it is refused.
TEST_F(BdfFont, RealUnicodeFontIsRefused) {
    const std::string path = std::string(VELT_SOURCE_DIR) + "/vireo/fonts/5x8.bdf";
    EXPECT_EQ(font_.Load(path.c_str()), 1);
    EXPECT_TRUE(Logged("CHARS outside 1-256"));
}

TEST(AddFont, RegistersUnderTheFileNameAndCanBeSelected) {
    LogCapture log;
    // The defaults are shared by all windows and are read when one is constructed, so they are set
    // before g and returned to 640 x 480 at the end.
    CGWindows::SetDefaultWidth(64);
    CGWindows::SetDefaultHeight(32);
    CGWindows g(true);
    const std::string dir = P_tmpdir;
    const std::string name = dir + "/vf.bbf";
    FILE* f = fopen(name.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // A row takes a whole byte even when the font is four pixels wide, so 256 glyphs of two rows
    // need 512 bytes.
    const std::vector<uint8_t> bytes = Bbf(0, 4, 2, 256 * 2);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    // The font is registered under its full path, so the temporary directory must be short enough
    // for the name to fit the font table.
    ASSERT_LT(name.size(), 31u);
    EXPECT_EQ(g.AddFont(name.c_str()), 3);
    bool logged = false;
    for (const std::string& m : log.Messages())
        logged |= m.find("AddFont " + name + " id 3") != std::string::npos;
    EXPECT_TRUE(logged);
    EXPECT_EQ(g.SelectFontByName(name.c_str(), 1, 1), 0);
    EXPECT_EQ(g.GetCharWidth(), 4);
    EXPECT_EQ(g.GetCharHeight(), 2);
    g.TextOut(0, 0, "\x01"); // glyph 1: rows 2 and 3 of the table's bytes
    CPageImage image;
    ASSERT_EQ(g.GetDisplayImage(image), 0);
    EXPECT_EQ(image.pixels[0], 7); // byte 2 = 0000 0010: the first four pixels are clear
    EXPECT_EQ(g.AddFont("/no/such/font.bdf"), -1);
    // The same valid file is renamed, so only the length of its name can make the second AddFont
    // fail.
    const std::string longName = dir + "/a-font-name-far-too-long-for-the-table.bbf";
    ASSERT_EQ(rename(name.c_str(), longName.c_str()), 0);
    EXPECT_EQ(g.AddFont(longName.c_str()), -1);
    EXPECT_EQ(g.GetFontCount(), 3);
    remove(longName.c_str());
    CGWindows::SetDefaultWidth(640);
    CGWindows::SetDefaultHeight(480);
}

} // namespace
