// Growable texts, token lines and the small text routines of the parsers.
#include "vireo/core/string.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

namespace {

// printf into a std::string of whatever length the output needs.
std::string FormatV(const char* format, va_list args) VIREO_PRINTF(1, 0);

// Runs the format twice, to measure and then to write. The first run uses up its argument list, so
// it gets a copy. An empty output and a format error both give an empty string.
std::string FormatV(const char* format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(nullptr, 0, format, again);
    va_end(again);
    std::string out;
    if (needed <= 0) return out;
    out.resize(static_cast<size_t>(needed));
    // The extra byte is for the terminator, which lands on the one the string already keeps.
    std::vsnprintf(out.data(), out.size() + 1, format, args);
    return out;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsBlank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

// ---- CDynString ----

char CDynString::emptyText_[1] = {0};

CDynString::CDynString(const char* text) {
    Set(text, text ? std::strlen(text) : 0);
}

CDynString::CDynString(const char* text, size_t length) {
    Set(text, length);
}

CDynString::CDynString(const CDynString& other) {
    Set(other.data_, other.length_);
}

// The source is left as a valid empty text on emptyText_, so it can still be used and destroyed.
CDynString::CDynString(CDynString&& other) noexcept
    : data_(std::exchange(other.data_, emptyText_)), length_(std::exchange(other.length_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

CDynString::~CDynString() {
    // emptyText_ is a static array shared between empty texts, so it must not be freed or written.
    if (data_ != emptyText_) delete[] data_;
}

CDynString& CDynString::operator=(char c) {
    return Set(&c, 1);
}

CDynString& CDynString::operator=(const char* text) {
    return Set(text, text ? std::strlen(text) : 0);
}

CDynString& CDynString::operator=(const CDynString& other) {
    return Set(other.data_, other.length_);
}

CDynString& CDynString::operator=(CDynString&& other) noexcept {
    // Without this test a self-move would leave data_ pointing at the buffer just freed.
    if (this != &other) {
        if (data_ != emptyText_) delete[] data_;
        data_ = std::exchange(other.data_, emptyText_);
        length_ = std::exchange(other.length_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

// capacity must be at least length_. It leaves out the terminator, hence the extra byte in the
// allocation.
void CDynString::Grow(size_t capacity) {
    char* buffer = new char[capacity + 1];
    std::memcpy(buffer, data_, length_ + 1);
    if (data_ != emptyText_) delete[] data_;
    data_ = buffer;
    capacity_ = capacity;
}

void CDynString::Reserve(size_t n) {
    if (n > capacity_) Grow(n);
}

CDynString& CDynString::Set(const char* text, size_t length) {
    // An empty or null text keeps the buffer for later use, and the shared emptyText_ is left
    // untouched.
    if (length == 0 || text == nullptr) {
        length_ = 0;
        if (data_ != emptyText_) data_[0] = '\0';
        return *this;
    }
    if (length > capacity_) {
        // The text may lie inside the old buffer: copy it before that is freed.
        char* buffer = new char[length + 1];
        std::memcpy(buffer, text, length);
        if (data_ != emptyText_) delete[] data_;
        data_ = buffer;
        capacity_ = length;
    } else {
        // The ranges may overlap when text is part of this same buffer, so memcpy would not do.
        std::memmove(data_, text, length);
    }
    length_ = length;
    data_[length_] = '\0';
    return *this;
}

CDynString& CDynString::Append(const char* text, size_t length) {
    if (length == 0 || text == nullptr) return *this;
    const size_t total = length_ + length;
    // With 8 characters in room for 10, appending 5 needs 13 and gets 20; appending 15 needs 23
    // and gets just that.
    if (total > capacity_) {
        // Doubling keeps a run of small appends linear. The text may lie inside the old
        // buffer, which stays alive until both parts are copied.
        const size_t capacity = std::max(total, capacity_ * 2);
        char* buffer = new char[capacity + 1];
        std::memcpy(buffer, data_, length_);
        std::memcpy(buffer + length_, text, length);
        if (data_ != emptyText_) delete[] data_;
        data_ = buffer;
        capacity_ = capacity;
    } else {
        std::memmove(data_ + length_, text, length);
    }
    length_ = total;
    data_[length_] = '\0';
    return *this;
}

CDynString& CDynString::operator+=(char c) {
    return Append(&c, 1);
}

CDynString& CDynString::operator+=(const char* text) {
    return Append(text, text ? std::strlen(text) : 0);
}

CDynString& CDynString::operator+=(const CDynString& other) {
    return Append(other.data_, other.length_);
}

CDynString& CDynString::Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Formatted apart first: an argument may point into this very text.
    const std::string text = FormatV(format, args);
    va_end(args);
    return Set(text.data(), text.size());
}

CDynString& CDynString::AppendFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const std::string text = FormatV(format, args);
    va_end(args);
    return Append(text.data(), text.size());
}

// The length is compared first, so zero bytes inside the text count, and text may be null when
// length is 0.
bool CDynString::Equals(const char* text, size_t length) const {
    return length == length_ && (length == 0 || std::memcmp(data_, text, length) == 0);
}

// ---- CTokenString ----

CTokenString::CTokenString() {
    SetClass("CTokenString");
}

CTokenString::CTokenString(char* line) : CTokenString() {
    Tokenize(line);
}

CTokenString::CTokenString(std::string_view line) : CTokenString() {
    Tokenize(line);
}

// Takes the separators and the tokens starting at index from. A negative index means 0, and one
// past the end gives no tokens.
CTokenString::CTokenString(const CTokenString& other, int from) : CTokenString() {
    separators_ = other.separators_;
    if (from < 0) from = 0;
    if (from < other.GetNumToken())
        tokens_.assign(other.tokens_.begin() + from, other.tokens_.end());
}

void CTokenString::Dump() {
    CBase::Dump();
    DumpField("Num", GetNumToken());
    for (const CDynString& token : tokens_)
        DumpField("Str", token.GetText());
}

// Cuts the line ending off in the caller's own buffer, which the string_view form leaves alone.
void CTokenString::Tokenize(char* line) {
    if (line == nullptr) {
        tokens_.clear();
        return;
    }
    Tokenize(std::string_view(StripCrLf(line)));
}

void CTokenString::Tokenize(std::string_view line) {
    tokens_.clear();
    // Text after a zero byte is ignored, as it would be in a C string.
    line = line.substr(0, line.find('\0'));
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);

    size_t i = 0;
    const size_t end = line.size();
    while (true) {
        while (i < end && IsSeparator(line[i]))
            ++i;
        if (i >= end) break;
        size_t start;
        size_t stop;
        // A quote counts only at the start of a token. With a space as separator, "b c" is one
        // token, but x"y z" splits into x"y and z". An unclosed quote runs to the end of the line.
        if (line[i] == '"') {
            start = ++i;
            while (i < end && line[i] != '"')
                ++i;
            stop = i;
            if (i < end) ++i; // the closing quote
        } else {
            start = i;
            while (i < end && !IsSeparator(line[i]))
                ++i;
            stop = i;
        }
        // A longer token is cut and its rest dropped, since i already stands past it. An empty
        // pair of quotes adds no token.
        const size_t length = std::min(stop - start, kMaxToken);
        if (length > 0) Add(line.substr(start, length));
    }
}

// The pointer leads into the token itself, so it holds only until the tokens change.
const char* CTokenString::Get(int n) const {
    VASSERT(n >= 0);
    VASSERT(n < GetNumToken());
    return tokens_[n].GetText();
}

int CTokenString::GetChar(int n, char def, char& out) const {
    if (n < 0 || n >= GetNumToken()) {
        out = def;
        return 1;
    }
    out = tokens_[n].GetText()[0];
    return 0;
}

int CTokenString::GetString(int n, const char* def, char* dest, size_t size) const {
    const bool found = n >= 0 && n < GetNumToken();
    const char* text = found ? tokens_[n].GetText() : (def ? def : "");
    std::strncpy(dest, text, size);
    return found ? 0 : 1;
}

int CTokenString::GetInt(int n, int def) const {
    int value;
    GetInt(n, def, value);
    return value;
}

// Returns 0 when the token exists and 1 when def was used. A token without digits counts as found
// and gives 0.
int CTokenString::GetInt(int n, int def, int& out) const {
    if (n < 0 || n >= GetNumToken()) {
        out = def;
        return 1;
    }
    out = TextToInt(tokens_[n].GetText());
    return 0;
}

// Skips blanks, takes one sign and stops at the first character that is not a digit: 12ab gives
// 12.
int TextToInt(const char* p) {
    while (IsBlank(*p))
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    int64_t value = 0;
    for (; IsDigit(*p); ++p) {
        value = value * 10 + (*p - '0');
        // Holding the value at 2147483648 keeps long input from overflowing and still lets
        // -2147483648 through. The final clamp brings the positive case down to 2147483647.
        if (value > static_cast<int64_t>(INT_MAX) + 1) value = static_cast<int64_t>(INT_MAX) + 1;
    }
    if (negative) value = -value;
    return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

void CTokenString::Set(int n, std::string_view text) {
    VASSERT(n >= 0);
    VASSERT(n < GetNumToken());
    tokens_[n].Set(text.data(), text.size());
}

void CTokenString::Add(std::string_view text) {
    tokens_.emplace_back(text.data(), text.size());
}

// Puts one space between tokens whatever the separators were, and adds no quotes, so a token with
// a space inside may split when read again.
void CTokenString::Join(std::string& dest, int from) const {
    dest.clear();
    const int first = std::max(from, 0);
    for (int i = first; i < GetNumToken(); ++i) {
        if (i > first) dest += ' ';
        dest.append(tokens_[i].View());
    }
}

// Takes only the tokens; separators_ stays as it was, unlike in the copy from an index.
void CTokenString::CopyFrom(const CTokenString& other) {
    if (this != &other) tokens_ = other.tokens_;
}

// Keeps from up to but not including to: of five tokens, Keep(1, 3) leaves the second and third.
void CTokenString::Keep(int from, int to) {
    to = std::min(to, GetNumToken());
    from = std::max(from, 0);
    if (from >= to) {
        tokens_.clear();
        return;
    }
    // The tail goes first, because erasing the front would shift the position of to.
    tokens_.erase(tokens_.begin() + to, tokens_.end());
    tokens_.erase(tokens_.begin(), tokens_.begin() + from);
}

// ---- text routines ----

char* StripCrLf(char* s) {
    VASSERT(s != 0);
    size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\n'))
        s[--n] = '\0';
    return s;
}

void StripCrLf(std::string& s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n'))
        s.pop_back();
}

// Works in place and on trailing spaces only: leading spaces and tabs stay.
char* StripSpaces(char* s) {
    VASSERT(s != 0);
    size_t n = std::strlen(s);
    while (n > 0 && s[n - 1] == ' ')
        s[--n] = '\0';
    return s;
}

void StripSpaces(std::string& s) {
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
}

void PadRight(std::string& s, size_t width, char c) {
    if (s.size() < width) s.append(width - s.size(), c);
}

// dest must hold width + 1 bytes. With width 5, abc is followed by two spaces, and a longer src is
// cut to five characters.
void CopyPadded(char* dest, size_t width, std::string_view src) {
    const size_t n = std::min(width, src.size());
    std::memcpy(dest, src.data(), n);
    std::memset(dest + n, ' ', width - n);
    dest[width] = '\0';
}

// 42 at width 5 becomes 00042; a text already that long is left as it is.
void ZeroPadLeft(std::string& s, size_t width) {
    if (s.size() < width) s.insert(0, width - s.size(), '0');
}

namespace {

// Needs exactly count digits from offset on, with no sign or blank, and leaves value alone on
// failure. A count of 0 succeeds with 0.
template <class T> int ParseDecimalAs(std::string_view s, size_t offset, size_t count, T& value) {
    if (offset > s.size()) return 1;
    int64_t v = 0;
    for (size_t i = offset; i < offset + count; ++i) {
        if (i >= s.size() || !IsDigit(s[i])) return 1;
        v = v * 10 + (s[i] - '0');
        // Testing after each digit stops v long before it could overflow. As int16_t, 32767 passes
        // and 32768 fails.
        if (v > std::numeric_limits<T>::max()) return 1;
    }
    value = static_cast<T>(v);
    return 0;
}

} // namespace

int ParseDecimal(std::string_view s, size_t offset, size_t count, int32_t& value) {
    return ParseDecimalAs(s, offset, count, value);
}

int ParseDecimal(std::string_view s, size_t offset, size_t count, int16_t& value) {
    return ParseDecimalAs(s, offset, count, value);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Results fit in 32 bits, which leaves -1 free to mean failure. The text 1F gives 31 with count 2
// and fails with count 3, as a digit is wanted there.
int64_t ParseHex(std::string_view s, size_t count) {
    int64_t value = 0;
    for (size_t i = 0; i < count; ++i) {
        const int digit = i < s.size() ? HexValue(s[i]) : -1;
        if (digit < 0) return -1;
        value = value * 16 + digit;
        if (value > 0xFFFFFFFF) return -1;
    }
    return value;
}

int64_t ParseHex(std::string_view s) {
    return ParseHex(s, s.size());
}

char HexChar(unsigned v) {
    // Only the low four bits count, which keeps the index inside the table: 0x1F gives F.
    return "0123456789ABCDEF"[v & 0xF];
}

std::string Unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        // A backslash at the very end has nothing to escape and is copied like other characters.
        if (c != '\\' || i + 1 >= s.size()) {
            out += c;
            continue;
        }
        const char next = s[i + 1];
        // The three digits are decimal: \065 gives the letter A, while \300 is over 255 and stays
        // as written.
        int32_t code = 0;
        if (next == '\\' || next == 'n' || next == 'r') {
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
            ++i;
        } else if (ParseDecimal(s, i + 1, 3, code) == 0 && code <= 255) {
            out += static_cast<char>(code);
            // These three and the loop's own step cover the backslash and its digits.
            i += 3;
        } else {
            out += c; // not an escape: the backslash stays as written
        }
    }
    return out;
}
