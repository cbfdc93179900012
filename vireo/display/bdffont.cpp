/*
 * Loads a bitmap font from binary BBF or text BDF into one table of 256 equal cells, one bit per
 * pixel with the leftmost pixel in the top bit. Load reads the file and LoadData picks the format
 * from the first two bytes. Both formats pass through SetCell, which checks the size and allocates
 * the table before any glyph is stored. In a BDF, LoadBdf handles the font's own lines, ReadGlyph
 * takes over at each STARTCHAR until ENDCHAR, and ReadRow sets the pixels of one bitmap line. A
 * BDF that is refused leaves no table, and GetGlyph then returns null.
 */
#include "vireo/display/bdffont.h"

#include <cstring>
#include <vector>

#include "vireo/platform/plfile.h"
#include "vireo/core/string.h"

namespace {

constexpr uint8_t kBbfMagic[2] = {0xF0, 0xBB};
constexpr size_t kBbfHeader = 8;

// Low byte first: the bytes 0x10 0x00 read as 16.
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

} // namespace

// The lines of a text one after another; lines without any token (blank lines, which the
// usual converters put between sections) are passed over.
class CBdfFont::Lines {
public:
    // Holds a view and no copy, so the text must outlive this object.
    explicit Lines(std::string_view text) : text_(text) {}
    bool Next(CTokenString& tokens) {
        while (pos_ < text_.size()) {
            size_t end = text_.find('\n', pos_);
            if (end == std::string_view::npos) end = text_.size();
            std::string_view line = text_.substr(pos_, end - pos_);
            // For a last line without a newline this lands one past the size, which ends the loop
            // on the next call.
            pos_ = end + 1;
            tokens.Tokenize(line);
            if (tokens.GetNumToken() > 0) return true;
        }
        return false;
    }

private:
    std::string_view text_;
    size_t pos_ = 0;
};

namespace {

// 0-15 for an upper-case hexadecimal digit, else -1.
int UpperHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool Is(const CTokenString& t, const char* keyword) {
    // Get(0) has a token to return because Next passes over lines without one.
    return strcmp(t.Get(0), keyword) == 0;
}

} // namespace

CBdfFont::CBdfFont() {
    SetClass("CBdfFont");
}

// Points into the table, so the result is valid only until another load replaces or drops it. With
// an 8 x 16 cell, glyph 65 starts at byte 65 * 16 * 1 = 1040.
const uint8_t* CBdfFont::GetGlyph(int c) const {
    if (!table_ || c < 0 || c > 255) return nullptr;
    return table_.get() + static_cast<size_t>(c) * height_ * bytesPerRow_;
}

size_t CBdfFont::TableSize() const {
    return static_cast<size_t>(256) * height_ * bytesPerRow_;
}

int CBdfFont::SetCell(int width, int height) {
    // Checked before any member changes, so a refused size leaves the previous cell and table as
    // they were.
    if (width < 1 || width > kMaxWidth || height < 1 || height > kMaxHeight) {
        LogError("Font %s: cell %d x %d refused", fontName_, width, height);
        return 1;
    }
    width_ = width;
    height_ = height;
    // Rows are padded to whole bytes: a width of 12 takes 2.
    bytesPerRow_ = (width + 7) / 8;
    // make_unique clears the array, so codes and pixels that no glyph sets stay blank.
    table_ = std::make_unique<uint8_t[]>(TableSize());
    return 0;
}

int CBdfFont::Load(const char* file) {
    vireo::platform::OsFile f;
    if (f.Open(file, vireo::platform::OsFile::kRead) != 0) {
        SysError(file);
        return 1;
    }
    const int64_t size = f.Size();
    // Bounds the size before the buffer is allocated from it.
    if (size < 0 || size > kMaxFile) {
        LogError("Font %s: size %lld refused", file, static_cast<long long>(size));
        return 1;
    }
    std::vector<uint8_t> data(static_cast<size_t>(size));
    const long got = f.Read(data.data(), data.size());
    if (got < 0) {
        SysError(file);
        return 1;
    }
    // A file that shrank while it was read is loaded as what it now is.
    return LoadData(file, data.data(), static_cast<size_t>(got));
}

int CBdfFont::LoadData(const char* name, const uint8_t* data, size_t size) {
    snprintf(fontName_, sizeof fontName_, "%s", name);
    negativeGlyphs_ = cutPixels_ = widePixels_ = 0;
    // The BBF route keeps the old table until SetCell accepts the new header, whereas the BDF
    // route drops it at once.
    if (size >= 2 && memcmp(data, kBbfMagic, 2) == 0) return LoadBbf(data, size);
    table_.reset();
    return LoadBdf(std::string_view(reinterpret_cast<const char*>(data), size));
}

int CBdfFont::LoadBbf(const uint8_t* data, size_t size) {
    // A short file is damaged, not a failed call: there is no error number to report.
    if (size < kBbfHeader) {
        LogError("Font %s: truncated, %zu bytes, the header needs %zu", fontName_, size,
                 kBbfHeader);
        return 1;
    }
    const int version = Le16(data + 2);
    if (version != 0) {
        LogError("BBF %s Versione %d non supportata", fontName_, version);
        return 1;
    }
    if (SetCell(Le16(data + 4), Le16(data + 6)) != 0) return 1;
    LogNotice("BDFFont %d x %d Bitmap %d", width_, height_, static_cast<int>(TableSize()));
    // The subtraction cannot wrap, since files shorter than the header were turned away above.
    if (size - kBbfHeader < TableSize()) {
        LogError("Font %s: truncated, %zu bytes of glyphs, %zu needed", fontName_,
                 size - kBbfHeader, TableSize());
        table_.reset();
        return 1;
    }
    memcpy(table_.get(), data + kBbfHeader, TableSize());
    return 0;
}

