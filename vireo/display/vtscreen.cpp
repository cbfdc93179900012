/*
 * Turns a byte stream of text, control characters and escape sequences into a grid of 16-bit cells
 * that can be read back as text. Bytes enter through Feed, where state_ picks Normal, Escape or
 * Control, so a sequence may be split between calls. Cell changes from the stream end in Put,
 * which stores the cell and passes it to the sink. Put checks no bounds: it relies on MoveTo and
 * Write keeping the cursor inside the grid.
 */
#include "vireo/display/vtscreen.h"

#include <algorithm>

namespace {
constexpr uint8_t kBs = 8;
constexpr uint8_t kLf = 10;
constexpr uint8_t kCr = 13;
constexpr uint8_t kEsc = 27;
} // namespace

// The sink, when given, already receives DrawCell for every cell here, through Resize and Clear.
CVtScreen::CVtScreen(int rows, int columns, CVtSink* sink) : sink_(sink) {
    Resize(rows, columns);
}

void CVtScreen::Resize(int rows, int columns) {
    rows_ = std::max(rows, 1);
    columns_ = std::max(columns, 1);
    cells_.assign(static_cast<size_t>(rows_) * columns_, ' ');
    row_ = column_ = savedRow_ = savedColumn_ = 0;
    // Reset before Clear, because Put stamps the current attributes on the blanks it draws.
    attributes_ = savedAttributes_ = 0;
    state_ = kNormal;
    Clear();
}

void CVtScreen::Clear() {
    Erase(0, 0, rows_ - 1, columns_ - 1);
    row_ = column_ = 0;
}

uint16_t CVtScreen::Cell(int row, int column) const {
    if (row < 0 || row >= rows_ || column < 0 || column >= columns_) return ' ';
    return cells_[static_cast<size_t>(row) * columns_ + column];
}

std::string CVtScreen::RowText(int row) const {
    std::string text;
    for (int c = 0; c < columns_; ++c)
        text += static_cast<char>(Cell(row, c) & 0xFF);
    // On a blank row the search gives npos, and npos + 1 wraps to 0, so the whole text is erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

std::string CVtScreen::Text() const {
    std::string text;
    for (int r = 0; r < rows_; ++r)
        text += RowText(r) + "\n";
    return text;
}

void CVtScreen::Feed(const void* data, size_t length) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < length; ++i)
        Feed(bytes[i]);
}

void CVtScreen::Feed(uint8_t c) {
    // Dropped in every state, so a zero byte inside a sequence does not break it.
    if (c == 0) return;
    switch (state_) {
    case kNormal:
        Normal(c);
        break;
    case kEscape:
        Escape(c);
        break;
    case kControl:
        Control(c);
        break;
    }
}

void CVtScreen::Normal(uint8_t c) {
    switch (c) {
    case kBs:
        Move(0, -1);
        break;
    case kLf:
        // Keeps the column; only a carriage return goes back to column 0.
        Move(1, 0);
        break;
    case kCr:
        column_ = 0;
        break;
    case kEsc:
        state_ = kEscape;
        break;
    default:
        Write(c);
        break;
    }
}

void CVtScreen::Escape(uint8_t c) {
    // Set first, so an unknown byte after ESC ends the sequence and is not printed.
    state_ = kNormal;
    if (c == '[') {
        state_ = kControl;
        params_.fill(0);
        paramIndex_ = 0;
    } else if (c == '7') {
        savedRow_ = row_;
        savedColumn_ = column_;
        savedAttributes_ = attributes_;
    } else if (c == '8') {
        // Without an earlier save this goes to the top left corner with no attributes.
        MoveTo(savedRow_, savedColumn_);
        attributes_ = savedAttributes_;
    }
}

void CVtScreen::Control(uint8_t c) {
    if (c >= '0' && c <= '9') {
        int& p = params_[paramIndex_];
        // "12" becomes 1, then 1 * 10 + 2 = 12; capping at each digit stops long runs from
        // overflowing.
        p = std::min(p * 10 + (c - '0'), kMaxParamValue);
    } else if (c == ';') {
        // Surplus parameters stay on the last slot, which keeps the index inside params_.
        paramIndex_ = std::min(paramIndex_ + 1, kMaxParams - 1);
    } else {
        state_ = kNormal;
        Act(c);
    }
}

