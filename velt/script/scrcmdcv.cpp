// Text and number commands: parts of texts, character codes, the check values and the
// conversions between the tag codes of the readers. Results go to the variable in token 1
// (token 2 for the tag conversions, which name their input first).
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "script/scrcmdint.h"
#include "vireo/core/checksum.h"
#include "vireo/core/string.h"

namespace scrcmd {

namespace {

// The three sizes belong together: 10 hexadecimal digits are 40 bits, and with two bits in front
// they make the 42 bits of 14 octal digits.
constexpr int kTagDigits = 10;
constexpr int kFaacDigits = 14;
constexpr int kTagBits = 40;
// Order in which a tag's digits are read: the bytes of the tag swapped.
constexpr int kSwapped[kTagDigits] = {1, 0, 3, 2, 5, 4, 7, 6, 9, 8};
// F1 .. F9 of the keyboard, in steps of 256.
constexpr int kKeyF1 = 15104;
// F9 lies eight steps above F1: 15104 + 8 * 256 = 17152.
constexpr int kKeyF9 = 17152;

// Bit b of a hexadecimal bit string (bit 0 the top bit of the first digit); a character that
// is not a hexadecimal digit holds no set bit.
bool HexBitAt(std::string_view hex, int64_t b) {
    // There is no bounds check here: b must lie in [0, 4 * size), which FindSetBit ensures by
    // clipping its range and HexBitSearch by testing pos.
    const int digit = HexValue(hex[static_cast<size_t>(b / 4)]);
    // For "04" and b = 5 the digit is '4' and the shift 3 - 1 = 2, which gives 1. Testing digit >
    // 0 first keeps the negative value of a bad character out of the shift.
    return digit > 0 && (digit >> (3 - b % 4) & 1) != 0;
}

// First set bit in [from, to) going up, or down when down is set; -1 when none.
int FindSetBit(std::string_view hex, int64_t from, int64_t to, bool down) {
    // Clipping lets callers pass any position; a range that ends up empty gives -1.
    from = std::max<int64_t>(from, 0);
    to = std::min<int64_t>(to, static_cast<int64_t>(hex.size()) * 4);
    if (down) {
        for (int64_t b = to - 1; b >= from; --b)
            if (HexBitAt(hex, b)) return static_cast<int>(b);
    } else {
        for (int64_t b = from; b < to; ++b)
            if (HexBitAt(hex, b)) return static_cast<int>(b);
    }
    return -1;
}

// The text's part [start, start + count) held inside the text.
std::string_view Part(std::string_view text, int64_t start, int64_t count) {
    // start is held first, so size - start cannot be negative when it bounds count. In "ABCDE",
    // start 3 and count 9 give "DE".
    const int64_t size = static_cast<int64_t>(text.size());
    start = std::clamp<int64_t>(start, 0, size);
    count = std::clamp<int64_t>(count, 0, size - start);
    return text.substr(static_cast<size_t>(start), static_cast<size_t>(count));
}

} // namespace

// ---- pure conversions ----

uint8_t Crc8Maxim(std::string_view text) {
    // Works on the characters of the text as they stand, so hexadecimal digits are not turned into
    // bytes first. Bits leave at the low end, which is why the shifts go right and 0x8C is in
    // reversed bit order.
    uint8_t crc = 0;
    for (const char c : text) {
        crc ^= static_cast<uint8_t>(c);
        for (int i = 0; i < 8; ++i)
            crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C)
                            : static_cast<uint8_t>(crc >> 1);
    }
    return crc;
}

// Lays the tag out as one row of bits, pairs of digits swapped and each digit low bit first, then
// cuts the row into octal digits, high bit first. Tag "1000000000" sets only bit 6 of the row, the
// top of group 2, and gives "00400000000000". On false, faac is untouched.
bool TagToFaac(std::string_view tag, std::string& faac) {
    if (tag.size() != kTagDigits) return false;
    bool bits[2 + kTagBits] = {}; // two zero bits in front
    for (int k = 0; k < kTagDigits; ++k) {
        const int digit = HexValue(tag[kSwapped[k]]);
        if (digit < 0) return false;
        for (int b = 0; b < 4; ++b)
            bits[2 + 4 * k + b] = (digit >> b & 1) != 0;
    }
    faac.clear();
    for (int group = 0; group < kFaacDigits; ++group) {
        const bool* g = bits + 3 * group;
        faac += static_cast<char>('0' + (g[0] << 2 | g[1] << 1 | g[2]));
    }
    return true;
}

