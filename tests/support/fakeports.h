// Hardware ports for tests: the inputs are what the test says, and every call is recorded.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/termio.h"

// Stands in for the ports by appending a short code per call, such as "W5" for WriteOutputs(5), to
// a list that keeps call order. ReadInputs leaves no entry. The lock and the atomic inputs let a
// test thread work beside the code under test.
class FakePorts : public TermPorts {
public:
    std::atomic<int> inputs{0xFF};

    void WriteOutputs(uint32_t word) override { Record("W" + std::to_string(word)); }
    int ReadInputs() override { return inputs; }
    void KickWatchdog() override { Record("K"); }
    void EnableWatchdog(bool on) override { Record(on ? "E1" : "E0"); }
    void SetIndicator(Indicator which, bool on) override {
        Record(std::string(which == kIndicatorA ? "A" : "B") + (on ? "1" : "0"));
    }
    std::vector<std::string> Take() {
        // The list is emptied under the same lock, so successive calls neither lose nor repeat an
        // entry.
        std::lock_guard<std::mutex> guard(lock_);
        return std::exchange(calls_, {});
    }

private:
    void Record(std::string call) {
        std::lock_guard<std::mutex> guard(lock_);
        calls_.push_back(std::move(call));
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};
