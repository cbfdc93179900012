#include "services/schedtab.h"

namespace schedtab {

namespace {

// The terminal output each bit of a pattern's mask drives.
constexpr int kOutputOfBit[8] = {4, 8, 64, 128, 256, 512, 1024, 2048};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The value of text[from, from + count) as hexadecimal, or -1 when any is missing or not a
// hexadecimal digit.
int HexField(std::string_view text, size_t from, size_t count) {
    if (text.size() < from + count) return -1;
    int value = 0;
    for (size_t i = from; i < from + count; ++i) {
        const int digit = HexDigit(text[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

// Bit b of the text read as a bit string, four bits a digit, most significant first.
int Bit(std::string_view text, int b) {
    const size_t digit = static_cast<size_t>(b / 4);
    if (digit >= text.size()) return 0;
    const int value = HexDigit(text[digit]);
    return value < 0 ? 0 : (value >> (3 - b % 4)) & 1;
}

} // namespace

int SlotOf(int hour, int minute) {
    return (hour * 60 + minute) / 5;
}

int DayTable(int weekday) {
    return (weekday + 6) % 7;
}

int SlotValue(std::string_view day, int slot) {
    if (slot < 0 || slot >= kSlotsPerDay) return 0;
    int value = 0;
    for (int b = 3 * slot; b < 3 * slot + 3; ++b)
        value = value << 1 | Bit(day, b);
    return value;
}

Pattern ParsePattern(std::string_view text) {
    Pattern p;
    p.mask = HexField(text, 0, 2);
    p.delay = HexField(text, 2, 4);
    return p;
}

Outputs OutputsOf(int mask) {
    Outputs out;
    for (int bit = 0; bit < 8; ++bit)
        ((mask >> bit) & 1 ? out.on : out.off) |= kOutputOfBit[bit];
    return out;
}

} // namespace schedtab
