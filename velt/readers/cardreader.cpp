/*
 * Carries a badge from any reader thread to the terminal, one at a time across all readers. A
 * reader takes bytes from a CardByteSource, forms a text and calls Deliver, directly or through
 * TagToBadge. Deliver cleans a private copy, takes the process-wide lock, applies the direction
 * override and the repeat filter, and keeps the lock while the badge target works. The settings
 * are read once in the constructor, and OpenPort applies those of the serial port.
 */
#include "readers/cardreader.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/badges.h"
#include "core/cfgterm.h"
#include "core/vars.h"
#include "vireo/app/app.h"
#include "vireo/core/config.h"
#include "vireo/core/debug.h"
#include "vireo/platform/plthread.h"
#include "vireo/platform/pltime.h"
#include "vireo/core/sem.h"
#include "vireo/net/serial.h"

namespace {

std::atomic<CardReader*> currentReader{nullptr};

// One badge enters the terminal at a time, whichever reader read it.
CCriticalSection& CommonLock() {
    static CCriticalSection lock;
    return lock;
}

constexpr int kTryStepMs = 10;
constexpr const char* kRuler = "0123456789012345678901234567890";

// The terminal's output word, as the lights of the base reader drive it: 0 clears the bits of
// mask, 1 sets them, 2 toggles them.
void OutputOp(TermOutputs& outputs, int value, int mask) {
    // Each bit is handled by its own state: toggling mask 3 turns output 01 into 10, not into 00
    // or 11.
    for (int bit = 1; bit <= mask; bit <<= 1) {
        if ((mask & bit) == 0) continue;
        bool on = value == 2 ? (outputs.GetOutput() & bit) == 0 : value != 0;
        outputs.SetOutput(bit, on);
    }
}

// Reads the decimal digits of text[from, to) that are there: a short text gives what it has.
uint64_t DecimalField(const char* text, size_t from, size_t to) {
    uint64_t value = 0;
    size_t length = std::strlen(text);
    // The field ends at the first character that is not a digit, so "12A4" gives 12, and a field
    // with no digits gives 0.
    for (size_t i = from; i < to && i < length; ++i) {
        if (text[i] < '0' || text[i] > '9') break;
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return value;
}

} // namespace

void SetCurrentReader(CardReader* reader) {
    currentReader = reader;
}

CardReader* GetCurrentReader() {
    return currentReader;
}

// ---------------------------------------------------------------------------------------------

// Waits in steps, so that a reader waiting for a card sees a stop within one step rather than
// at the end of its read time.
int CardPortSource::Get(uint8_t& byte, int timeout) {
    constexpr int kStopStepMs = 100;
    // A time-out of 0 or less still tries the port once, for 1 ms.
    int left = timeout > 0 ? timeout : 1;
    for (;;) {
        const int step = std::min(left, kStopStepMs);
        if (port_ != nullptr) {
            if (port_->ReadByte(byte, step) == 0) return 0;
        } else {
            // Without a port the time is slept away, so that a reader's loop keeps its pace
            // instead of spinning.
            CSys::Sleep(static_cast<uint32_t>(step));
        }
        left -= step;
        if (left <= 0 || IsShutdownRequested()) return 1;
    }
}

int CardBufferSource::Get(uint8_t& byte, int) {
    if (pos_ >= size_) return 1;
    byte = data_[pos_++];
    return 0;
}

namespace cardframe {

uint8_t Xor(const uint8_t* data, size_t size) {
    uint8_t x = 0;
    for (size_t i = 0; i < size; ++i)
        x ^= data[i];
    return x;
}

char NibbleChar(unsigned nibble) {
    return static_cast<char>('0' + (nibble & 15));
}

std::string Printable(const uint8_t* data, size_t size) {
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] >= 0x20 && data[i] < 0x7F) {
            out += static_cast<char>(data[i]);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "<%02X>", data[i]);
            out += hex;
        }
    }
    return out;
}

