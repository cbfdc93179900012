// A modem on a port in memory for the modem and serial-transport tests: DSR and DCD set by the
// test, and a scripted answer per AT command line.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vireo/net/serial.h"

class ModemPort : public CSerial {
public:
    ModemPort() : CSerial("modem") {}
    int Open() override { return 0; }
    int IsOpen() override { return 1; }
    int ReadByte(uint8_t& byte, int) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (input.empty()) return 1;
        byte = input.front();
        input.pop_front();
        return 0;
    }
    int WriteByte(uint8_t byte, int) override {
        std::lock_guard<std::mutex> lock(mutex);
        written += static_cast<char>(byte);
        line += static_cast<char>(byte);
        if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) {
            const auto answer = answers.find(line.substr(0, line.size() - 2));
            if (answer != answers.end())
                for (char c : "\r\n" + answer->second + "\r\n")
                    input.push_back(static_cast<uint8_t>(c));
            line.clear();
        } else if (byte == '\r' && line.find("AT") != 0) {
            line.clear();
        }
        return 0;
    }
    int RxEmpty() override { return input.empty(); }
    int WaitSent() override { return 0; }
    void SetDtr(int on) override { dtr = on; }
    int GetDsr() override { return dsr; }
    int GetDcd() override { return dcd; }
    void Push(const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        input.insert(input.end(), bytes.begin(), bytes.end());
    }

    std::mutex mutex;
    std::deque<uint8_t> input;
    std::string written, line;
    std::map<std::string, std::string> answers;
    int dtr = 0, dsr = 0, dcd = 0;
};