int CBdfFont::LoadBdf(std::string_view text) {
    LogInfo("Caricamento Font %s", fontName_);
    Lines lines(text);
    CTokenString t;
    // Stays -1 until CHARS is seen, which is how a glyph or the end of the font before CHARS is
    // recognised.
    int expected = -1;
    int count = 0;
    // Drops the table as well as logging, so a half-read font cannot be drawn with.
    auto refuse = [&](const char* why) {
        LogError("Font %s: %s", fontName_, why);
        table_.reset();
        return 1;
    };
    while (lines.Next(t)) {
        if (Is(t, "ENDFONT")) break;
        if (Is(t, "FONT")) {
            LogInfo("Nome del font %s", fontName_);
        } else if (Is(t, "FONTBOUNDINGBOX")) {
            if (SetCell(t.GetInt(1, 0), t.GetInt(2, 0)) != 0)
                return refuse("bounding box out of range");
            offsetX_ = t.GetInt(3, 0);
            offsetY_ = t.GetInt(4, 0);
            LogInfo("Font %d x %d Bitmap %d", width_, height_, static_cast<int>(TableSize()));
        } else if (Is(t, "CHARS")) {
            expected = t.GetInt(1, 0);
            if (expected < 1 || expected > 256) return refuse("CHARS outside 1-256");
            count = 0;
            LogInfo("Numero Caratteri %d", expected);
        } else if (Is(t, "STARTCHAR")) {
            if (!table_ || expected < 0) return refuse("glyph before FONTBOUNDINGBOX and CHARS");
            if (count >= expected) return refuse("more glyphs than CHARS announced");
            // Glyphs fill the end of the table in file order, whatever code the file gives them:
            // with CHARS 224 the first goes to 256 - 224 + 0 = 32 and the last to 255.
            const int r = ReadGlyph(lines, 256 - expected + count);
            if (r == 2) {
                LogWarning("Unexpected EOF %s", fontName_);
                table_.reset();
                return 1;
            }
            if (r != 0) return refuse("glyph pixels outside the cell or malformed bitmap");
            ++count;
        }
    }
    if (negativeGlyphs_ != 0 || cutPixels_ != 0 || widePixels_ != 0)
        LogWarning("Font %s BitCut %ld, CarCut %ld, CarBig %ld", fontName_, negativeGlyphs_,
                   cutPixels_, widePixels_);
    if (!table_ || expected < 0) return refuse("no FONTBOUNDINGBOX or CHARS");
    if (count != expected) {
        LogError("Font %s %d caratteri invece di %d", fontName_, count, expected);
        table_.reset();
        return 1;
    }
    return 0;
}

// Returns 0 at ENDCHAR, 1 for a glyph that cannot be stored and 2 when the text ends first. BBX
// has to come before BITMAP, because without it h is 0 and no row is read.
int CBdfFont::ReadGlyph(Lines& lines, int glyph) {
    int64_t w = 0, h = 0, xo = 0, yo = 0;
    CTokenString t;
    while (lines.Next(t)) {
        if (Is(t, "ENDCHAR")) return 0;
        if (Is(t, "BBX")) {
            w = t.GetInt(1, 0);
            h = t.GetInt(2, 0);
            xo = t.GetInt(3, 0);
            yo = t.GetInt(4, 0);
            if (w < 0 || h < 0 || h > kMaxHeight) return 1;
        } else if (Is(t, "BITMAP")) {
            // A glyph that starts left of its origin is moved right to column 0, not clipped: xo =
            // -2 becomes 0 and adds 2 to cutPixels_.
            if (xo < 0) {
                ++negativeGlyphs_;
                cutPixels_ += static_cast<long>(-xo);
                xo = 0;
            }
            for (int64_t r = 0; r < h; ++r) {
                if (!lines.Next(t)) return 2;
                // The row is counted from the top of the cell. With height_ 16, h 10, yo 0 and
                // offsetY_ -4 the first line lands on row 2 and the last on row 11, leaving four
                // rows below.
                if (ReadRow(t.Get(0), glyph, w, xo, height_ - h - yo + r + offsetY_) != 0) return 1;
            }
        }
    }
    return 2;
}

int CBdfFont::ReadRow(const char* hex, int glyph, int64_t w, int64_t xo, int64_t y) {
    const size_t digits = strlen(hex);
    uint8_t* cell = table_.get() + static_cast<size_t>(glyph) * height_ * bytesPerRow_;
    for (int64_t i = 0; i < w; ++i) {
        const size_t digit = static_cast<size_t>(i / 4);
        // Each digit holds four pixels, and i = 8 looks at digits 2 and 3, so a glyph 9 pixels
        // wide needs four digits.
        const int value = digit < digits ? UpperHex(hex[digit]) : -1;
        // A row needs whole pairs of upper-case digits for every pixel of the glyph.
        if (value < 0 || (i % 8 == 0 && (digit + 1 >= digits || UpperHex(hex[digit + 1]) < 0)))
            return 1;
        const int64_t x = xo + i + offsetX_;
        // Pixels left of, above or below the cell refuse the font, even when their bit is 0; those
        // beyond the right edge are only counted and dropped.
        if (x < 0 || y < 0 || y >= height_) return 1;
        if (x >= width_) {
            ++widePixels_;
            continue;
        }
        if (value & (8 >> (i % 4)))
            cell[y * bytesPerRow_ + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    }
    return 0;
}