std::string Printable(const std::string& text) {
    return Printable(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

void Log(int level, const char* format, ...) {
    if (gDebug == nullptr) return;
    va_list args;
    va_start(args, format);
    gDebug->PrintV(level, format, args);
    va_end(args);
}

bool PausePoint(CThreadTermGroup& owner) {
    if (CThreadTermGroup::Current() == &owner) owner.CheckPause();
    return IsShutdownRequested() != 0;
}

} // namespace cardframe

// ---------------------------------------------------------------------------------------------

CardReader::CardReader(int number, const TermContext& context)
    : CThreadTermGroup(0, 0), context_(context), config_(context.config), number_(number) {
    SetClass("CardReader");
    type_ = ParamInt("TYPE");
    port_ = ParamInt("PORT");
    verso_ = ParamInt("VERSO");
    code_ = ParamInt("CODE");
    istanza_ = ParamInt("ISTANZA");
    baud_ = static_cast<unsigned>(ParamInt("BAUD"));
    const std::string parity = Param("PARITY").substr(0, 15);
    parity_ = parity.empty() ? 'N' : parity[0];
    data_ = ParamInt("DATA");
    stop_ = ParamInt("STOP");
    entryChar_ = config_.GetEntryChar();
    exitChar_ = config_.GetExitChar();
    int minTime = config_.GetInt("BADGE", "MINTIME");
    // GetInt alone does not show whether the key is there, so the key is looked up: a missing one
    // gives 1000 ms, while a written 0 stays 0.
    if (config_.FindKey("BADGE", "MINTIME") == nullptr) minTime = kDefaultMinTime;
    // Negative values become 0 before the cast; -1 would otherwise turn into a time-out of
    // 4294967295 ms.
    repeat_.SetTimeout(minTime > 0 ? static_cast<uint32_t>(minTime) : 0);
    char name[CBase::kNameSize];
    std::snprintf(name, sizeof name, "Reader%d", number);
    CBase::SetName(name);
}

CardReader::~CardReader() {
    // Derived destructors wait as well, because their part of the object is already gone when this
    // one runs.
    WaitEnd();
}

std::string CardReader::Param(const char* key) const {
    // Key "PORT" of reader 2 is looked up as PORT2 in section READER.
    const std::string name = key + std::to_string(number_);
    return config_.GetString("READER", name.c_str());
}

int CardReader::ParamInt(const char* key) const {
    const std::string name = key + std::to_string(number_);
    return config_.GetInt("READER", name.c_str());
}

bool CardReader::Stopping() {
    return IsShutdownRequested() != 0;
}

void CardReader::NameThread(const char* kind) {
    char name[kThreadNameSize];
    std::snprintf(name, sizeof name, "%s COM%d", kind, port_ + 1);
    SetName(name);
}

int CardReader::OpenPort() {
    serial_ = CSerial::GetSerial(port_);
    if (serial_ == nullptr) {
        LogError("Reader # %d: serial port %d not installed", number_, port_);
        return 1;
    }
    serial_->SetParams(baud_, parity_, data_, stop_);
    return 0;
}

void CardReader::SetOnline(bool online) {
    // The swap sets the new state and returns the old one in a single step, so each change is
    // logged once even when threads call this together.
    if (online_.exchange(online) == online) return;
    LogNotice("Reader # %d %s", number_, online ? "Online" : "Offline");
}

// ---------------------------------------------------------------------------------------------
// The hand-over.

void CardReader::CleanBadge(char* text) {
    // The scan starts behind the direction character, which an empty text does not have; without
    // this check it would read past the terminator.
    if (text[0] == '\0') return;
    for (const char* p = text + 1; *p != '\0'; ++p) {
        // Letters are refused even though cleaned badges may contain them: hexadecimal digits
        // above 9 must arrive as ':' to '?', the characters just below '@'.
        if (*p < '0' || *p >= '@') {
            if (gDebug != nullptr)
                gDebug->Print(kLevelWarning, "Badge non ascii : %s",
                              cardframe::Printable(text).c_str());
            // The direction character is overwritten too, so Deliver treats the result as
            // undirected. The buffer needs room for four bytes, which Deliver's copy has.
            std::strcpy(text, "E99");
            return;
        }
    }
    CBadges::MapHexDigits(text);
}

int CardReader::EnterCommonLock() {
    // The reader's own thread pauses while it waits; anyone else handing a badge to this
    // reader (a script emulating it) only watches for the stop.
    if (vireo::platform::CurrentThreadId() == GetThreadId()) return EnterPausable(CommonLock());
    // Trying every 10 ms instead of blocking lets a stop end the wait while another badge is still
    // being processed.
    while (!CommonLock().TryEnter()) {
        if (Stopping()) return 1;
        CSys::Sleep(kTryStepMs);
    }
    return 0;
}

void CardReader::LogHandOver(const char* text) const {
    if (gDebug == nullptr || gDebug->GetLevel() < kLevelInfo) return;
    LogInfo("Lettore %d Port %d code %d", number_, port_, code_);
    // The text before the ruler is one character longer than the " ===> : " below it, so the
    // ruler's first 0 stands over the first character after the direction.
    LogInfo("Badge %02d %s", static_cast<int>(std::strlen(text)), kRuler);
    LogInfo(" ===> : %s", cardframe::Printable(text).c_str());
}

int CardReader::Deliver(const char* text) {
    // The scan stops at 41 characters, however long the text is. At most 40 pass, which with the
    // terminator just fill the local copy.
    const size_t length = strnlen(text, kMaxBadgeLen);
    if (length >= static_cast<size_t>(kMaxBadgeLen)) {
        // Refused before the lock: an over-long read never holds up the other readers.
        LogWarning("Reader # %d: badge of more than %d characters refused", number_,
                   kMaxBadgeLen - 1);
        return 0;
    }
    char badge[kMaxBadgeLen];
    std::memcpy(badge, text, length + 1);
    CleanBadge(badge);

    // On a nonzero result the lock was not taken, so this way out must not leave it.
    if (EnterCommonLock() != 0) return 1;
    if (gVars != nullptr) gVars->SetInt("READER", number_);
    LogHandOver(badge);
    const bool directed = badge[0] == '<' || badge[0] == '>';
    // Loaded once, because a script may change the direction between the two tests below.
    const int verso = verso_.load();
    if (verso != 0 && directed) badge[0] = verso == 1 ? entryChar_ : exitChar_;
    // The override comes first, so with direction 1 the texts "<12" and ">12" count as the same
    // badge. Just the last accepted badge is remembered: A, B, A in quick succession all pass. An
    // ignored repeat does not restart the timer, so a card read over and over passes again once
    // the minimum time since its last acceptance is over.
    if (directed && !repeat_.Expired() && last_ == badge) {
        BadgeIgnored();
        LogNotice("Badge '%s' ignored (%d ms)", cardframe::Printable(badge).c_str(),
                  static_cast<int>(repeat_.Elapsed()));
        CommonLock().Leave();
        return 0;
    }
    last_ = badge;
    repeat_.Start();
    int result = 0;
    if (CBadgeTarget* target = context_.badgeTarget) {
        ++delivered_;
        // Blocks with the common lock held, which is what makes the other readers wait their turn.
        result = target->Deliver(this, badge);
    } else {
        LogWarning("No terminal thread: badge '%s' dropped", cardframe::Printable(badge).c_str());
    }
    CommonLock().Leave();
    return result;
}

// receivedMicros must come from MonotonicMicros as well, since the two are subtracted. Without a
// target, or with one that keeps no times, nothing is counted.
void CardReader::NoteReleased(uint64_t receivedMicros) {
    if (CBadgeTarget* target = context_.badgeTarget)
        if (CHandOverTimes* times = target->HandOverTimes())
            times->Add(CHandOverTimes::kReader,
                       vireo::platform::MonotonicMicros() - receivedMicros);
}

std::string CardReader::TagText(const char* text) {
    if (text[0] != '<' && text[0] != '>') return text;
    const uint64_t site = DecimalField(text, 1, 4) & 0xFF;
    const uint64_t number = DecimalField(text, 4, 14);
    char head[32];
    // The widths are minimums: ten digits can reach 9999999999, which takes nine hexadecimal
    // digits and is written in full.
    std::snprintf(head, sizeof head, "%c%02" PRIX64 "%08" PRIX64, text[0], site, number);
    std::string out = head;
    if (std::strlen(text) > 14) out += text + 14;
    // CleanBadge refuses letters, so they are shifted to ':' to '?' here and turned back there.
    // The appended rest is converted too.
    for (size_t i = 1; i < out.size(); ++i)
        if (out[i] >= 'A' && out[i] <= 'F') out[i] = static_cast<char>(':' + (out[i] - 'A'));
    return out;
}

int CardReader::TagToBadge(const char* text) {
    LogInfo("Tag : %s", cardframe::Printable(text).c_str());
    return Deliver(TagText(text).c_str());
}

// ---------------------------------------------------------------------------------------------
// Lights and messages: the base drives the terminal's own outputs.

void CardReader::BadgeRed(int value) {
    OutputOp(*context_.outputs, value, 1);
}

void CardReader::BadgeYellow(int value) {
    // Yellow is red and green together: mask 3 joins bit 1 of BadgeRed and bit 2 of BadgeGreen.
    OutputOp(*context_.outputs, value, 3);
}

void CardReader::BadgeGreen(int value) {
    OutputOp(*context_.outputs, value, 2);
}

void CardReader::BadgeCustom(int) {}

void CardReader::BadgeIgnored() {}

void CardReader::BadgeMsg(int t, const char* s1, const char* s2) {
    LogNotice("Badgemsg NYA T %d S1 = %s, S2 = %s", t, s1, s2);
}

void CardReader::TimbWritten(const TimbRecord&) {}
