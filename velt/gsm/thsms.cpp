/*
 * Runs the dialogue with the modem on one thread, so that one exchange ends before the next
 * begins. Each pass of Loop waits, polls the signal, then either serves one queued send or takes
 * one step of the state machine: reset, wait for DSR, initialise, and from then on read one
 * message a pass. Send hands its request over through request_ under requestLock_ and sleeps on
 * requestChanged_ until ServeRequest or Cleanup marks it done. A failed read leads back to kReset;
 * a failed send does not.
 */
#include "gsm/thsms.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/vars.h"
#include "gsm/smsat.h"
#include "host/modem.h"
#include "script/script.h"
#include "vireo/core/config.h"
#include "vireo/net/serial.h"
#include "vireo/platform/plthread.h"

namespace {

constexpr int kStepMs = 100;
constexpr int kAnswerMs = 10000;
// Lines read after a message's text before its send is given up ("+CMGS: n", a blank, "OK").
constexpr int kMaxSendLines = 4;

void SetVar(const std::string& name, const std::string& value) {
    if (gVars != nullptr) gVars->Set(name, value);
}

void SetVar(const std::string& name, int value) {
    if (gVars != nullptr) gVars->SetInt(name, value);
}

bool Stopping() {
    return IsShutdownRequested() != 0;
}

} // namespace

SmsSettings SmsSettingsFromConfig(CConfigFile& config) {
    SmsSettings s;
    const int com = config.GetInt("SMS", "PORT");
    // SMS:PORT 2 gives registry number 1; 0 or a negative number gives -1.
    s.port = com >= 1 ? com - 1 : -1;
    s.baud = static_cast<unsigned>(std::max(1, config.GetInt("SMS", "BAUD")));
    s.flow = config.GetInt("SMS", "FLOW");
    s.passMs = std::max(kStepMs, config.GetInt("SMS", "INTERVAL"));
    s.quietMs = std::max(10, config.GetInt("SMS", "QUIET"));
    return s;
}

CThreadSms::CThreadSms(const TermContext& context, SmsSettings settings, CSerial* port)
    : CThreadTermGroup(0, 0), context_(context), settings_(std::move(settings)), port_(port) {
    SetClass("CThreadSms");
    CBase::SetName("CThreadSms");
}

CThreadSms::~CThreadSms() {
    WaitEnd();
}

int CThreadSms::Setup() {
    char name[kThreadNameSize];
    std::snprintf(name, sizeof name, "CThreadSms COM%d", settings_.port + 1);
    SetName(name);
    if (port_ == nullptr) port_ = CSerial::GetSerial(settings_.port);
    if (port_ == nullptr) {
        LogError("SMS: serial port COM%d not installed", settings_.port + 1);
        return 1;
    }
    port_->SetParams(settings_.baud, 'N', 8, 1);
    modem_ = std::make_unique<CModem>(port_, "", settings_.quietMs);
    modem_->SetStopCheck(Stopping);
    // The script command SMS reads this variable and does not call Send until Initialise sets it
    // to 1.
    SetVar("SMS", 0);
    running_ = true;
    return 0;
}

void CThreadSms::Begin() {
    // Here rather than in Setup: a modem that does not answer keeps this thread, not start-up,
    // waiting.
    modem_->Identify();
}

int CThreadSms::Loop() {
    if (WaitPass() != 0) return 1;
    modem_->PollSignal();
    if (ServeRequest()) return 0;
    Step();
    return 0;
}

// Under the lock, so that a caller of Send either sees running_ false or has its untaken request
// answered with 1 here; none is left waiting for a thread that has ended.
void CThreadSms::Cleanup() {
    std::lock_guard<std::mutex> lock(requestLock_);
    running_ = false;
    if (request_.pending) {
        request_.pending = false;
        request_.result = 1;
        request_.done = true;
    }
    requestChanged_.notify_all();
}

