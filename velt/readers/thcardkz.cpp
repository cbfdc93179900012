/*
 * Talks to a reader head over a serial line: one-letter commands in parentheses go out, and frames
 * in parentheses followed by two checksum characters come back. CTermHead holds the protocol and
 * CardReaderKZ drives it. Setup opens the port and makes the head, Begin asks its version and
 * sends 'A', and Loop then reads badges, delivering each between an 'X' and an 'A'. While no badge
 * comes, Loop repeats 'A' whenever retry_ expires and sets the online state from the answer.
 */
#include "readers/thcardkz.h"

#include "vireo/app/app.h"
#include "vireo/core/debug.h"
#include "vireo/net/serial.h"
#include "vireo/platform/pltime.h"

namespace {

constexpr int kByteMs = 100;
constexpr int kTrailerMs = 10;

// Two decimal digits at text[at]; -1 when they are not there.
int TwoDigits(const std::string& text, size_t at) {
    if (at + 2 > text.size()) return -1;
    const char a = text[at];
    const char b = text[at + 1];
    if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
    return (a - '0') * 10 + (b - '0');
}

} // namespace

CTermHead::CTermHead(CSerial* port) : port_(port), source_(port) {
    SetClass("CTermHead");
}

// The low half comes first and each half becomes a letter from 'A' to 'P': 0x30 gives 'A' then
// 'D'.
void CTermHead::Checksum(const std::string& frame, char& first, char& second) {
    const uint8_t x = cardframe::Xor(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
    first = static_cast<char>('A' + (x & 15));
    second = static_cast<char>('A' + (x >> 4));
}

CTermHead::FrameResult CTermHead::ReadFrame(CardByteSource& source, bool checksums, int wait,
                                            std::string& text) {
    text.clear();
    uint8_t byte = 0;
    const uint32_t start = CSys::GetTickCount();
    for (;;) {
        // The wait covers all bytes skipped before '(', not each one. The unsigned difference
        // stays right when the tick count wraps, and the 1 ms minimum still lets a byte already
        // received be read.
        const int left = wait - static_cast<int>(CSys::GetTickCount() - start);
        if (source.Get(byte, left > 0 ? left : 1) != 0) return kFrameNone;
        if (byte == '(') break;
    }
    std::string frame = "(";
    for (;;) {
        if (source.Get(byte, kByteMs) != 0) {
            cardframe::Log(kLevelNotice, "%s ==> frame cut short",
                           cardframe::Printable(frame).c_str());
            return kFrameBad;
        }
        frame += static_cast<char>(byte);
        if (byte == ')') break;
        // The opening '(' is part of the size, hence the extra 1: up to kMaxFrame characters may
        // stand between the parentheses.
        if (frame.size() > static_cast<size_t>(kMaxFrame) + 1) {
            cardframe::Log(kLevelNotice, "%s ==> frame too long",
                           cardframe::Printable(frame.substr(0, 40)).c_str());
            return kFrameBad;
        }
    }
    uint8_t sum[2] = {0, 0};
    // Read even when checksums are off, so that the two characters do not stay in front of the
    // next frame.
    const bool gotSum = source.Get(sum[0], kByteMs) == 0 && source.Get(sum[1], kByteMs) == 0;
    // One trailing byte is taken if it comes within kTrailerMs; its absence is no error.
    source.Get(byte, kTrailerMs);
    if (checksums) {
        char first, second;
        // The sum is taken over the frame with both parentheses.
        Checksum(frame, first, second);
        if (!gotSum || sum[0] != first || sum[1] != second) {
            cardframe::Log(kLevelWarning, "%s ==> Chksum errata %c%c",
                           cardframe::Printable(frame).c_str(), gotSum ? sum[0] : ' ',
                           gotSum ? sum[1] : ' ');
            return kFrameBad;
        }
    }
    text = frame.substr(1, frame.size() - 2);
    return kFrameOk;
}

int CTermHead::ParseVersion(const std::string& text, int& hardware, int& software) {
    // Offsets 2, 5, 8 and 11 of the frame, whose '(' is not part of the text.
    const int hw1 = TwoDigits(text, 1), hw2 = TwoDigits(text, 4);
    const int sw1 = TwoDigits(text, 7), sw2 = TwoDigits(text, 10);
    if (hw1 < 0 || hw2 < 0 || sw1 < 0 || sw2 < 0) return 1;
    hardware = hw1 * 256 + hw2;
    software = sw1 * 256 + sw2;
    return 0;
}

int CTermHead::Send(char letter) {
    const char command[3] = {'(', letter, ')'};
    if (port_ == nullptr) {
        // Takes as long as an unanswered command would, so retry loops do not spin without a port.
        CSys::Sleep(kAnswerMs);
        return 1;
    }
    return port_->Write(command, 3, kAnswerMs);
}

int CTermHead::Command(char letter) {
    for (int attempt = 0; attempt < kCommandTries && !Stopping(); ++attempt) {
        if (Send(letter) != 0) continue;
        // The answer to '?' is a whole frame, which GetVersion reads itself; waiting for a 'Y'
        // here would swallow it.
        if (letter == '?') return 0;
        const uint32_t start = CSys::GetTickCount();
        uint8_t byte = 0;
        for (;;) {
            const int left = kAnswerMs - static_cast<int>(CSys::GetTickCount() - start);
            if (left <= 0 || source_.Get(byte, left) != 0) break;
            // Anything before the 'Y' is discarded, and one more byte of any value must follow it;
            // otherwise the command is sent again.
            if (byte == 'Y') {
                if (source_.Get(byte, kByteMs) == 0) return 0;
                break;
            }
        }
    }
    return 1;
}

int CTermHead::GetVersion(int& hardware, int& software) {
    for (int attempt = 0; attempt < kCommandTries && !Stopping(); ++attempt) {
        // Each attempt sends a new '?', so a damaged or misunderstood answer is asked for again.
        if (Command('?') != 0) continue;
        std::string text;
        if (ReadFrame(source_, checksums_, kAnswerMs, text) != kFrameOk) continue;
        if (ParseVersion(text, hardware, software) == 0) return 0;
        LogNotice("Version '%s' not understood", cardframe::Printable(text).c_str());
    }
    return 1;
}

int CTermHead::ReadBadge(std::string& text, int wait) {
    if (ReadFrame(source_, checksums_, wait, text) != kFrameOk) return 1;
    // Sent for every intact frame, before the length is judged, so a badge refused as too long is
    // acknowledged as well. A damaged frame gets no 'Y'.
    Send('Y');
    if (text.size() >= static_cast<size_t>(kMaxBadge)) {
        LogNotice("Badge of %d characters refused", static_cast<int>(text.size()));
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------

CardReaderKZ::CardReaderKZ(int number, const TermContext& context) : CardReader(number, context) {
    SetClass("CardReaderKZ");
}

CardReaderKZ::~CardReaderKZ() {
    // The thread runs this class's overrides and uses head_, so it must end before the members are
    // destroyed.
    WaitEnd();
}

int CardReaderKZ::Setup() {
    NameThread("CardReaderKZ");
    OpenPort();
    head_ = std::make_unique<CTermHead>(serial_);
    head_->SetChecksums(true);
    // Without a head its start-up takes many seconds: a pause is followed between attempts.
    head_->SetStepCheck([this] { return cardframe::PausePoint(*this); });
    return 0;
}

void CardReaderKZ::Begin() {
    int hardware = 0, software = 0;
    // A missing version does not stop the start: 'A' is tried anyway, and if that fails Loop keeps
    // trying.
    if (head_->GetVersion(hardware, software) != 0) {
        LogError("Inizializzazione Testina");
    } else {
        LogNotice("Testina HW %04d SW %04d", hardware, software);
        // The hardware number must match exactly, the software may be newer; a mismatch is only
        // logged.
        if (hardware != kMinHardware || software < kMinSoftware)
            LogWarning("Errore firmware H %d S %d invece di H %d S %d", hardware, software,
                       kMinHardware, kMinSoftware);
    }
    if (head_->Command('A') != 0)
        LogError("Errore startup testina");
    else
        SetOnline(true);
    retry_.Start();
}

int CardReaderKZ::Loop() {
    CheckPause();
    std::string text;
    if (head_->ReadBadge(text, kReadWaitMs) == 0) {
        // Taken once the frame is in and acknowledged, so the span given to NoteReleased includes
        // the 'X' exchange and the delivery.
        const uint64_t received = vireo::platform::MonotonicMicros();
        head_->Command('X');
        // When delivery fails, Loop returns 1 without noting the release or sending the closing
        // 'A'.
        if (Deliver(text.c_str()) != 0) return 1;
        NoteReleased(received);
        head_->Command('A');
        return 0;
    }
    if (!retry_.Expired()) return 0;
    const bool ready = head_->Command('A') == 0;
    if (!ready && !warned_) LogError("Testina non pronta");
    // One error per run of failures: the flag clears once the head answers, so a later failure is
    // logged again.
    warned_ = !ready;
    SetOnline(ready);
    retry_.Start();
    return 0;
}
