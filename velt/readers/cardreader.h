// CardReader: base of every card reader thread. Each reader owns one device, turns what it
// sends into a badge text (direction '>'/'<' and the code) and hands it to the terminal thread,
// which keeps the reader blocked until the badge has been processed.
#pragma once
#include <atomic>

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/termcontext.h"
#include "core/thgroup.h"
#include "readers/handtime.h"
#include "vireo/core/socket.h"

class CConfigFileTerm;
class CSerial;
class CardReader;
struct TimbRecord;

// Where the hand-over puts a cleaned badge: the terminal main thread in the program, a fake in
// tests. Deliver blocks the reader until the badge is acknowledged: 0, or 1 when the
// application stopped first.
class CBadgeTarget {
public:
    virtual ~CBadgeTarget() = default;
    virtual int Deliver(CardReader* reader, const char* text) = 0;
    // Where the hand-over's spans are counted; none by default.
    virtual CHandOverTimes* HandOverTimes() { return nullptr; }
};

// The reader whose badge is being processed (set by the terminal thread when it takes a badge,
// cleared when it acknowledges it), for the lights and messages scripts ask for.
void SetCurrentReader(CardReader* reader);
CardReader* GetCurrentReader();

// Where a reader's frame parsers take their bytes from: the reader's serial port, or bytes in
// memory (tests and fuzzing). The parsers never see the port itself.
class CardByteSource {
public:
    virtual ~CardByteSource() = default;
    // 0 and one byte when it came within timeout ms; nonzero otherwise.
    virtual int Get(uint8_t& byte, int timeout) = 0;
    // True when no byte can ever come again (the end of bytes in memory), so that a parser
    // waiting out a long time-out gives up at once.
    virtual bool Exhausted() const { return false; }
};

// The bytes of a serial port; a port that is not there waits the time-out and fails.
class CardPortSource : public CardByteSource {
public:
    explicit CardPortSource(CSerial* port) : port_(port) {}
    int Get(uint8_t& byte, int timeout) override;
    CSerial* Port() const { return port_; }

private:
    CSerial* port_;
};

// Bytes in memory: each Get takes the next one at once, and fails without waiting at the end.
class CardBufferSource : public CardByteSource {
public:
    CardBufferSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    int Get(uint8_t& byte, int timeout) override;
    bool Exhausted() const override { return pos_ >= size_; }
    size_t Left() const { return size_ - pos_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Helpers shared by the readers' frames.
namespace cardframe {
// XOR of size bytes.
uint8_t Xor(const uint8_t* data, size_t size);
// A nibble as the readers send it: '0'..'9', then ':'..'?' for 10..15 (the hand-over maps
// those back to 'A'..'F').
char NibbleChar(unsigned nibble);
// Bytes as a log can show them: printable ASCII kept, anything else as <XX>.
std::string Printable(const uint8_t* data, size_t size);
std::string Printable(const std::string& text);
// A line of the process log, for the parsers that run without their reader.
void Log(int level, const char* format, ...) VIREO_PRINTF(2, 3);
// Between the steps of a device's start-up, which may take many seconds without a device: the
// owner parks here while a pause lasts, when it is the calling thread (a light command from
// another thread never parks). True when the application is stopping.
bool PausePoint(CThreadTermGroup& owner);
} // namespace cardframe

class CardReader : public CThreadTermGroup {
public:
    // A badge text, terminator included, is shorter than this.
    static constexpr int kMaxBadgeLen = 41;
    // BADGE:MINTIME when the setting is missing.
    static constexpr int kDefaultMinTime = 1000;

    // Reader number (slot) of the terminal: its settings are READER:<key><number>; the badges
    // go to the context's badge target, the lights to its outputs.
    CardReader(int number, const TermContext& context);
    ~CardReader() override;

    int GetNumber() const { return number_; }
    int GetType() const { return type_; }
    int GetPort() const { return port_; }
    int GetCode() const { return code_; }
    int GetIstanza() const { return istanza_; }
    bool IsOnline() const { return online_.load(); }
    // The direction override (VERSOn at start-up): 0 as read, 1 every badge an entry, any
    // other value every badge an exit. Scripts change it while the reader runs.
    int GetDirection() const { return verso_.load(); }
    void SetDirection(int direction) { verso_.store(direction); }
    // Badges this reader handed to the terminal, for the operator's readers overview.
    long GetDelivered() const { return delivered_.load(); }

    // The hand-over: cleans the text, applies the direction override and the repeat filter
    // under the readers' common lock, then gives it to the badge target. Nonzero when the
    // application is stopping.
    int Deliver(const char* text);

    virtual void BadgeRed(int value);
    virtual void BadgeYellow(int value);
    virtual void BadgeGreen(int value);
    virtual void BadgeCustom(int value);
    virtual void BadgeIgnored();
    virtual void BadgeMsg(int t, const char* s1, const char* s2);
    virtual void TimbWritten(const TimbRecord& punch);

    // The hand-over's cleaning, in place: "E99" for a code character outside '0'..'?', then
    // ':'..'?' turned into 'A'..'F'. The direction character is left alone.
    static void CleanBadge(char* text);
    // The text of a proximity tag rewritten as a badge: direction, "%02X" of the number in
    // characters 1 to 3 (low byte), "%08X" of the number in characters 4 to 13 (64 bits), the
    // rest appended, hexadecimal letters as ':'..'?'. Other texts come back unchanged.
    static std::string TagText(const char* text);

protected:
    // The port of PORTn, opened and set to BAUDn, PARITYn, DATAn, STOPn. 0, or 1 when the port
    // is not installed (reads then wait their time-out and fail).
    int OpenPort();
    // Logs a change of the online state.
    void SetOnline(bool online);
    // Logs the tag and delivers it as a badge (TagText).
    int TagToBadge(const char* text);
    // Counts a released badge's span from its frame's receipt (monotonic microseconds).
    void NoteReleased(uint64_t receivedMicros);
    // "<class> COM<PORT+1>" as the thread's name.
    void NameThread(const char* kind);
    // A per-reader setting: READER:<key><number>, as text or as a number.
    std::string Param(const char* key) const;
    int ParamInt(const char* key) const;
    // True once the application is stopping; every Run loop ends then.
    static bool Stopping();

    const TermContext& context_;
    CConfigFileTerm& config_;
    CSerial* serial_ = nullptr;
    int number_;
    int type_ = 0;
    int port_ = 0;
    // Read by the hand-over, changed by the scripts' HEAD.
    std::atomic<int> verso_{0};
    int code_ = 0;
    int istanza_ = 0;
    unsigned baud_ = 9600;
    char parity_ = 'N';
    int data_ = 8;
    int stop_ = 1;
    // Read by the monitor's and the scripts' threads.
    std::atomic<bool> online_{false};
    std::atomic<long> delivered_{0};

private:
    // The readers' common lock, taken so that the thread still reaches the pause: 1 when the
    // application stopped first.
    int EnterCommonLock();
    void LogHandOver(const char* text) const;

    char entryChar_ = '>';
    char exitChar_ = '<';
    CTimer repeat_;
    std::string last_;
};