// Undoes TagToFaac step by step, so a change to the bit order of one must be made in both. Only
// the length can make it fail; the mask brings each character into 0 to 7.
bool FaacToTag(std::string_view faac, std::string& tag) {
    if (faac.size() != kFaacDigits) return false;
    bool bits[3 * kFaacDigits];
    for (int i = 0; i < kFaacDigits; ++i) {
        const int value = (faac[i] - '0') & 7;
        for (int b = 0; b < 3; ++b)
            bits[3 * i + b] = (value >> (2 - b) & 1) != 0;
    }
    tag.assign(kTagDigits, '0');
    const bool* data = bits + 2; // the two bits put in front are dropped
    for (int k = 0; k < kTagDigits; ++k) {
        // "00400000000000" sets data[4], which is k = 1, b = 0: digit 1, stored at kSwapped[1] =
        // 0, gives back "1000000000".
        unsigned digit = 0;
        for (int b = 0; b < 4; ++b)
            digit |= static_cast<unsigned>(data[4 * k + b]) << b;
        tag[kSwapped[k]] = HexChar(digit);
    }
    return true;
}

// Finding no bit is still a success, with result -1; false means an unknown mode and leaves result
// unset. In "50" bits 1 and 3 are set: mode 0 gives 1, mode 1 gives 3, mode 2 from 3 gives -1 and
// mode 4 from 3 wraps to 1.
bool HexBitSearch(std::string_view hex, int64_t pos, int mode, int& result) {
    const int64_t bits = static_cast<int64_t>(hex.size()) * 4;
    switch (mode) {
    case 0:
        result = FindSetBit(hex, 0, bits, false);
        return true;
    case 1:
        result = FindSetBit(hex, 0, bits, true);
        return true;
    case 2:
    case 4:
        result = FindSetBit(hex, pos + 1, bits, false);
        // The second search covers the whole text, pos included, so a lone set bit at pos is found
        // again.
        if (result < 0 && mode == 4) result = FindSetBit(hex, 0, bits, false);
        return true;
    case 3:
    case 5:
        result = FindSetBit(hex, 0, pos, true);
        if (result < 0 && mode == 5) result = FindSetBit(hex, 0, bits, true);
        return true;
    case 6:
        result = pos >= 0 && pos < bits ? HexBitAt(hex, pos) : -1;
        return true;
    default:
        return false;
    }
}

// Moves each set bit of the tag to the place map names, two decimal digits per tag bit, starting
// from the lowest bit of the last digit. A tag ending in '5' has bits 0 and 2 set; with map
// "030201" they go to 3 and 1, giving 8 + 2 = 10. The tag must hold at least 10 digits, which
// Tag2Other checks.
int64_t TagToOther(std::string_view tag, std::string_view map) {
    std::string targets(map);
    // A short map is filled up with 99, a target outside the 40 bits, so the bits it does not name
    // are dropped below.
    while (targets.size() < 2 * kTagBits)
        targets += "99";
    int64_t result = 0;
    for (int i = 0; i < kTagBits; ++i) {
        const int digit = HexValue(tag[tag.size() - 1 - i / 4]);
        if (digit < 0 || (digit >> (i % 4) & 1) == 0) continue;
        const int target = (targets[2 * i] - '0') * 10 + (targets[2 * i + 1] - '0');
        if (target >= 0 && target < kTagBits) result |= int64_t{1} << target;
    }
    return result;
}

uint64_t HidNumber(std::string_view octal) {
    uint64_t value = 0;
    const size_t n = octal.size();
    // From the right, 3 bits a character; what lies past 64 bits is lost.
    for (size_t i = 0; i < n && 3 * i < 64; ++i)
        value |= static_cast<uint64_t>((octal[n - 1 - i] - '0') & 7) << (3 * i);
    // With 16 characters the lowest bit is dropped and the 24 above it are kept: fourteen zeros
    // and "12", octal for 10, give 5. Other lengths keep the whole value, so "17" gives 15.
    if (n == 16) value = (value >> 1) & 0xFFFFFF;
    return value;
}

// A function key and its digit give the same number: F2 is 15360, and 256 / 256 + 1 = 2, as for
// '2'. Other codes come back unchanged.
int KeyToNumber(int key) {
    if (key >= kKeyF1 && key <= kKeyF9 && (key - kKeyF1) % 256 == 0)
        return (key - kKeyF1) / 256 + 1;
    if (key >= '0' && key <= '9') return key - '0';
    return key;
}

// ---- the commands ----

int SLen(CScript& s) {
    return SetVarInt(s, 1, static_cast<int64_t>(s.TokenText(2).size()));
}

int SLeft(CScript& s) {
    return SetVar(s, 1, Part(s.TokenText(2), 0, Int(s, 3, 0)));
}

