// CVtScreen: the text grid of a small vt100 emulation (cells, cursor, attributes, escape
// parser) with no drawing of its own; a CVtSink draws each cell the grid changes.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where the screen's changed cells go (the display, or nothing in tests).
class CVtSink {
public:
    virtual ~CVtSink() = default;
    virtual void DrawCell(int row, int column, uint8_t character, int attributes) = 0;
};

class CVtScreen {
public:
    enum Attribute { kReverse = 1, kBold = 2, kUnderline = 4, kBlink = 8 };
    static constexpr int kMaxParams = 10;
    // A parameter stops growing here, so a run of digits cannot overflow it.
    static constexpr int kMaxParamValue = 9999;

    CVtScreen(int rows, int columns, CVtSink* sink = nullptr);

    // A new size (at least 1 x 1), blank, cursor home, attributes and parser reset.
    void Resize(int rows, int columns);
    // Blank screen with the current attributes, cursor home.
    void Clear();
    void Feed(uint8_t c);
    void Feed(const void* data, size_t length);

    int Rows() const { return rows_; }
    int Columns() const { return columns_; }
    int CursorRow() const { return row_; }
    int CursorColumn() const { return column_; }
    int Attributes() const { return attributes_; }
    // Low byte the character, high byte its attributes.
    uint16_t Cell(int row, int column) const;
    // One row without its trailing spaces.
    std::string RowText(int row) const;
    // Every row, each ended by a line feed.
    std::string Text() const;

private:
    enum State { kNormal, kEscape, kControl };

    void Normal(uint8_t c);
    void Escape(uint8_t c);
    void Control(uint8_t c);
    void Act(uint8_t final);
    void Move(int rows, int columns);
    void MoveTo(int row, int column);
    void Erase(int fromRow, int fromColumn, int toRow, int toColumn);
    void EraseScreen(int mode);
    void EraseLine(int mode);
    void SetAttribute(int code);
    void Write(uint8_t c);
    void Put(int row, int column, uint8_t c);
    int Count() const { return params_[0] == 0 ? 1 : params_[0]; }

    int rows_ = 1;
    int columns_ = 1;
    std::vector<uint16_t> cells_;
    CVtSink* sink_;
    int row_ = 0;
    int column_ = 0;
    int savedRow_ = 0;
    int savedColumn_ = 0;
    int attributes_ = 0;
    int savedAttributes_ = 0;
    State state_ = kNormal;
    std::array<int, kMaxParams> params_{};
    int paramIndex_ = 0;
};
