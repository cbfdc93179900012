// CModem: a modem on a serial line: the state machine of its control lines (DTR out; DSR and
// carrier in) that waits for a call, its identification and the signal poll of a GSM modem.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "vireo/core/base.h"
#include "vireo/core/socket.h"

class CSerial;

// The modem's answers, as pure rules (no port, no log), for every user of the AT dialogue and
// for the fuzz target.
namespace modemat {
constexpr size_t kMaxLine = 256;

// Cuts the bytes a modem sends into answer lines: control characters before a line are
// skipped, a line ends with CR LF (neither kept), and a line longer than kMaxLine is refused.
class LineAssembler {
public:
    enum Result { kMore, kLine, kOverflow };
    Result Feed(uint8_t byte);
    const std::string& Line() const { return line_; }
    void Clear();

private:
    std::string line_;
    bool sawReturn_ = false;
    bool done_ = false;
};

// The operator's name in an answer to "AT+COPS?": the text after the first double quote
// without its last character; false when the answer holds no quote.
bool OperatorName(const std::string& line, std::string& name);
// The signal figure of an answer to "AT+CSQ" ("+CSQ: 17,99" gives 17); false when the line
// is not such an answer.
bool SignalFigure(const std::string& line, int& figure);
} // namespace modemat

class CModem : public CBase {
public:
    static constexpr int kResponseMs = 10000;
    static constexpr int kQuietMs = 1000;
    static constexpr int kSignalMs = 5000;

    // The line states, in the order a call comes up.
    enum State {
        kReset = 0,       // DTR dropped, the modem hangs up
        kRaiseDtr = 1,    // DTR up again
        kWaitDsr = 2,     // waiting for the modem to be there
        kWaitCarrier = 3, // ready, waiting for a caller
        kConnected = 4,   // a carrier: bytes flow
    };

    // init: written once the modem is there, waiting a second after each line end; quietMs:
    // how long the modem must stay silent before a command (its leftovers dropped); nap: how
    // the state machine sleeps (the platform's sleep when empty).
    CModem(CSerial* port, std::string init, int quietMs = kQuietMs,
           std::function<void(int ms)> nap = nullptr);

    // One step of the state machine: 1 when it acted (the line carries no data yet), 0 when
    // connected, -1 when still waiting for the modem or a caller.
    int Step();
    int GetState() const { return state_; }

    // Asks the modem what it is (GSM or not, model, operator, signal) into the script
    // variables GSMPHONE, GSMOPERATOR and GSMPOWER. The state machine does it the first time
    // the modem is there.
    void Identify();
    // A command line, after the modem's leftovers.
    int SendCommand(const char* text);
    // The next response line within kResponseMs (or timeoutMs for the whole line): 0 with the
    // line, -1 on time-out, overflow or a stop.
    int ReadResponse(std::string& line);
    int ReadResponse(std::string& line, int timeoutMs);
    // SendCommand and ReadResponse: the answer line's length, or -1.
    int Command(const char* text, std::string& line);
    // Reads until text has come in sequence (a byte that breaks it starts the match again),
    // each byte within timeoutMs: 0 when found, 1 on a time-out or a stop.
    int WaitFor(const char* text, int timeoutMs);
    // Writes text to the port as it is: no leftovers dropped, no line end added. 0 when
    // everything was written.
    int Write(const std::string& text);
    // Drops what the modem sends until it has been silent for the quiet time.
    void DropLeftovers();
    // Asked between bytes: true ends every wait of the dialogue at once (a shutdown).
    void SetStopCheck(std::function<bool()> stop) { stop_ = std::move(stop); }
    // At most every 5 s: the signal of a GSM modem into GSMPOWER (-1 for others).
    void PollSignal();
    bool IsGsm() const { return gsm_; }

private:
    void Nap(int ms);
    bool Stopped() const { return stop_ && stop_(); }
    // One byte within timeoutMs, looking for a stop every 100 ms: 0 when it came.
    int ReadByteWithin(uint8_t& byte, int timeoutMs);

    CSerial* port_;
    std::string init_;
    int quietMs_;
    std::function<void(int ms)> nap_;
    std::function<bool()> stop_;
    std::atomic<int> state_{kReset};
    std::atomic<bool> gsm_{false};
    bool identified_ = false;
    CTimer signal_{kSignalMs};
};
