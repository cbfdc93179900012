// CThreadSms: keeps a GSM phone or modem on a serial port: brings it up, hands every text
// message that arrives to the script "sms.scr" and deletes it, and sends messages for scripts.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "core/termcontext.h"
#include "core/thgroup.h"

class CConfigFile;
class CModem;
class CSerial;

struct SmsSettings {
    // Registry number of the modem's port (SMS:PORT counts from 1, as PROTBYTE:COMPORT does:
    // the default 2 is "com2").
    int port = 1;
    unsigned baud = 115200;
    // Nonzero: the modem's DSR tells whether it is there.
    int flow = 0;
    // The longest wait between two passes of the thread, and the modem's quiet time.
    int passMs = 5000;
    int quietMs = 1000;
    // How long DTR stays down to reset the modem.
    int resetMs = 1000;
    std::string script = "sms.scr";
};
SmsSettings SmsSettingsFromConfig(CConfigFile& config);

class CThreadSms : public CThreadTermGroup, public SmsService {
public:
    enum State { kReset = 0, kWaitDsr = 1, kInitialise = 2, kRunning = 3 };

    // port: the modem's port (null: the registry's port of the settings, taken at Setup).
    CThreadSms(const TermContext& context, SmsSettings settings, CSerial* port = nullptr);
    ~CThreadSms() override;

    // Any thread: queued for the thread, which answers within one pass; from the thread
    // itself (a script "sms.scr" runs) the message goes at once. 0 sent, 1 not sent.
    int Send(const std::string& phone, const std::string& text) override;
    int GetState() const { return state_.load(); }

protected:
    int Setup() override;
    void Begin() override;
    int Loop() override;
    void Cleanup() override;

private:
    struct Request {
        std::string phone, text;
        int result = 1;
        bool pending = false; // waiting for the thread
        bool done = false;
    };

    // Waits up to the pass time, returning early for a send request: 1 on shutdown.
    int WaitPass();
    // Takes the pending request, sends it (or answers 1) and wakes its caller.
    bool ServeRequest();
    void Step();
    int Initialise();
    // One message: 0 when the pass went through (with or without a message), 1 otherwise.
    int ReadMessage();
    int SendNow(const std::string& phone, const std::string& text);
    int CommandOk(const char* text);

    const TermContext& context_;
    SmsSettings settings_;
    CSerial* port_;
    std::unique_ptr<CModem> modem_;
    std::atomic<int> state_{kReset};
    std::atomic<bool> running_{false};

    // One send at a time (sending_); the request and its completion under requestLock_.
    // A flag rather than a timed mutex: the thread sanitizer cannot follow the latter's
    // timed lock and reports its every unlock.
    bool sending_ = false;
    std::mutex requestLock_;
    std::condition_variable requestChanged_;
    Request request_;
};