int SRight(CScript& s) {
    const std::string& text = s.TokenText(2);
    // n is held to the text's length before the start is worked out from it, so asking for too
    // many characters gives the whole text.
    const int64_t n = std::clamp<int64_t>(Int(s, 3, 0), 0, static_cast<int64_t>(text.size()));
    return SetVar(s, 1, Part(text, static_cast<int64_t>(text.size()) - n, n));
}

int SSubstr(CScript& s) {
    const std::string& text = s.TokenText(2);
    // Without a count the whole length is asked for, and Part cuts it to what follows the start.
    return SetVar(s, 1, Part(text, Int(s, 3, 0), Int(s, 4, static_cast<int>(text.size()))));
}

int StrChr(CScript& s) {
    const std::string& text = s.TokenText(2);
    const std::string& c = s.TokenText(3);
    // Only the first character of token 3 is looked for; an empty token counts as not found.
    const size_t at = c.empty() ? std::string::npos : text.find(c[0]);
    return SetVarInt(s, 1, at == std::string::npos ? -1 : static_cast<int64_t>(at));
}

int Chr(CScript& s) {
    const int code = Int(s, 2, 32);
    if (code < 0 || code > 255) return s.Error("CHR code %d out of range", code);
    // Code 0 ends a text: it gives the empty text.
    return SetVar(s, 1, code == 0 ? std::string() : std::string(1, static_cast<char>(code)));
}

int Asc(CScript& s) {
    // Codes from 128 up come out negative, 200 as -56, and an empty text gives 0, its terminator.
    return SetVarInt(s, 1, static_cast<signed char>(s.TokenText(2)[0]));
}

int HexByte(CScript& s) {
    const std::string& text = s.TokenText(2);
    const int offset = Int(s, 3, 0);
    // The sign is tested first because a negative offset would turn into a huge size_t. The offset
    // counts digits, not bytes: 2 in "0A1F" reads "1F", 31.
    if (offset < 0 || static_cast<size_t>(offset) + 2 > text.size())
        return s.Error("HEXBYTE offset %d outside %s", offset, text.c_str());
    const int64_t value = ParseHex(std::string_view(text).substr(static_cast<size_t>(offset)), 2);
    if (value < 0) return s.Error("HEXBYTE %s: no hexadecimal digits at %d", text.c_str(), offset);
    return SetVarInt(s, 1, value);
}

int HexBit(CScript& s) {
    const std::string& hex = s.TokenText(2);
    const int pos = Int(s, 3, 0);
    const int mode = Int(s, 4, 0);
    int result;
    if (!HexBitSearch(hex, pos, mode, result)) {
        s.LogError("Unknow HexBit mode %d", mode);
        return 1;
    }
    s.LogInfo("hexbit %s %d %d = %d", hex.c_str(), pos, mode, result);
    return SetVarInt(s, 1, result);
}

int Crc8(CScript& s) {
    char text[4];
    snprintf(text, sizeof text, "%02X", static_cast<unsigned>(Crc8Maxim(s.TokenText(2))));
    return SetVar(s, 1, text);
}

int Mod10(CScript& s) {
    const std::string& digits = s.TokenText(2);
    return SetVar(s, 1, std::string(1, LuhnDigit(digits.c_str(), digits.size())));
}

int Tag2Faac(CScript& s) {
    std::string faac;
    if (!TagToFaac(s.TokenText(1), faac)) return 1;
    s.LogNotice("Tag2Faac : %s ==> %s", s.GetToken(1), faac.c_str());
    return SetVar(s, 2, faac);
}

int Faac2Tag(CScript& s) {
    std::string tag;
    if (!FaacToTag(s.TokenText(1), tag)) return 1;
    s.LogNotice("Faac2Tag : %s ==> %s", s.GetToken(1), tag.c_str());
    return SetVar(s, 2, tag);
}

int Tag2Other(CScript& s) {
    const std::string& tag = s.TokenText(1);
    if (tag.size() != kTagDigits) return s.Error("tag2other: tag %s not valid", tag.c_str());
    return SetVarInt(s, 3, TagToOther(tag, s.TokenText(2)));
}

int Hid(CScript& s) {
    // The table asks for only 2 tokens, but the result goes to the variable in token 2, so the
    // third is checked here.
    if (s.CheckArgs(3)) return 1;
    const uint64_t value = HidNumber(s.TokenText(1));
    char text[24];
    // Printed as unsigned, since a long input can set the top bit.
    snprintf(text, sizeof text, "%" PRIu64, value);
    s.LogInfo("HID From '%s' to '%s'", s.GetToken(1), text);
    return SetVar(s, 2, text);
}

int Key2Number(CScript& s) {
    return SetVarInt(s, 1, KeyToNumber(Int(s, 2, 0)));
}

} // namespace scrcmd
