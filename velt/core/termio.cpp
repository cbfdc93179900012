/*
 * Keeps the output word and passes each real change to the hook and then to the port, all under
 * one lock. Inputs travel the other way, from the port through the input hook to the caller.
 * Delayed changes wait as tick counts per output until Tick brings them to zero and applies them
 * through OutputOp.
 */
#include "core/termio.h"

#include <utility>

TermPorts& DesktopPorts() {
    static TermPorts ports;
    return ports;
}

CTermIo::CTermIo(TermPorts& ports) : ports_(ports) {
    SetClass("CTermIo");
}

void CTermIo::SetOutputs(uint32_t word) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    Store(word);
}

// Callers hold lock_, so the hook and the port see changes in the order they were made. An
// unchanged word reaches neither.
void CTermIo::Store(uint32_t word) {
    const uint32_t old = word_.load();
    if (word == old) return;
    LogDebug("OutPort da %04x a %04x (%04x)", old, word, old ^ word);
    word_ = word;
    if (outputHook_) outputHook_(word);
    ports_.WriteOutputs(word);
}

void CTermIo::SetOutputHook(OutputHook hook) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    outputHook_ = std::move(hook);
}

// Taking inputLock_ means that once this returns, the previous hook is no longer running.
void CTermIo::SetInputHook(InputHook hook) {
    std::lock_guard<std::mutex> guard(inputLock_);
    inputHook_ = std::move(hook);
}

void CTermIo::OutputOp(int op, int mask) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const uint32_t bits = static_cast<uint32_t>(mask);
    const uint32_t word = word_.load();
    switch (op) {
    case 0:
        Store(word & ~bits);
        break;
    case 1:
        Store(word | bits);
        break;
    case 2:
        Store(word ^ bits);
        break;
    default:
        break;
    }
}

// The hook runs under inputLock_, which is not recursive, so it must not call ReadInputs or
// SetInputHook itself.
int CTermIo::ReadInputs() {
    int word = ports_.ReadInputs();
    {
        std::lock_guard<std::mutex> guard(inputLock_);
        if (inputHook_) word = inputHook_(word);
    }
    lastInputs_ = word;
    return word;
}

void CTermIo::OutAsync(int mask, int on, int ms) {
    for (int i = 0; i < kOutputs; ++i) {
        if ((mask & (1 << i)) == 0) continue;
        // Rounds to the nearest tick: 700 ms gives 1, 800 ms gives 2. The minimum is 1 because a
        // count of 0 means nothing is pending.
        const int ticks = ms < 0 ? 1 : (ms + kTickMs / 2) / kTickMs;
        (on != 0 ? pendingSet_ : pendingClear_)[i] = ticks < 1 ? 1 : ticks;
        return;
    }
    LogWarning("OutAsync %d,%d,%d", mask, on, ms);
}

void CTermIo::EnableWatchdog(bool on) {
    // Kicks stop before the device is switched off and start before it is switched on, so it
    // never runs unkicked.
    if (!on) watchdog_ = false;
    ports_.EnableWatchdog(on);
    if (on) {
        ports_.KickWatchdog();
        watchdog_ = true;
    }
}

void CTermIo::SetFaultDisplay(int count) {
    // Stored before the mode, so a thread that sees kFault finds the code already there.
    faultCount_ = count;
    mode_ = kFault;
}

int CTermIo::TakeWake() {
    int wake = wake_.load();
    // A failed exchange reloads wake, so two takers can't share one wake or push the count below
    // zero.
    while (wake > 0)
        if (wake_.compare_exchange_weak(wake, wake - 1)) return 1;
    return 0;
}

void CTermIo::Tick() {
    struct Pending {
        std::array<std::atomic<int>, kOutputs>& counts;
        int op;
    };
    // Set comes before clear, so when both fall due in the same tick the output ends up off.
    const Pending kinds[] = {{pendingSet_, 1}, {pendingClear_, 0}};
    for (int i = 0; i < kOutputs; ++i) {
        for (const Pending& kind : kinds) {
            int count = kind.counts[i].load();
            if (count <= 0) continue;
            // A new request made meanwhile wins over this tick's count-down.
            if (!kind.counts[i].compare_exchange_strong(count, count - 1) || count != 1) continue;
            OutputOp(kind.op, 1 << i);
            if (kind.op == 1)
                LogDebug("AsyncSet bit %d", i);
            else
                LogDebug("AsyncReset bit %d", i);
        }
    }
}
