/*
 * Feeds short byte strings to a CVtScreen, mostly of 5 rows by 8 columns, and compares the cursor,
 * text, cells and attributes it ends up with. The table tests build a new screen for each row, so
 * a saved cursor or an attribute cannot leak into the next case. Sequences count rows and columns
 * from 1, while the accessors count from 0. The sink test checks the same writes as seen by a
 * drawing callback.
 */
#include "vireo/display/vtscreen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The expected position counts from 0: "\x1b[2;5H" must end at row 1, column 4.
struct MoveCase {
    const char* name;
    std::string bytes;
    int row;
    int column;
};

// A 5 x 8 screen, fed the bytes from a fresh state.
class VtScreenTest : public ::testing::Test {
protected:
    CVtScreen screen{5, 8};
    void Feed(const std::string& bytes) { screen.Feed(bytes.data(), bytes.size()); }
};

TEST_F(VtScreenTest, CursorMovesStayOnScreen) {
    // The eighth character wraps at once, so "abcdefgh" ends at 1, 0. On the last row ten
    // characters fill columns 0 to 7, return to column 0 of the same row and stop at column 2. The
    // "\x1b" "7" literals are split because a hex escape would take the digit as part of its
    // value.
    const std::vector<MoveCase> cases = {
        {"row and column", "\x1b[2;5H", 1, 4},
        {"home without parameters", "\x1b[3;3H\x1b[H", 0, 0},
        {"row only", "\x1b[4H", 3, 0},
        {"zero parameters", "\x1b[3;3H\x1b[0;0H", 0, 0},
        {"past the edges", "\x1b[99;99H", 4, 7},
        {"huge digit run", "\x1b[99999999999999999999;3H", 4, 2},
        {"up by default one", "\x1b[3;3H\x1b[A", 1, 2},
        {"down by n", "\x1b[1;1H\x1b[3B", 3, 0},
        {"right stops at edge", "\x1b[20C", 0, 7},
        {"left stops at edge", "abc\x1b[9D", 0, 0},
        {"up stops at edge", "\x1b[9A", 0, 0},
        {"backspace", "ab\b", 0, 1},
        {"backspace at column 0", "\b", 0, 0},
        {"carriage return", "abc\r", 0, 0},
        {"line feed keeps column", "ab\n", 1, 2},
        {"line feed on last row", "\x1b[5;1H\n\n", 4, 0},
        {"wrap to next row", "abcdefgh", 1, 0},
        {"wrap on last row", "\x1b[5;1Habcdefghij", 4, 2},
        {"save and restore (s/u)", "\x1b[2;3H\x1b[s\x1b[H\x1b[u", 1, 2},
        {"save and restore (7/8)",
         "\x1b[3;4H\x1b"
         "7\x1b[H\x1b"
         "8",
         2, 3},
        {"eleven parameters", "\x1b[1;2;3;4;5;6;7;8;9;10;11H", 0, 1},
        {"unknown final ignored", "\x1b[3;3Z", 0, 0},
        {"unknown escape ignored", "\x1bQa", 0, 1},
    };
    for (const MoveCase& c : cases) {
        CVtScreen s(5, 8);
        s.Feed(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(s.CursorRow(), c.row) << c.name;
        EXPECT_EQ(s.CursorColumn(), c.column) << c.name;
    }
}

TEST_F(VtScreenTest, TextPastLastRowOverwritesIt) {
    // Eight characters fill row 4, then ABCD lands on columns 0 to 3 of the same row. Row 3 stays
    // empty because nothing scrolls.
    Feed("\x1b[5;1H12345678ABCD");
    EXPECT_EQ(screen.RowText(4), "ABCD5678");
    EXPECT_EQ(screen.RowText(3), "");
}

TEST_F(VtScreenTest, EraseModes) {
    // Forty characters fill the screen exactly; as the last row does not scroll, all five rows are
    // intact before each sequence.
    const std::string full = "AAAAAAAA"
                             "BBBBBBBB"
                             "CCCCCCCC"
                             "DDDDDDDD"
                             "EEEEEEEE";
    // The cursor stands at row 1, column 2, and its cell is erased in both directions: mode 0
    // leaves "BB", mode 1 blanks three cells. Trailing blanks are absent from the text, and the
    // unknown mode 5 changes nothing.
    struct Case {
        const char* sequence;
        const char* text;
    } cases[] = {
        {"\x1b[2;3H\x1b[J", "AAAAAAAA\nBB\n\n\n\n"},
        {"\x1b[2;3H\x1b[0J", "AAAAAAAA\nBB\n\n\n\n"},
        {"\x1b[2;3H\x1b[1J", "\n   BBBBB\nCCCCCCCC\nDDDDDDDD\nEEEEEEEE\n"},
        {"\x1b[2;3H\x1b[2J", "\n\n\n\n\n"},
        {"\x1b[2;3H\x1b[K", "AAAAAAAA\nBB\nCCCCCCCC\nDDDDDDDD\nEEEEEEEE\n"},
        {"\x1b[2;3H\x1b[1K", "AAAAAAAA\n   BBBBB\nCCCCCCCC\nDDDDDDDD\nEEEEEEEE\n"},
        {"\x1b[2;3H\x1b[2K", "AAAAAAAA\n\nCCCCCCCC\nDDDDDDDD\nEEEEEEEE\n"},
        {"\x1b[2;3H\x1b[5K", "AAAAAAAA\nBBBBBBBB\nCCCCCCCC\nDDDDDDDD\nEEEEEEEE\n"},
    };
    for (const Case& c : cases) {
        CVtScreen s(5, 8);
        s.Feed(full.data(), full.size());
        s.Feed(c.sequence, std::string(c.sequence).size());
        // Adding 1 skips the ESC byte, which would otherwise reach the terminal in a failure
        // message.
        EXPECT_EQ(s.Text(), c.text) << c.sequence + 1;
    }
}

TEST_F(VtScreenTest, FullEraseHomesAndClearsAttributes) {
    Feed("\x1b[7mab\x1b[3;3H\x1b[2J");
    EXPECT_EQ(screen.Attributes(), 0);
    EXPECT_EQ(screen.CursorRow(), 0);
    // A plain space also means that the high byte, which holds the attributes, is zero.
    EXPECT_EQ(screen.Cell(0, 0), ' ');
}

TEST_F(VtScreenTest, AttributesFromFirstParameterOnly) {
    // In "1;7" the 7 is ignored, but separate sequences add up: 4 and then 5 give underline and
    // blink.
    struct Case {
        const char* sequence;
        int attributes;
    } cases[] = {
        {"\x1b[1;7m", CVtScreen::kBold},
        {"\x1b[7m", CVtScreen::kReverse},
        {"\x1b[4m\x1b[5m", CVtScreen::kUnderline | CVtScreen::kBlink},
        {"\x1b[1m\x1b[m", 0},
        {"\x1b[1m\x1b[0m", 0},
        {"\x1b[3m", 0},
    };
    for (const Case& c : cases) {
        CVtScreen s(5, 8);
        s.Feed(c.sequence, std::string(c.sequence).size());
        EXPECT_EQ(s.Attributes(), c.attributes) << c.sequence + 1;
    }
}

TEST_F(VtScreenTest, CellsCarryAttributesAndZeroIsIgnored) {
    // The length is explicit because the text holds a zero byte, at which a C string would end.
    Feed(std::string("\x1b[7mA\x1b[0mB\0C", 12));
    EXPECT_EQ(screen.Cell(0, 0), 'A' | (CVtScreen::kReverse << 8));
    EXPECT_EQ(screen.Cell(0, 1), 'B');
    EXPECT_EQ(screen.Cell(0, 2), 'C');
    EXPECT_EQ(screen.CursorColumn(), 3);
}

TEST_F(VtScreenTest, EscAttributesSavedAndRestored) {
    Feed("\x1b[7m\x1b"
         "7\x1b[0m\x1b"
         "8");
    EXPECT_EQ(screen.Attributes(), CVtScreen::kReverse);
}

class RecordingSink : public CVtSink {
public:
    struct Draw {
        int row, column;
        uint8_t c;
        int attributes;
    };
    std::vector<Draw> draws;
    void DrawCell(int row, int column, uint8_t c, int attributes) override {
        draws.push_back({row, column, c, attributes});
    }
};

TEST(VtScreenSink, EveryWrittenCellIsDrawnWhereItLands) {
    RecordingSink sink;
    CVtScreen s(3, 4, &sink);
    // Drops whatever was drawn during construction, so the count below covers the fed bytes only.
    sink.draws.clear();
    // x takes the last of four columns in row 1, so y must be reported at the start of row 2.
    s.Feed("\x1b[2;4H\x1b[7mxy", 12);
    ASSERT_EQ(sink.draws.size(), 2u);
    EXPECT_EQ(sink.draws[0].row, 1);
    EXPECT_EQ(sink.draws[0].column, 3);
    EXPECT_EQ(sink.draws[0].attributes, CVtScreen::kReverse);
    EXPECT_EQ(sink.draws[1].row, 2);
    EXPECT_EQ(sink.draws[1].column, 0);
    EXPECT_EQ(sink.draws[1].c, 'y');
}

TEST(VtScreenSize, DegenerateSizeIsOneCell) {
    CVtScreen s(0, -3);
    EXPECT_EQ(s.Rows(), 1);
    EXPECT_EQ(s.Columns(), 1);
    s.Feed("abc\x1b[5;5H\x1b[2J", 12);
    EXPECT_EQ(s.CursorRow(), 0);
}

} // namespace
