// CModem: a modem on a serial line: the state machine of its control lines (DTR out; DSR and
// carrier in) that waits for a call, its identification and the signal poll of a GSM modem.
#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "vireo/core/base.h"
#include "vireo/core/socket.h"

class CSerial;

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
    // The next response line: 0 with the line, -1 on time-out or overflow.
    int ReadResponse(std::string& line);
    // At most every 5 s: the signal of a GSM modem into GSMPOWER (-1 for others).
    void PollSignal();
    bool IsGsm() const { return gsm_; }

private:
    void Nap(int ms);

    CSerial* port_;
    std::string init_;
    int quietMs_;
    std::function<void(int ms)> nap_;
    std::atomic<int> state_{kReset};
    std::atomic<bool> gsm_{false};
    bool identified_ = false;
    CTimer signal_{kSignalMs};
};
