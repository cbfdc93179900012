/*
 * Reads texts closed by a configured end sequence from a serial port and delivers each as a badge.
 * Setup opens the port and expands the end sequence, then Loop reads at most one frame per cycle.
 * ReadFrame works on any byte source and keeps nothing between calls.
 */
#include "readers/cardser.h"

#include "vireo/core/debug.h"

namespace {

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

} // namespace

CardReaderSerial::CardReaderSerial(int number, const TermContext& context) : CardReader(number, context) {
    SetClass("CardReaderSerial");
}

CardReaderSerial::~CardReaderSerial() {
    WaitEnd();
}

std::string CardReaderSerial::ExpandEscapes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char next = text[i + 1];
        if (next == '\\' || next == 'n' || next == 'r') {
            out += next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
            ++i;
        } else if (i + 3 < text.size() && IsDigit(next) && IsDigit(text[i + 2]) &&
                   IsDigit(text[i + 3])) {
            const int value = (next - '0') * 100 + (text[i + 2] - '0') * 10 + (text[i + 3] - '0');
            // "\002" gives byte 2; a value above 255 keeps its low byte, so "\300" gives 44.
            out += static_cast<char>(value & 0xFF);
            i += 3;
        } else {
            // An unknown escape keeps its backslash, and the next character is handled in the
            // following round.
            out += text[i];
        }
    }
    return out;
}

CardReaderSerial::FrameResult
CardReaderSerial::ReadFrame(CardByteSource& source, const std::string& end, std::string& text) {
    text.clear();
    // With no end sequence, a zero byte ends the frame.
    const uint8_t first = end.empty() ? 0 : static_cast<uint8_t>(end[0]);
    uint8_t byte = 0;
    for (;;) {
        if (source.Get(byte, kByteMs) != 0) {
            // Silence before the first byte is normal and not logged; silence after it means a
            // broken frame.
            if (text.empty()) return kFrameNone;
            cardframe::Log(kLevelNotice, "Timeout ricezione");
            return kFrameBad;
        }
        if (byte == first) break;
        text += static_cast<char>(byte);
        if (text.size() >= kMaxFrame) {
            cardframe::Log(kLevelNotice, "No end frame");
            return kFrameBad;
        }
    }
    for (size_t i = 1; i < end.size(); ++i) {
        if (source.Get(byte, kByteMs) != 0) {
            cardframe::Log(kLevelNotice, "Timeout endFrame");
            return kFrameBad;
        }
        // The wrong byte is already consumed and is not tried as the start of another frame.
        if (byte != static_cast<uint8_t>(end[i])) {
            cardframe::Log(kLevelNotice, "Endframe %02x (%d) errato", byte, static_cast<int>(i));
            return kFrameBad;
        }
    }
    return kFrameOk;
}

int CardReaderSerial::Setup() {
    NameThread("CardReaderSerial");
    // Must come before the source is made, because it sets serial_. If it fails, the source gets a
    // null port, and reads wait and fail.
    OpenPort();
    source_ = std::make_unique<CardPortSource>(serial_);
    // The cut comes before the expansion, so the limit counts the escapes as written.
    end_ = ExpandEscapes(Param("PC").substr(0, kMaxFrame));
    if (end_.empty()) LogWarning("Reader # %d: no end of frame (PC%d)", number_, number_);
    return 0;
}

void CardReaderSerial::Begin() {
    SetOnline(true);
}

int CardReaderSerial::Loop() {
    if (Wait(kCycleMs) != 0) return 1;
    std::string text;
    if (ReadFrame(*source_, end_, text) != kFrameOk) return 0;
    return Deliver(("<" + text).c_str()) != 0 ? 1 : 0;
}
