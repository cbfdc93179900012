// Display commands: text in cells and at pixels, fonts, primitives, bitmaps, pages and the
// month calendar, all drawn on the one display, which clips whatever a script asks for.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "script/scrcmdint.h"
#include "core/vars.h"
#include "vireo/core/datetime.h"
#include "vireo/display/graph.h"

namespace scrcmd {

namespace {

// Tokens from 3 on, cut to what one row of the current font holds.
std::string RowText(CScript& s, CGraphics& g) {
    // The text is cut before Print and GPrint place it, so their centring and right-edge sums work
    // with the length really drawn.
    std::string text;
    s.JoinTokens(text, 3);
    const int columns = g.GetColumns();
    if (text.size() > static_cast<size_t>(columns)) text.resize(static_cast<size_t>(columns));
    return text;
}

// A primitive whose arguments are tokens 1 to N in the order of the syntax (default 0).
template <void (CGraphics::*Draw)(int, int, int, int)> int Shape4(CScript& s) {
    // The drawing method is a template argument, so each command is a one-line instance, and this
    // order of tokens must match that method's parameters.
    CGraphics* g = Display(s);
    if (g == nullptr) return 1;
    (g->*Draw)(Int(s, 1, 0), Int(s, 2, 0), Int(s, 3, 0), Int(s, 4, 0));
    return 0;
}

template <void (CGraphics::*Draw)(int, int, int)> int Shape3(CScript& s) {
    CGraphics* g = Display(s);
    if (g == nullptr) return 1;
    (g->*Draw)(Int(s, 1, 0), Int(s, 2, 0), Int(s, 3, 0));
    return 0;
}

// A page operation whose refusal is not the statement's failure.
template <int (CGraphics::*Set)(int)> int Page(CScript& s) {
    CGraphics* g = Display(s);
    if (g == nullptr) return 1;
    (g->*Set)(Int(s, 1, 0));
    return 0;
}

// op must match the transfer's direction, kWrite for saving and kRead for loading, as it is what
// the file check judges. The transfer's own result is not looked at.
template <int (CGraphics::*Transfer)(const char*), FileOp op> int PageFile(CScript& s) {
    CGraphics* g = Display(s);
    std::string path;
    if (g == nullptr || FileArg(s, 1, path, op)) return 1;
    (g->*Transfer)(path.c_str());
    return 0;
}

// Text whose top-left corner is computed: held on the surface's side of the left and top
// edges, since a negative position would count from the other edge.
void TextAt(CGraphics& g, int64_t x, int64_t y, const char* text) {
    g.TextOut(ClampInt(std::max<int64_t>(x, 0)), ClampInt(std::max<int64_t>(y, 0)), text);
}

// A name of blanks alone gives the terminator, which GCalendar then draws as an empty text.
char Initial(const char* name) {
    while (*name == ' ')
        ++name;
    return *name;
}

} // namespace

int Print(CScript& s) {
    CGraphics* g = Display(s);
    if (g == nullptr) return 1;
    const std::string text = RowText(s, *g);
    const int64_t columns = g->GetColumns();
    const int64_t length = static_cast<int64_t>(text.size());
    int64_t column = Int(s, 2, 0);
    // A negative column centres the text: 6 characters in 20 columns start at 7. A text that would
    // pass the right edge is then moved left, so column 17 becomes 14.
    if (column < 0) column = (columns - length) / 2;
    if (column + length > columns) column = columns - length;
    g->PrintAt(Int(s, 1, 0), ClampInt(column), text.c_str());
    return 0;
}

int GPrint(CScript& s) {
    CGraphics* g = Display(s);
    if (g == nullptr) return 1;
    const std::string text = RowText(s, *g);
    const int64_t width = g->GetWidth();
    const int64_t w = static_cast<int64_t>(text.size()) * g->GetCharWidth();
    int64_t x = Int(s, 1, 0);
    // -1 centres; any other negative x counts from the right edge. With width 240 and a text 60
    // wide, -10 gives 170 and leaves 10 pixels free on the right.
    if (x == -1) {
        x = (width - w) / 2;
    } else if (x < 0) {
        x += width - w;
    }
    if (x + w > width) x = width - w;
    g->TextOut(ClampInt(x), Int(s, 2, 0), text.c_str());
    return 0;
}

int Font(CScript& s) {
    CGraphics* g = Display(s);
    int sx, sy;
    // FONT has no count in the command table, so the font's token is checked here; the scales in
    // tokens 2 and 3 may be absent.
    if (g == nullptr || s.CheckArgs(2) || ScaleArgs(s, 2, sx, sy)) return 1;
    const std::string& id = s.TokenText(1);
    int result;
    // The first character decides: a digit means a font number, anything else a file name, so a
    // font file whose name begins with a digit cannot be reached this way.
    if (std::isdigit(static_cast<unsigned char>(id[0]))) {
        result = g->SelectFont(Int(s, 1, 0), sx, sy);
    } else {
        std::string path;
        if (FileArg(s, 1, path)) return 1;
        result = g->SelectFontByName(path.c_str(), sx, sy);
        // Loaded on first use, then known by its file name.
        if (result != 0 && g->AddFont(path.c_str()) > 0)
            result = g->SelectFontByName(path.c_str(), sx, sy);
    }
    // Set even when the selection failed, so that the script's variables follow the font the
    // display reports.
    gVars->SetInt("FONTX", g->GetCharWidth());
    gVars->SetInt("FONTY", g->GetCharHeight());
    return result == 0 ? 0 : s.Error("Font %s not selected", id.c_str());
}

int Cls(CScript& s) {
    CGraphics* g = Display(s);
    if (g == nullptr) return 1;
    g->Clear();
    g->SetCursor(0, 0);
    return 0;
}

int Reverse(CScript& s) {
    CGraphics* g = Display(s);
    if (g == nullptr) return 1;
    g->Reverse();
    return 0;
}

int Bmp(CScript& s) {
    // Tokens 1 to 3, the position and the file, are required; the scales after them are optional.
    if (s.GetNumToken() < 4) return 1;
    CGraphics* g = Display(s);
    std::string path;
    int sx, sy;
    if (g == nullptr || FileArg(s, 3, path) || ScaleArgs(s, 4, sx, sy)) return 1;
    // Reverse toggles, so the two calls must stay paired. The result is kept in a variable so that
    // a failed load also passes the second call.
    g->Reverse();
    const int result = g->LoadBmp(Int(s, 1, 0), Int(s, 2, 0), path.c_str(), sx, sy);
    g->Reverse();
    return result == 0 ? 0 : 1;
}

int Line(CScript& s) {
    return Shape4<&CGraphics::Line>(s);
}
int HLine(CScript& s) {
    return Shape3<&CGraphics::HLine>(s);
}
int VLine(CScript& s) {
    return Shape3<&CGraphics::VLine>(s);
}
int RBox(CScript& s) {
    return Shape4<&CGraphics::Rectangle>(s);
}
int FRBox(CScript& s) {
    return Shape4<&CGraphics::FillBox>(s);
}
int Ellipse(CScript& s) {
    return Shape4<&CGraphics::Ellipse>(s);
}
int FEllipse(CScript& s) {
    return Shape4<&CGraphics::FillEllipse>(s);
}
int Circle(CScript& s) {
    return Shape3<&CGraphics::Circle>(s);
}
int FCircle(CScript& s) {
    return Shape3<&CGraphics::FillCircle>(s);
}
int ActivePage(CScript& s) {
    return Page<&CGraphics::SetActivePage>(s);
}
int DisplayPage(CScript& s) {
    return Page<&CGraphics::SetDisplayPage>(s);
}
int SaveActivePage(CScript& s) {
    return PageFile<&CGraphics::SaveActivePage, FileOp::kWrite>(s);
}
int LoadActivePage(CScript& s) {
    return PageFile<&CGraphics::LoadActivePage, FileOp::kRead>(s);
}

// Draws the current month by the host's clock: a row for the month's name, one for the initials of
// the days, then the weeks, Monday first. Positions are computed in 64 bits and clamped only when
// handed to the display, so large script values cannot overflow on the way.
int GCalendar(CScript& s) {
    // A cell larger than any display is a mistake, not a calendar.
    constexpr int kMaxCell = 4096;
    CGraphics* g = Display(s);
    if (g == nullptr) return 1;
    const int64_t x = Int(s, 1, 0), y = Int(s, 2, 0);
    const int cw = Int(s, 3, 0), ch = Int(s, 4, 0);
    const int64_t shift = Int(s, 5, 0);
    const bool grid = Int(s, 6, 0) != 0;
    if (cw < 1 || ch < 1 || cw > kMaxCell || ch > kMaxCell)
        return s.Error("GCALENDAR cell %d x %d refused", cw, ch);

    CScriptHost& host = s.GetHost();
    ScriptTime today{};
    host.LocalTime(host.Now(), today);
    const int days = DaysInMonth(today.month, today.year);
    const int sunday0 = DayOfWeek(1, today.month, today.year);
    // Weeks start on Monday here, so Sunday's 0 becomes 7, the last column.
    const int first = sunday0 == 0 ? 7 : sunday0; // 1 Monday .. 7 Sunday
    // The blank cells before day 1 plus the days, rounded up to whole weeks, plus the two heading
    // rows. With 31 days starting on a Saturday: (31 + 6 + 5) / 7 + 2 = 8.
    const int rows = (days + first + 5) / 7 + 2;
    // A step is a cell and its one-pixel line; the closing line adds one more, so cells 20 wide
    // give a grid of 21 * 7 + 1 = 148.
    const int64_t stepX = int64_t{cw} + 1, stepY = int64_t{ch} + 1;
    const int64_t gridW = stepX * 7 + 1, gridH = rows * stepY + 1;
    const auto columnX = [&](int i) { return x + 1 + i * stepX; };
    const auto rowY = [&](int j) { return y + 1 + j * stepY; };

    if (grid) {
        for (int j = 0; j <= rows; ++j)
            g->HLine(ClampInt(x), ClampInt(y + j * stepY), ClampInt(gridW));
        g->VLine(ClampInt(x), ClampInt(y), ClampInt(gridH));
        g->VLine(ClampInt(x + gridW - 1), ClampInt(y), ClampInt(gridH));
        // The inner lines start one row down, leaving the top row undivided for the month's name.
        for (int i = 1; i < 7; ++i)
            g->VLine(ClampInt(x + i * stepX), ClampInt(y + stepY), ClampInt(gridH - stepY));
    }
    const int64_t charW = g->GetCharWidth();
    const std::string month = host.MonthName(today.month);
    TextAt(*g, x + (gridW - static_cast<int64_t>(month.size()) * charW) / 2, rowY(0) + 1,
           month.c_str());
    for (int i = 0; i < 7; ++i) {
        // Column 0 is Monday and day names count from Sunday, so i + 1 shifts them and the
        // remainder brings the last column back to 0.
        const char initial[2] = {Initial(host.DayName((i + 1) % 7)), 0};
        TextAt(*g, columnX(i) + (cw - charW) / 2, rowY(1) + 1, initial);
    }
    // Six weeks are enough for any month: 31 days starting on a Sunday end in cell 37.
    for (int cell = 0; cell < 42; ++cell) {
        const int week = cell / 7;
        // With first = 3, a Wednesday, cell 2 gives day 1. Cells outside 1 to days keep the two
        // blanks.
        const int day = cell - (first - 1) + 1;
        char text[12] = "  ";
        if (day >= 1 && day <= days) snprintf(text, sizeof text, "%2d", day);
        const bool mark = day == today.day;
        // Today's number is drawn reversed; the second toggle restores the mode for the next cell.
        if (mark) g->Reverse();
        // shift moves each week that many pixels further right than the one above, or left when
        // negative.
        TextAt(*g, columnX(cell % 7) + 1 + week * shift, rowY(2 + week) + 1, text);
        if (mark) g->Reverse();
    }
    return 0;
}

// Writes a log line and succeeds without drawing; its argument is not read.
int Cg(CScript& s) {
    s.LogNotice("CG on graphics display");
    return 0;
}

} // namespace scrcmd
