/*
 * Follows a keyboard's byte stream as a small state machine. Prefix bytes only set flags, which
 * the next key byte uses and clears; modifier keys change held state, and presses of other keys
 * are looked up in one of the tables. A lock key yields no key code but an LED command for the
 * keyboard, kept so that it can be repeated when asked for. Bytes must be fed in the order they
 * arrive, since each is read in the light of those before it.
 */
#include "daz485/dazkbd.h"

#include <cctype>

namespace {

// Scan code set 2 of a key, its BIOS scan code, its character and its shifted character
// (0 for keys without one).
struct KeyRow {
    uint8_t set2, bios;
    char normal, shifted;
};

// Shifted tab has character 0 and so gives 0x0F00, unlike plain tab with 0x0F09.
constexpr KeyRow kKeys[] = {
    {0x1C, 0x1E, 'a', 'A'},   {0x32, 0x30, 'b', 'B'},   {0x21, 0x2E, 'c', 'C'},
    {0x23, 0x20, 'd', 'D'},   {0x24, 0x12, 'e', 'E'},   {0x2B, 0x21, 'f', 'F'},
    {0x34, 0x22, 'g', 'G'},   {0x33, 0x23, 'h', 'H'},   {0x43, 0x17, 'i', 'I'},
    {0x3B, 0x24, 'j', 'J'},   {0x42, 0x25, 'k', 'K'},   {0x4B, 0x26, 'l', 'L'},
    {0x3A, 0x32, 'm', 'M'},   {0x31, 0x31, 'n', 'N'},   {0x44, 0x18, 'o', 'O'},
    {0x4D, 0x19, 'p', 'P'},   {0x15, 0x10, 'q', 'Q'},   {0x2D, 0x13, 'r', 'R'},
    {0x1B, 0x1F, 's', 'S'},   {0x2C, 0x14, 't', 'T'},   {0x3C, 0x16, 'u', 'U'},
    {0x2A, 0x2F, 'v', 'V'},   {0x1D, 0x11, 'w', 'W'},   {0x22, 0x2D, 'x', 'X'},
    {0x35, 0x15, 'y', 'Y'},   {0x1A, 0x2C, 'z', 'Z'},   {0x16, 0x02, '1', '!'},
    {0x1E, 0x03, '2', '@'},   {0x26, 0x04, '3', '#'},   {0x25, 0x05, '4', '$'},
    {0x2E, 0x06, '5', '%'},   {0x36, 0x07, '6', '^'},   {0x3D, 0x08, '7', '&'},
    {0x3E, 0x09, '8', '*'},   {0x46, 0x0A, '9', '('},   {0x45, 0x0B, '0', ')'},
    {0x4E, 0x0C, '-', '_'},   {0x55, 0x0D, '=', '+'},   {0x54, 0x1A, '[', '{'},
    {0x5B, 0x1B, ']', '}'},   {0x4C, 0x27, ';', ':'},   {0x52, 0x28, '\'', '"'},
    {0x0E, 0x29, '`', '~'},   {0x5D, 0x2B, '\\', '|'},  {0x41, 0x33, ',', '<'},
    {0x49, 0x34, '.', '>'},   {0x4A, 0x35, '/', '?'},   {0x29, 0x39, ' ', ' '},
    {0x5A, 0x1C, '\r', '\r'}, {0x66, 0x0E, '\b', '\b'}, {0x76, 0x01, 0x1B, 0x1B},
    {0x0D, 0x0F, '\t', 0},    {0x05, 0x3B, 0, 0},       {0x06, 0x3C, 0, 0},
    {0x04, 0x3D, 0, 0},       {0x0C, 0x3E, 0, 0},       {0x03, 0x3F, 0, 0},
    {0x0B, 0x40, 0, 0},       {0x83, 0x41, 0, 0},       {0x0A, 0x42, 0, 0},
    {0x01, 0x43, 0, 0},       {0x09, 0x44, 0, 0},       {0x78, 0x85, 0, 0},
    {0x07, 0x86, 0, 0},       {0x7C, 0x37, '*', '*'},   {0x7B, 0x4A, '-', '-'},
    {0x79, 0x4E, '+', '+'},
};

// The numeric keypad: with num lock its digit, without it the cursor key.
struct PadRow {
    uint8_t set2, bios;
    char digit;
};

constexpr PadRow kPad[] = {
    {0x70, 0x52, '0'}, {0x69, 0x4F, '1'}, {0x72, 0x50, '2'}, {0x7A, 0x51, '3'},
    {0x6B, 0x4B, '4'}, {0x73, 0x4C, '5'}, {0x74, 0x4D, '6'}, {0x6C, 0x47, '7'},
    {0x75, 0x48, '8'}, {0x7D, 0x49, '9'}, {0x71, 0x53, '.'},
};

// Keys after the extended prefix: the cursor block, keypad enter and slash.
struct ExtendedRow {
    uint8_t set2;
    // The finished key code, so shift, ctrl, alt and num lock don't change these keys.
    uint16_t key;
};

constexpr ExtendedRow kExtendedKeys[] = {
    {0x75, 0x4800}, {0x72, 0x5000}, {0x6B, 0x4B00}, {0x74, 0x4D00}, {0x6C, 0x4700}, {0x69, 0x4F00},
    {0x7D, 0x4900}, {0x7A, 0x5100}, {0x70, 0x5200}, {0x71, 0x5300}, {0x5A, 0x1C0D}, {0x4A, 0x352F},
};

constexpr uint8_t kLeftShift = 0x12, kRightShift = 0x59, kCtrl = 0x14, kAlt = 0x11;
constexpr uint8_t kCapsLock = 0x58, kNumLock = 0x77;

} // namespace

