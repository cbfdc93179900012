// CThreadInput: samples the digital inputs at a fixed period, counts their changes and hands
// an event to the input script's own thread when an input has changed often enough, so a slow
// script never holds the sampling up.
#pragma once
#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/termcontext.h"
#include "core/thgroup.h"
#include "services/inwatch.h"
#include "vireo/core/sem.h"

class CConfigFile;

// Section INPUT, read once.
struct InputSettings {
    int clockMs = 100;
    std::string event = "input.scr";
    std::array<int, CInputWatch::kMaxInputs> count{};
    std::array<int, CInputWatch::kMaxInputs> timer{};
    // Inputs looked at: bits 0 to 7 of the input word.
    int inputs = 8;
    // Events waiting for the script; past it the newest are dropped (and counted).
    int queueLimit = 64;
};
InputSettings InputSettingsFromConfig(CConfigFile& config);

// The events between the sampling and the script, in order and bounded.
class CInputQueue {
public:
    explicit CInputQueue(int limit) : limit_(limit) {}
    // False when the queue is full (the event is dropped).
    bool Push(const InputEvent& event);
    // Waits up to ms for an event; false when none came.
    bool Pop(InputEvent& event, int ms);
    // Wakes a Pop without an event.
    void Wake() { ready_.Post(); }

private:
    std::mutex lock_;
    std::deque<InputEvent> events_;
    CSemaphore ready_{0};
    size_t limit_;
};

class CThreadInput : public CThreadTermGroup {
public:
    static constexpr int kScriptWaitMs = 10000;

    CThreadInput(const TermContext& context, InputSettings settings);
    ~CThreadInput() override;

    // One sample of the inputs (the events go to the script's queue).
    void Sample();
    // Runs the script for the next event, waiting up to ms for one; false when none came.
    bool RunNext(int ms);
    // The last value sampled.
    int LastWord() const { return lastWord_.load(); }
    long Dropped() const { return dropped_.load(); }

    // Reads the inputs once: the word the counting starts from.
    void Prepare();
    // Prepare, then the script thread is started.
    int Setup() override;

protected:
    int Loop() override;
    void Cleanup() override;

private:
    class ScriptThread;

    const TermContext& context_;
    InputSettings settings_;
    CInputWatch watch_;
    CInputQueue queue_;
    std::unique_ptr<ScriptThread> scripts_;
    std::atomic<int> lastWord_{0xFF};
    std::atomic<long> dropped_{0};
};
