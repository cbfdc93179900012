// CThreadTermLed: the status indicator: a heartbeat blink that also carries out the delayed
// output changes and kicks the watchdog, or the fault code blinked without end.
#pragma once
#include <atomic>
#include <functional>

#include "core/termio.h"
#include "vireo/core/thread.h"

class CThreadTermLed : public CThread {
public:
    // Sleeps ms; false once the thread is asked to stop.
    using Sleeper = std::function<bool(int ms)>;

    // sleeper: null sleeps for real, waking within a tenth of a second of Stop.
    explicit CThreadTermLed(CTermIo& io, Sleeper sleeper = nullptr);
    ~CThreadTermLed() override;

    // Ends the pattern at its next sleep (the process's end, and tests).
    void Stop() { stop_ = true; }
    // The thread's work, on the caller's thread (tests).
    void Run();

protected:
    void Main() override { Run(); }

private:
    bool Sleep(int ms);
    void Normal();
    void Fault();

    CTermIo& io_;
    Sleeper sleeper_;
    std::atomic<bool> stop_{false};
};