// Sleeps in steps of at most kStepMs and looks for a request before each: a pass of 250 ms is
// waited as 100, 100 and 50. A request ends the wait with 0, and ServeRequest then takes it.
int CThreadSms::WaitPass() {
    for (int waited = 0; waited < settings_.passMs; waited += kStepMs) {
        {
            std::lock_guard<std::mutex> lock(requestLock_);
            if (request_.pending) return 0;
        }
        if (Wait(std::min(kStepMs, settings_.passMs - waited)) != 0) return 1;
    }
    return 0;
}

bool CThreadSms::ServeRequest() {
    std::string phone, text;
    {
        std::lock_guard<std::mutex> lock(requestLock_);
        if (!request_.pending) return false;
        // From here on Send no longer withdraws the request and waits for done. The copies let the
        // lock go during the dialogue, which can last many seconds.
        request_.pending = false;
        phone = request_.phone;
        text = request_.text;
    }
    const int result = state_ == kRunning ? SendNow(phone, text) : 1;
    {
        std::lock_guard<std::mutex> lock(requestLock_);
        request_.result = result;
        request_.done = true;
    }
    requestChanged_.notify_all();
    return true;
}

int CThreadSms::Send(const std::string& phone, const std::string& text) {
    if (!smsat::IsPhoneAllowed(phone) || !smsat::IsTextAllowed(text)) {
        LogWarning("SMS to '%s' refused: empty, too long, or holding a control character or a "
                   "double quote",
                   phone.c_str());
        return 1;
    }
    // A script that "sms.scr" runs sends on this very thread: waiting for it would wait for
    // ever.
    if (vireo::platform::CurrentThreadId() == GetThreadId())
        return state_ == kRunning ? SendNow(phone, text) : 1;

    std::unique_lock<std::mutex> lock(requestLock_);
    // One request_ serves all other threads, so a second sender waits here until the first has
    // read its result.
    while (sending_) {
        if (Stopping() || !running_) return 1;
        requestChanged_.wait_for(lock, std::chrono::milliseconds(kStepMs));
    }
    if (!running_) return 1;
    sending_ = true;
    // Released with requestLock_ still held (declared after it), waking the next sender.
    struct SendTurn {
        CThreadSms& owner;
        ~SendTurn() {
            owner.sending_ = false;
            owner.requestChanged_.notify_all();
        }
    } turn{*this};
    request_.phone = phone;
    request_.text = text;
    request_.result = 1;
    // No notify is needed, since WaitPass looks at this flag at each step.
    request_.pending = true;
    request_.done = false;
    while (!request_.done) {
        // A request the thread has not taken is withdrawn at a stop; one it took ends soon,
        // since every wait of the dialogue ends at a stop too.
        if ((Stopping() || !running_) && request_.pending) {
            request_.pending = false;
            return 1;
        }
        requestChanged_.wait_for(lock, std::chrono::milliseconds(kStepMs));
    }
    return request_.result;
}

void CThreadSms::Step() {
    switch (state_.load()) {
    case kReset:
        LogInfo("Reset DTR");
        port_->SetDtr(0);
        if (Wait(settings_.resetMs) != 0) return;
        port_->SetDtr(1);
        port_->SetRts(1);
        LogInfo("Wait DSR");
        state_ = kWaitDsr;
        break;
    case kWaitDsr:
        // With flow 0 the state moves on whatever DSR says.
        if (port_->GetDsr() || settings_.flow == 0) {
            LogInfo("DSR Asserted");
            state_ = kInitialise;
        }
        break;
    case kInitialise:
        if (Initialise() == 0) {
            modem_->Identify();
            state_ = kRunning;
        } else {
            LogNotice("Error init");
            state_ = kReset;
        }
        break;
    default:
        if (settings_.flow != 0 && !port_->GetDsr()) {
            LogNotice("SMS Modem offline");
            state_ = kReset;
        } else if (ReadMessage() != 0) {
            LogNotice("Phone offline");
            state_ = kReset;
        }
        break;
    }
}

