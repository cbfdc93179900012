// CDynString: a growable zero-terminated text. CTokenString: a line split into tokens at
// separator characters, with double quotes around tokens that contain separators. Beside
// them the small text routines that the parsers share.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vireo/core/base.h"

class CDynString {
public:
    CDynString() = default;
    CDynString(const char* text); // implicit: a text is a CDynString wherever one is wanted
    CDynString(const char* text, size_t length);
    CDynString(const CDynString& other);
    CDynString(CDynString&& other) noexcept;
    ~CDynString();

    CDynString& operator=(char c);
    CDynString& operator=(const char* text);
    CDynString& operator=(const CDynString& other);
    CDynString& operator=(CDynString&& other) noexcept;
    CDynString& Set(const char* text, size_t length);
    CDynString& Format(const char* format, ...) VIREO_PRINTF(2, 3);

    CDynString& operator+=(char c);
    CDynString& operator+=(const char* text);
    CDynString& operator+=(const CDynString& other);
    CDynString& Append(const char* text, size_t length);
    CDynString& AppendFormat(const char* format, ...) VIREO_PRINTF(2, 3);

    // Room for at least n characters; when it grows it allocates exactly n + 1 bytes.
    void Reserve(size_t n);
    size_t GetLength() const { return length_; }
    size_t GetCapacity() const { return capacity_; }
    const char* GetText() const { return data_; }
    std::string_view View() const { return {data_, length_}; }
    bool Equals(const char* text, size_t length) const;

private:
    // Moves the text into a buffer of capacity characters (plus the zero).
    void Grow(size_t capacity);

    // Every empty string without a buffer points here; it is never written or freed.
    static char emptyText_[1];
    char* data_ = emptyText_;
    size_t length_ = 0;
    size_t capacity_ = 0;
};

class CTokenString : public CBase {
public:
    // Longer tokens are cut to this many characters when a line is tokenised.
    static constexpr size_t kMaxToken = 255;

    CTokenString();
    // Tokenises line; this form strips trailing CR/LF from the caller's text.
    explicit CTokenString(char* line);
    explicit CTokenString(std::string_view line);
    // A copy of other's tokens from index from on.
    CTokenString(const CTokenString& other, int from = 0);
    void Dump() override;

    void SetSeparators(std::string_view separators) { separators_ = separators; }
    // Replaces the tokens by those of line. A line ends at its first zero byte. This form
    // also removes trailing carriage returns and line feeds from the caller's text.
    void Tokenize(char* line);
    void Tokenize(std::string_view line);

    int GetNumToken() const { return static_cast<int>(tokens_.size()); }
    const char* Get(int n) const;
    // The forms with an out argument return 0 when token n exists, 1 when the default was
    // used.
    int GetChar(int n, char def, char& out) const;
    // strncpy rules: a shorter text is padded with zero bytes up to size, a text of size
    // characters or more fills dest without a terminating zero.
    int GetString(int n, const char* def, char* dest, size_t size) const;
    // The token's leading decimal number (after blanks and a sign), 0 when it has none,
    // held at the int range; def when token n does not exist.
    int GetInt(int n, int def) const;
    int GetInt(int n, int def, int& out) const;

    void Set(int n, std::string_view text);
    void Add(std::string_view text);
    void Add(const char* text, size_t length) { Add(std::string_view(text, length)); }
    // Tokens from index from on, separated by single spaces.
    void Join(std::string& dest, int from = 0) const;
    void CopyFrom(const CTokenString& other);
    // Keeps this object's own tokens from to to - 1.
    void Keep(int from, int to);

private:
    bool IsSeparator(char c) const { return separators_.find(c) != std::string::npos; }

    std::vector<CDynString> tokens_;
    std::string separators_ = " \r\n";
};

// The leading decimal number of text (after blanks and a sign), 0 when it has none, held at
// the int range: how every integer argument and variable is read.
int TextToInt(const char* text);
// Removes trailing carriage returns and line feeds in place; returns s.
char* StripCrLf(char* s);
void StripCrLf(std::string& s);
// Removes trailing spaces in place; returns s.
char* StripSpaces(char* s);
void StripSpaces(std::string& s);
// Appends c up to width characters; a longer text is left as it is.
void PadRight(std::string& s, size_t width, char c = ' ');
// Writes src cut or padded with spaces to exactly width characters and a zero: dest holds
// width + 1 bytes.
void CopyPadded(char* dest, size_t width, std::string_view src);
// Right-aligns s in width characters with leading '0's; a longer text is left as it is.
void ZeroPadLeft(std::string& s, size_t width);
// Reads exactly count decimal digits at offset. 1 when offset lies beyond the end of s, a
// non-digit (or the end) is met, or the number does not fit value; else 0.
int ParseDecimal(std::string_view s, size_t offset, size_t count, int32_t& value);
int ParseDecimal(std::string_view s, size_t offset, size_t count, int16_t& value);
// 0..15 for a hexadecimal digit of either case, else -1.
int HexValue(char c);
// The value of the first count hexadecimal digits of s, or of all of s; -1 when one is not
// a hexadecimal digit (the end of s included) or the value exceeds 32 bits.
int64_t ParseHex(std::string_view s, size_t count);
int64_t ParseHex(std::string_view s);
// The upper-case hexadecimal digit of the low 4 bits of v.
char HexChar(unsigned v);
// A copy of s where \\ is a backslash, \n a line feed, \r a carriage return and a backslash
// with three decimal digits (at most 255) that character; any other backslash stays.
std::string Unescape(std::string_view s);
