// CTermIo: the terminal's output word and input word with their hooks, the delayed output
// changes, the watchdog flag, the indicator's mode and the lamp's wake count. TermPorts is the
// hardware beneath (output port, inputs, watchdog, indicator lamps); the desktop's does
// nothing, and tests put a fake in its place.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/termcontext.h"
#include "vireo/core/base.h"

class TermPorts {
public:
    enum Indicator { kIndicatorA = 0, kIndicatorB = 1 };
    virtual ~TermPorts() = default;
    virtual void WriteOutputs(uint32_t word) { (void)word; }
    // The inputs as the hardware has them; the desktop has none: 0xFF.
    virtual int ReadInputs() { return 0xFF; }
    virtual void KickWatchdog() {}
    virtual void EnableWatchdog(bool on) { (void)on; }
    virtual void SetIndicator(Indicator which, bool on) { (void)which, (void)on; }
};

// The desktop's ports: nothing to drive, no watchdog device is ever opened.
TermPorts& DesktopPorts();

class CTermIo : public CBase, public TermOutputs {
public:
    static constexpr int kOutputs = 16;
    static constexpr int kTickMs = 500;
    enum Mode { kNormal = 0, kFault = 3 };
    using OutputHook = std::function<void(uint32_t word)>;
    using InputHook = std::function<int(int word)>;

    explicit CTermIo(TermPorts& ports = DesktopPorts());

    // Stores the word when it differs: logged, handed to the hook, written to the port.
    void SetOutputs(uint32_t word);
    void SetOutputHook(OutputHook hook) override;
    void SetInputHook(InputHook hook) override;
    int LastInputs() const { return lastInputs_.load(); }

    // TermOutputs
    void SetOutput(int mask, bool on) override { OutputOp(on ? 1 : 0, mask); }
    int GetOutput() const override { return static_cast<int>(word_.load()); }
    void SetWatchdog(bool kick) override { watchdog_ = kick; }
    void EnableWatchdog(bool on) override;
    void OutputOp(int op, int mask) override;
    int ReadInputs() override;
    void OutAsync(int mask, int on, int ms) override;
    void SetFaultDisplay(int count) override;
    void Wake() override { ++wake_; }
    int TakeWake() override;

    // One tick of the indicator thread: the delayed changes whose time has come.
    void Tick();
    bool WatchdogOn() const { return watchdog_.load(); }
    int GetMode() const { return mode_.load(); }
    int GetFaultCount() const { return faultCount_.load(); }
    TermPorts& Ports() { return ports_; }

private:
    void Store(uint32_t word);

    TermPorts& ports_;
    // One change of the word at a time (read, change, store, hook, port), so changes of
    // different bits by two threads are never lost.
    std::recursive_mutex lock_;
    std::atomic<uint32_t> word_{0};
    OutputHook outputHook_;
    std::mutex inputLock_;
    InputHook inputHook_;
    std::atomic<int> lastInputs_{0xFF};
    std::array<std::atomic<int>, kOutputs> pendingSet_{};
    std::array<std::atomic<int>, kOutputs> pendingClear_{};
    std::atomic<int> mode_{kNormal};
    std::atomic<int> faultCount_{0};
    std::atomic<bool> watchdog_{true};
    std::atomic<int> wake_{0};
};
