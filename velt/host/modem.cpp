// The modem: the control lines tell when it is there and when a caller is connected; the AT
// dialogue that identifies it skips the echo and blank lines around each response.
#include "host/modem.h"

#include <algorithm>
#include <cstring>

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

// Takes one transition a call and stores the next state, so a caller can repeat it at once on 1
// and pause on -1. Losing DSR, or the carrier once connected, leads back to kReset, where dropping
// DTR hangs up.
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
        // Done once per object, while init_ is written each time DSR is found after a reset.
        if (!identified_) {
            identified_ = true;
            Identify();
        }
        for (char c : init_) {
            port_->WriteByte(static_cast<uint8_t>(c), 1000);
            // Each line-end character counts, so "ATZ\r\n" waits two seconds.
            if (c == '\r' || c == '\n') Nap(1000);
        }
        state_ = kWaitCarrier;
        return 1;
    case kWaitCarrier:
        // Polled here and not once connected, where an AT command would go out among the caller's
        // data.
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

namespace modemat {

// Gathers one line byte by byte: of "\r\nOK\r\n" the first CR and LF are skipped, O and K kept,
// the next CR noted, and the LF gives kLine. A blank line is thus never returned.
LineAssembler::Result LineAssembler::Feed(uint8_t c) {
    // The finished line stays readable through Line() until the next byte is fed.
    if (done_) Clear();
    if (line_.empty() && c < 0x20 && !sawReturn_) return kMore;
    if (c == '\r') {
        sawReturn_ = true;
        return kMore;
    }
    if (c == '\n' && sawReturn_) {
        done_ = true;
        return kLine;
    }
    sawReturn_ = false;
    if (line_.size() >= kMaxLine) {
        Clear();
        return kOverflow;
    }
    line_ += static_cast<char>(c);
    return kMore;
}

void LineAssembler::Clear() {
    line_.clear();
    sawReturn_ = false;
    done_ = false;
}

bool OperatorName(const std::string& line, std::string& name) {
    const size_t quote = line.find('"');
    if (quote == std::string::npos) return false;
    name = line.substr(quote + 1);
    if (!name.empty()) name.pop_back();
    return true;
}

bool SignalFigure(const std::string& line, int& figure) {
    if (line.rfind("+CSQ:", 0) != 0) return false;
    size_t i = 5;
    while (i < line.size() && line[i] == ' ')
        ++i;
    int value = 0;
    size_t digits = 0;
    // The figure is 0..31 or 99; more digits than that are not a figure.
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9' && digits < 3; ++i, ++digits)
        value = value * 10 + (line[i] - '0');
    figure = value;
    return true;
}

} // namespace modemat

void CModem::DropLeftovers() {
    uint8_t byte;
    // Each byte starts the quiet time again, so even a silent modem costs one full quietMs_ per
    // command, and one that keeps sending holds this loop until a stop.
    while (!Stopped() && port_->ReadByte(byte, quietMs_) == 0) {
    }
}

int CModem::SendCommand(const char* text) {
    DropLeftovers();
    LogInfo("SendCommand: %s", text);
    port_->WriteString(text, 1000);
    port_->WriteString("\r\n", 1000);
    return 0;
}

int CModem::Write(const std::string& text) {
    return port_->Write(text.data(), static_cast<int>(text.size()), 1000) == 0 ? 0 : 1;
}

int CModem::ReadResponse(std::string& line) {
    return ReadResponse(line, kResponseMs);
}

// The timer covers the whole line, however slowly its bytes trickle in, while each read waits at
// most 100 ms so that a stop is seen. On failure line is left empty, not half filled.
int CModem::ReadResponse(std::string& line, int timeoutMs) {
    line.clear();
    modemat::LineAssembler assembler;
    CTimer limit(static_cast<uint32_t>(timeoutMs > 0 ? timeoutMs : 1));
    limit.Start();
    while (!limit.Expired() && !Stopped()) {
        uint8_t c;
        if (port_->ReadByte(c, static_cast<int>(std::min<uint32_t>(limit.Remaining(), 100))) != 0)
            continue;
        switch (assembler.Feed(c)) {
        case modemat::LineAssembler::kLine:
            line = assembler.Line();
            LogInfo("Received %s", line.c_str());
            return 0;
        case modemat::LineAssembler::kOverflow:
            LogNotice("Overflow");
            return -1;
        case modemat::LineAssembler::kMore:
            break;
        }
    }
    LogInfo("Timedout");
    return -1;
}

// Takes the first answer line only. Whatever follows it, such as the "OK" after a model name,
// stays in the port and is dropped by the next SendCommand.
int CModem::Command(const char* text, std::string& line) {
    SendCommand(text);
    if (ReadResponse(line) != 0) return -1;
    return static_cast<int>(line.size());
}

int CModem::ReadByteWithin(uint8_t& byte, int timeoutMs) {
    // In short steps, so that a stop is seen within one of them.
    for (int left = timeoutMs > 0 ? timeoutMs : 1; left > 0 && !Stopped(); left -= 100)
        if (port_->ReadByte(byte, std::min(left, 100)) == 0) return 0;
    return 1;
}

int CModem::WaitFor(const char* text, int timeoutMs) {
    const size_t length = std::strlen(text);
    size_t matched = 0;
    while (matched < length) {
        uint8_t c;
        if (ReadByteWithin(c, timeoutMs) != 0) return 1;
        // A byte that breaks the match may itself begin a new one: in "OOK\r\n" the second O
        // leaves matched at 1. That is enough while the first character of text does not recur in
        // it, as in "OK\r\n" and ">".
        if (c == static_cast<uint8_t>(text[matched]))
            ++matched;
        else
            matched = c == static_cast<uint8_t>(text[0]) ? 1 : 0;
    }
    return 0;
}

void CModem::Identify() {
    // Cleared first, so that a modem that does not answer the questions below counts as not GSM.
    gsm_ = false;
    SetVar("GSMPOWER", -1);
    // Neither answer is read; the next SendCommand drops it, along with any echo.
    SendCommand("ATE0");
    SendCommand("ATE0");
    std::string line;
    SendCommand("AT+GCAP=?");
    if (ReadResponse(line) != 0 || line.rfind("OK", 0) != 0) return;
    if (Command("AT+GCAP", line) < 0) return;
    gsm_ = line.find("+CGSM") != std::string::npos;
    if (Command("AT+GMM", line) < 0) return;
    LogNotice("GSM Phone is %s", line.c_str());
    SetVar("GSMPHONE", line);
    if (Command("AT+COPS?", line) < 0) return;
    std::string op;
    if (modemat::OperatorName(line, op)) SetVar("GSMOPERATOR", op);
    // A timeout of 0 makes the timer count as expired, so PollSignal asks now instead of up to 5
    // seconds later.
    signal_.SetTimeout(0);
    PollSignal();
    signal_.SetTimeout(kSignalMs);
}

void CModem::PollSignal() {
    if (!signal_.Expired()) return;
    int power = -1;
    if (gsm_) {
        std::string line;
        int figure = 0;
        if (Command("AT+CSQ", line) >= 0 && modemat::SignalFigure(line, figure)) power = figure;
    }
    SetVar("GSMPOWER", power);
    signal_.Start();
}
