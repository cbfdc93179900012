// CBdfFont: reads a fixed-cell bitmap font file (textual BDF or the compact binary BBF) into
// a table of 256 glyphs in the display's font layout, which the display then adopts.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "vireo/core/string.h"

#include "vireo/core/base.h"

class CBdfFont : public CBase {
public:
    static constexpr int kNameSize = 128;
    static constexpr int kMaxWidth = 512; // 64 bytes a row
    static constexpr int kMaxHeight = 64;
    static constexpr int64_t kMaxFile = 16 * 1024 * 1024;

    CBdfFont();

    // 0 on success, 1 on failure (reported in the log).
    int Load(const char* file);
    // The same from the file's bytes; name is what the messages and the font carry.
    int LoadData(const char* name, const uint8_t* data, size_t size);

    // Glyph c of the table; null when there is no table.
    const uint8_t* GetGlyph(int c) const;
    // Gives up the table: the caller owns it (new[]) from now on.
    uint8_t* Detach() { return table_.release(); }

    int GetWidth() const { return width_; }
    int GetHeight() const { return height_; }
    int GetBytesPerRow() const { return bytesPerRow_; }
    const char* GetFontName() const { return fontName_; }
    long GetNegativeGlyphs() const { return negativeGlyphs_; }
    long GetCutPixels() const { return cutPixels_; }
    long GetWidePixels() const { return widePixels_; }

private:
    class Lines;
    int LoadBbf(const uint8_t* data, size_t size);
    int LoadBdf(std::string_view text);
    // 0 at ENDCHAR, 1 for a glyph that cannot be represented, 2 at the end of the file.
    int ReadGlyph(Lines& lines, int glyph);
    int ReadRow(const char* hex, int glyph, int64_t w, int64_t xo, int64_t y);
    int SetCell(int width, int height);
    size_t TableSize() const;

    char fontName_[kNameSize] = {};
    int width_ = 0;
    int height_ = 0;
    int bytesPerRow_ = 0;
    int offsetX_ = 0;
    int offsetY_ = 0;
    std::unique_ptr<uint8_t[]> table_;
    long negativeGlyphs_ = 0;
    long cutPixels_ = 0;
    long widePixels_ = 0;
};