void CVtScreen::Act(uint8_t final) {
    switch (final) {
    case 'A':
        Move(-Count(), 0);
        break;
    case 'B':
        Move(Count(), 0);
        break;
    case 'C':
        Move(0, Count());
        break;
    case 'D':
        Move(0, -Count());
        break;
    // Positions count from 1; 0 and values past the edge land on the nearest cell.
    case 'H':
        // "5;10" gives row 4, column 9; without a second parameter the column is 0.
        MoveTo(params_[0] - 1, paramIndex_ >= 1 ? params_[1] - 1 : 0);
        break;
    case 'J':
        EraseScreen(params_[0]);
        break;
    case 'K':
        EraseLine(params_[0]);
        break;
    case 'm':
        SetAttribute(params_[0]);
        break;
    case 's':
        // Shares the saved position with ESC 7 but leaves the saved attributes alone.
        savedRow_ = row_;
        savedColumn_ = column_;
        break;
    case 'u':
        MoveTo(savedRow_, savedColumn_);
        break;
    default:
        break;
    }
}

void CVtScreen::Move(int rows, int columns) {
    MoveTo(row_ + rows, column_ + columns);
}

void CVtScreen::MoveTo(int row, int column) {
    row_ = std::clamp(row, 0, rows_ - 1);
    column_ = std::clamp(column, 0, columns_ - 1);
}

// Cells from (fromRow, fromColumn) to (toRow, toColumn) inclusive, in reading order.
void CVtScreen::Erase(int fromRow, int fromColumn, int toRow, int toColumn) {
    // With 80 columns, (2, 5) becomes 165, and 165 / 80 and 165 % 80 give 2 and 5 back.
    const int first = fromRow * columns_ + fromColumn;
    const int last = toRow * columns_ + toColumn;
    for (int i = first; i <= last; ++i)
        Put(i / columns_, i % columns_, ' ');
}

void CVtScreen::EraseScreen(int mode) {
    if (mode == 0) {
        Erase(row_, column_, rows_ - 1, columns_ - 1);
    } else if (mode == 1) {
        Erase(0, 0, row_, column_);
    } else if (mode == 2) {
        // The attributes go first, so the blank screen is not drawn in reverse.
        attributes_ = 0;
        // Unlike the partial erases, this also moves the cursor to the top left.
        Clear();
    }
}

void CVtScreen::EraseLine(int mode) {
    if (mode == 0)
        Erase(row_, column_, row_, columns_ - 1);
    else if (mode == 1)
        Erase(row_, 0, row_, column_);
    else if (mode == 2)
        Erase(row_, 0, row_, columns_ - 1);
}

void CVtScreen::SetAttribute(int code) {
    switch (code) {
    case 0:
        attributes_ = 0;
        break;
    case 1:
        attributes_ |= kBold;
        break;
    case 4:
        attributes_ |= kUnderline;
        break;
    case 5:
        attributes_ |= kBlink;
        break;
    case 7:
        attributes_ |= kReverse;
        break;
    default:
        break;
    }
}

// The cursor wraps to the next row's start; on the last row it stays there, without scrolling.
void CVtScreen::Write(uint8_t c) {
    Put(row_, column_, c);
    // The wrap comes at once: after a full row above the last, CR LF leaves an empty row.
    if (++column_ < columns_) return;
    column_ = 0;
    row_ = std::min(row_ + 1, rows_ - 1);
}

void CVtScreen::Put(int row, int column, uint8_t c) {
    // Character in the low byte, attributes above it: 'A' (0x41) with attribute value 1 is stored
    // as 0x0141.
    cells_[static_cast<size_t>(row) * columns_ + column] =
        static_cast<uint16_t>(c | (attributes_ << 8));
    if (sink_ != nullptr) sink_->DrawCell(row, column, c, attributes_);
}
