// A serial device in memory for the port tests: scripted input, recorded output and modem
// lines, and a switch that makes it vanish; the test keeps the state, the port owns the device.
#pragma once
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "vireo/platform/plserial.h"

struct FakeSerialState {
    bool present = true; // Open finds the device
    bool open = false;
    bool hasModemLines = true; // false: a pseudo-terminal
    bool vanish = false;       // the next transfer finds the device gone
    int opens = 0;
    std::string path;
    vireo::platform::SerialLine line;
    std::deque<uint8_t> input;
    unsigned modem = 0;
    std::vector<int> readTimeouts;
    std::vector<std::string> calls; // "rts1", "w41", "drain"... in order
};

class FakeSerial : public vireo::platform::OsSerial {
public:
    explicit FakeSerial(std::shared_ptr<FakeSerialState> s) : s_(std::move(s)) {}

    int Open(const char* path) override {
        s_->path = path;
        if (!s_->present) return 1;
        s_->open = true;
        s_->opens++;
        return 0;
    }
    void Close() override { s_->open = false; }
    bool IsOpen() const override { return s_->open; }
    int SetLine(const vireo::platform::SerialLine& line) override {
        if (!s_->open) return 1;
        s_->line = line;
        return 0;
    }
    int GetLine(vireo::platform::SerialLine& line) override {
        if (!s_->open) return 1;
        line = s_->line;
        return 0;
    }
    long Read(void* buffer, size_t size, int timeoutMs) override {
        s_->readTimeouts.push_back(timeoutMs);
        if (!s_->open) return kFailed;
        if (Vanished()) return kLost;
        if (s_->input.empty() || size == 0) return kTimedOut;
        *static_cast<uint8_t*>(buffer) = s_->input.front();
        s_->input.pop_front();
        return 1;
    }
    long Write(const void* data, size_t size, int) override {
        if (!s_->open) return kFailed;
        if (Vanished()) return kLost;
        char text[8];
        for (size_t i = 0; i < size; i++) {
            snprintf(text, sizeof text, "w%02X", static_cast<const uint8_t*>(data)[i]);
            s_->calls.push_back(text);
        }
        return static_cast<long>(size);
    }
    long InputWaiting() override { return s_->open ? static_cast<long>(s_->input.size()) : 0; }
    int Drain() override {
        s_->calls.push_back("drain");
        return s_->open ? 0 : 1;
    }
    int SetModemLine(unsigned line, bool on) override {
        if (!s_->open || !s_->hasModemLines) return 1;
        s_->calls.push_back(std::string(line == vireo::platform::kLineRts ? "rts" : "dtr") +
                            (on ? "1" : "0"));
        s_->modem = on ? s_->modem | line : s_->modem & ~line;
        return 0;
    }
    int GetModemLines(unsigned& lines) override {
        if (!s_->open || !s_->hasModemLines) return 1;
        lines = s_->modem;
        return 0;
    }
    bool IsExclusive() override { return s_->open; }

private:
    bool Vanished() {
        if (!s_->vanish) return false;
        s_->vanish = false;
        s_->open = false;
        return true;
    }
    std::shared_ptr<FakeSerialState> s_;
};
