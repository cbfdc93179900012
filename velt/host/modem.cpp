// The modem: the control lines tell when it is there and when a caller is connected; the AT
// dialogue that identifies it skips the echo and blank lines around each response.
#include "host/modem.h"

#include <algorithm>
#include <cstdlib>

#include "core/vars.h"
#include "vireo/app/app.h"
#include "vireo/net/serial.h"

namespace {

void SetVar(const char* name, int value) {
    if (gVars != nullptr) gVars->SetInt(name, value);
}

void SetVar(const char* name, const std::string& value) {
    if (gVars != nullptr) gVars->Set(name, value);
}

} // namespace

CModem::CModem(CSerial* port, std::string init, int quietMs, std::function<void(int ms)> nap)
    : port_(port), init_(std::move(init)), quietMs_(quietMs), nap_(std::move(nap)) {
    SetClass("CModem");
}

void CModem::Nap(int ms) {
    if (nap_)
        nap_(ms);
    else
        CSys::Sleep(static_cast<uint32_t>(ms));
}

int CModem::Step() {
    switch (state_.load()) {
    case kReset:
        LogNotice("Reset DTR");
        port_->SetDtr(0);
        Nap(500);
        state_ = kRaiseDtr;
        return 1;
    case kRaiseDtr:
        port_->SetDtr(1);
        LogNotice("Wait DSR");
        state_ = kWaitDsr;
        return 1;
    case kWaitDsr:
        if (!port_->GetDsr()) return -1;
        LogNotice("DSR Asserted");
        if (!identified_) {
            identified_ = true;
            Identify();
        }
        for (char c : init_) {
            port_->WriteByte(static_cast<uint8_t>(c), 1000);
            if (c == '\r' || c == '\n') Nap(1000);
        }
        state_ = kWaitCarrier;
        return 1;
    case kWaitCarrier:
        PollSignal();
        if (!port_->GetDsr()) {
            LogNotice("DSR Lost without DCD");
            state_ = kReset;
            return 1;
        }
        if (port_->GetDcd()) {
            LogNotice("DCD Asserted");
            state_ = kConnected;
            return 1;
        }
        return -1;
    default:
        if (!port_->GetDsr()) {
            LogNotice("DSR Lost with DCD");
            state_ = kReset;
            return 1;
        }
        if (!port_->GetDcd()) {
            LogNotice("DCD Lost");
            state_ = kReset;
            return 1;
        }
        return 0;
    }
}

int CModem::SendCommand(const char* text) {
    uint8_t byte;
    while (port_->ReadByte(byte, quietMs_) == 0) {
    }
    LogInfo("SendCommand: %s", text);
    port_->WriteString(text, 1000);
    port_->WriteString("\r\n", 1000);
    return 0;
}

int CModem::ReadResponse(std::string& line) {
    line.clear();
    CTimer limit(kResponseMs);
    limit.Start();
    bool sawReturn = false;
    while (!limit.Expired()) {
        uint8_t c;
        if (port_->ReadByte(c, static_cast<int>(std::min<uint32_t>(limit.Remaining(), 100))) != 0)
            continue;
        if (line.empty() && c < 0x20 && !sawReturn) continue;
        if (c == '\r') {
            sawReturn = true;
            continue;
        }
        if (c == '\n' && sawReturn) {
            LogInfo("Received %s", line.c_str());
            return 0;
        }
        sawReturn = false;
        if (line.size() >= 256) {
            LogNotice("Overflow");
            return -1;
        }
        line += static_cast<char>(c);
    }
    LogInfo("Timedout");
    return -1;
}

void CModem::Identify() {
    SetVar("GSMPOWER", -1);
    SendCommand("ATE0");
    SendCommand("ATE0");
    std::string line;
    SendCommand("AT+GCAP=?");
    if (ReadResponse(line) != 0 || line.rfind("OK", 0) != 0) return;
    SendCommand("AT+GCAP");
    if (ReadResponse(line) != 0) return;
    gsm_ = line.find("+CGSM") != std::string::npos;
    SendCommand("AT+GMM");
    if (ReadResponse(line) != 0) return;
    LogNotice("GSM Phone is %s", line.c_str());
    SetVar("GSMPHONE", line);
    SendCommand("AT+COPS?");
    if (ReadResponse(line) != 0) return;
    const size_t quote = line.find('"');
    if (quote != std::string::npos) {
        std::string op = line.substr(quote + 1);
        if (!op.empty()) op.pop_back();
        SetVar("GSMOPERATOR", op);
    }
    signal_.SetTimeout(0);
    PollSignal();
    signal_.SetTimeout(kSignalMs);
}

void CModem::PollSignal() {
    if (!signal_.Expired()) return;
    int power = -1;
    if (gsm_) {
        SendCommand("AT+CSQ");
        std::string line;
        if (ReadResponse(line) == 0 && line.rfind("+CSQ:", 0) == 0)
            power = std::atoi(line.c_str() + 5);
    }
    SetVar("GSMPOWER", power);
    signal_.Start();
}