CKbdTranslator::Output CKbdTranslator::Feed(uint8_t byte) {
    Output out;
    switch (byte) {
    // A restarted keyboard holds no keys, so modifiers, pending prefixes, caps lock and the last
    // command are dropped, and num lock returns to on.
    case kSelfTest:
        *this = CKbdTranslator();
        return out;
    case kAck:
        return out;
    case kResend:
        // Repeats the whole two-byte LED command; before the first one lastSent_ is empty and
        // nothing is sent.
        out.toKeyboard = lastSent_;
        return out;
    case kExtended:
        extended_ = true;
        return out;
    case kBreak:
        release_ = true;
        return out;
    default:
        break;
    }
    // The release mark is used up here, but extended_ must last until the key is handled, because
    // Press and Translate read it. E0 F0 75 thus ends as a release and gives no key.
    const bool released = release_;
    release_ = false;
    switch (byte) {
    case kLeftShift:
        // Set 2 keyboards send an extended 0x12 around some cursor keys; taking it for a real
        // shift would upset the held state.
        if (!extended_) leftShift_ = !released;
        break;
    case kRightShift:
        rightShift_ = !released;
        break;
    case kCtrl:
        // The prefix is not looked at, so left and right ctrl share one flag, as the two alt keys
        // do below.
        ctrl_ = !released;
        break;
    case kAlt:
        alt_ = !released;
        break;
    default:
        if (!released) Press(byte, out);
        break;
    }
    extended_ = false;
    return out;
}

void CKbdTranslator::SendLeds(Output& out) {
    // Num lock is bit 1 and caps lock bit 2, so both on gives 6.
    const uint8_t leds = static_cast<uint8_t>((num_ ? 2 : 0) | (caps_ ? 4 : 0));
    lastSent_ = {kSetLeds, leds};
    out.toKeyboard = lastSent_;
}

void CKbdTranslator::Press(uint8_t code, Output& out) {
    if (!extended_ && code == kCapsLock) {
        caps_ = !caps_;
        SendLeds(out);
        return;
    }
    if (!extended_ && code == kNumLock) {
        num_ = !num_;
        SendLeds(out);
        return;
    }
    const uint16_t key = Translate(code);
    if (key != 0) out.keys.push_back(key);
}

uint16_t CKbdTranslator::Translate(uint8_t code) const {
    if (extended_) {
        for (const ExtendedRow& row : kExtendedKeys)
            if (row.set2 == code) return row.key;
        return 0;
    }
    for (const PadRow& row : kPad) {
        if (row.set2 != code) continue;
        // With num lock on, 0x75 gives 0x4838, the character "8"; with it off, 0x4800. Shift has
        // no part in this.
        if (num_) return static_cast<uint16_t>(row.bios << 8 | static_cast<uint8_t>(row.digit));
        return static_cast<uint16_t>(row.bios << 8);
    }
    for (const KeyRow& row : kKeys) {
        if (row.set2 != code) continue;
        const bool shift = leftShift_ || rightShift_;
        char c = shift ? row.shifted : row.normal;
        // Caps lock reverses shift for letters only: caps with shift and "a" gives "a", while "1"
        // stays "1".
        if (std::isalpha(static_cast<unsigned char>(row.normal)) && caps_)
            c = shift ? row.normal : row.shifted;
        // Ctrl overrides shift and caps lock: "c" becomes 3, so the key is 0x2E03.
        if (ctrl_ && std::isalpha(static_cast<unsigned char>(row.normal)))
            c = static_cast<char>(row.normal & 0x1F);
        // Tested last so that alt wins over ctrl; alt with "a" gives 0x1E00.
        if (alt_) c = 0;
        return static_cast<uint16_t>(row.bios << 8 | static_cast<uint8_t>(c));
    }
    return 0;
}