int CThreadSms::CommandOk(const char* text) {
    std::string line;
    if (modem_->Command(text, line) < 0) return -1;
    return smsat::IsOk(line) ? 0 : 1;
}

int CThreadSms::Initialise() {
    SetVar("SMS", 0);
    int answer = -1;
    // Sent three times with only the last answer counted, since a modem with echo still on may
    // return the command itself as its first line.
    for (int i = 0; i < 3; ++i)
        answer = CommandOk("ATE0Q0X0");
    if (answer != 0) return 1;
    std::string line;
    if (modem_->Command("AT+GCAP", line) < 0) return 1;
    if (line.find("+CGSM") == std::string::npos) {
        LogNotice("Not a GSM phone");
        return 1;
    }
    if (CommandOk("AT+CMGF=1") != 0) return 1;
    if (modem_->Command("AT+GMM", line) < 0) return 1;
    LogNotice("SMSPhone %s", line.c_str());
    if (line == "GM29") {
        // The answers are not looked at: a phone that refuses these two is still used.
        CommandOk("AT+CPMS=\"SM\",\"SM\",\"SM\"");
        CommandOk("AT+CNMI=3,0");
    }
    SetVar("SMS", 1);
    return 0;
}

int CThreadSms::ReadMessage() {
    std::string line;
    if (modem_->Command("AT+CMGL=\"ALL\"", line) < 0) return 1;
    if (line == "OK") return 0;
    const long index = smsat::ListIndex(line);
    if (index < 0) return 1;
    // The rest of the listing is read past, as only its first message is handled in this pass. A
    // message text ending in "OK" can match early, so what follows is dropped before the next
    // command.
    if (modem_->WaitFor("OK\r\n", kAnswerMs) != 0) return 1;
    modem_->DropLeftovers();
    if (modem_->Command(smsat::ReadCommand(index).c_str(), line) < 0) return 1;
    const std::vector<std::string> fields = smsat::HeaderFields(line);
    std::string text;
    if (modem_->ReadResponse(text, kAnswerMs) != 0) return 1;
    SetVar("SMSTEXT", text);
    for (size_t i = 0; i < fields.size(); ++i)
        SetVar("SMS" + std::to_string(i), fields[i]);
    // Fields left from a longer header stay set: after one with 5 fields, one with 4 leaves the
    // old SMS4, so a script must go by SMSN.
    SetVar("SMSN", static_cast<int>(fields.size()));

    CScript script("", context_.scripts);
    script.SetName("SMS");
    // Runs on this thread, so queued sends wait until the script ends.
    script.Run(settings_.script);

    // Not deleted unless the modem says so: the message is then read again next time.
    if (CommandOk(smsat::DeleteCommand(index).c_str()) != 0) return 1;
    return 0;
}

int CThreadSms::SendNow(const std::string& phone, const std::string& text) {
    // Written raw, because the modem answers with a ">" prompt and no line end, which ReadResponse
    // would not return as a line.
    if (modem_->Write(smsat::SendStart(phone)) != 0) return 1;
    if (modem_->WaitFor(">", kAnswerMs) != 0) {
        LogNotice("SMS to %s: no prompt", phone.c_str());
        return 1;
    }
    std::string line;
    if (modem_->Command(smsat::SendBody(text).c_str(), line) < 0) return 1;
    // With "+CMGS: 12" and then "OK", the first round gives kMore and reads on, the second returns
    // 0.
    for (int i = 0; i < kMaxSendLines; ++i) {
        switch (smsat::ClassifySendAnswer(line)) {
        case smsat::SendAnswer::kSent:
            return 0;
        case smsat::SendAnswer::kRefused:
            LogNotice("SMS to %s not sent: %s", phone.c_str(), line.c_str());
            return 1;
        case smsat::SendAnswer::kMore:
            break;
        }
        if (modem_->ReadResponse(line) != 0) return 1;
    }
    return 1;
}
