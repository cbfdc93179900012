/*
 * Turns the reader's framed messages into badge texts. Each cycle drops stale input, reads one
 * frame, checks its XOR, converts it to a direction sign and digits, and hands the text to
 * Deliver. The two static helpers keep no state between calls; source_ exists only after Setup,
 * which must run before Loop.
 */
#include "readers/thcardtr.h"

#include "vireo/core/debug.h"
#include "vireo/net/serial.h"

namespace {

constexpr uint8_t kStart = 0x02;
constexpr uint8_t kExit = 0x44;
constexpr uint8_t kEntry = 0x84;

} // namespace

CardTRInOut::CardTRInOut(int number, const TermContext& context) : CardReader(number, context) {
    SetClass("CardTRInOut");
}

CardTRInOut::~CardTRInOut() {
    // Called here because source_ and these overrides are gone once the base destructor runs.
    WaitEnd();
}

int CardTRInOut::ReadFrame(CardByteSource& source, std::string& frame) {
    frame.clear();
    uint8_t byte = 0;
    if (source.Get(byte, kByteMs) != 0 || byte != kStart) return 1;
    frame += static_cast<char>(byte);
    for (int i = 0; i < 2; ++i) {
        if (source.Get(byte, kByteMs) != 0) return 1;
        frame += static_cast<char>(byte);
    }
    const size_t length = static_cast<uint8_t>(frame[2]);
    // With length 0 there would be no XOR byte to check. Length 7 gives 3 + 7 = 10 bytes, the size
    // FrameToBadge accepts.
    if (length == 0) return 1;
    for (size_t i = 0; i < length; ++i) {
        if (source.Get(byte, kByteMs) != 0) return 1;
        frame += static_cast<char>(byte);
    }
    const uint8_t received = static_cast<uint8_t>(frame.back());
    const uint8_t computed =
        cardframe::Xor(reinterpret_cast<const uint8_t*>(frame.data()), frame.size() - 1);
    if (received != computed) {
        cardframe::Log(kLevelNotice, "CRC Errata : %x Calc %x", received, computed);
        return 1;
    }
    return 0;
}

std::string CardTRInOut::FrameToBadge(const std::string& frame) {
    if (frame.size() != kFrameSize) return "";
    const uint8_t kind = static_cast<uint8_t>(frame[3]);
    std::string text;
    if (kind == kExit)
        text = "<";
    else if (kind == kEntry)
        text = ">";
    else
        return "";
    // The bytes between the kind and the XOR, two digits each.
    for (size_t i = 4; i + 1 < frame.size(); ++i) {
        // Byte 0x42 passes 4, then 2; the five bytes at 4 to 8 give ten characters after the sign.
        const uint8_t byte = static_cast<uint8_t>(frame[i]);
        text += cardframe::NibbleChar(byte >> 4);
        text += cardframe::NibbleChar(byte & 15);
    }
    return text;
}

int CardTRInOut::Setup() {
    NameThread("CardTRInOut");
    OpenPort();
    source_ = std::make_unique<CardPortSource>(serial_);
    return 0;
}

void CardTRInOut::Begin() {
    SetOnline(true);
}

int CardTRInOut::Loop() {
    if (Wait(kCycleMs) != 0) return 1;
    if (serial_ != nullptr) serial_->FlushInput();
    std::string frame;
    // A bad or missing frame does not fail the loop: the next cycle starts over on a flushed port.
    if (ReadFrame(*source_, frame) != 0) return 0;
    const std::string text = FrameToBadge(frame);
    return !text.empty() && Deliver(text.c_str()) != 0 ? 1 : 0;
}
