// CKbdTranslator: a PC keyboard speaking scan code set 2, as a DAZ485 serial adapter passes
// it on, turned into PC BIOS key codes (scan code high, character low, 0 for function keys).
// Pure: the bytes the keyboard should be sent back and the keys produced are returned.
#pragma once
#include <cstdint>
#include <vector>

class CKbdTranslator {
public:
    static constexpr uint8_t kExtended = 0xE0;
    static constexpr uint8_t kBreak = 0xF0;
    static constexpr uint8_t kSelfTest = 0xAA;
    static constexpr uint8_t kAck = 0xFA;
    static constexpr uint8_t kResend = 0xFE;
    static constexpr uint8_t kSetLeds = 0xED;

    struct Output {
        std::vector<uint8_t> toKeyboard;
        std::vector<uint16_t> keys;
    };

    // One byte from the keyboard.
    Output Feed(uint8_t byte);

private:
    void Press(uint8_t code, Output& out);
    uint16_t Translate(uint8_t code) const;
    void SendLeds(Output& out);

    bool extended_ = false;
    bool release_ = false;
    bool leftShift_ = false, rightShift_ = false, ctrl_ = false, alt_ = false;
    bool caps_ = false, num_ = true;
    std::vector<uint8_t> lastSent_;
};
