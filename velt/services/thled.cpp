/*
 * Shows the terminal's state on two indicators, and keeps the watchdog kicked from the same loops
 * that time the blinking. Run chooses between Normal and Fault by the mode of the io object.
 * Normal returns when that mode changes, but Fault stays until the thread is stopped. Both pause
 * through Sleep, whose false result is the way out of a pattern.
 */
#include "services/thled.h"

#include <algorithm>
#include <utility>

#include "vireo/app/app.h"

namespace {
constexpr int kStepMs = 100;
constexpr int kBlinkMs = 500;
constexpr int kFlickerMs = 50;
constexpr int kFlickers = 100;
} // namespace

CThreadTermLed::CThreadTermLed(CTermIo& io, Sleeper sleeper)
    : CThread(0), io_(io), sleeper_(std::move(sleeper)) {
    SetClass("CThreadTermLed");
    SetName("CThreadTermLed");
}

CThreadTermLed::~CThreadTermLed() {
    // The thread uses the members of this object, so it is stopped and waited for before they go.
    Stop();
    WaitEnd();
}

bool CThreadTermLed::Sleep(int ms) {
    if (stop_) return false;
    if (sleeper_) {
        // A refusal from the sleeper is kept in stop_, so it ends the loop in Run as well as the
        // current pattern.
        if (!sleeper_(ms)) stop_ = true;
        return !stop_;
    }
    // Sleeps in slices so that Stop is noticed soon: 250 ms is slept as 100, 100 and 50.
    for (int slept = 0; slept < ms && !stop_; slept += kStepMs)
        CSys::Sleep(static_cast<uint32_t>(std::min(kStepMs, ms - slept)));
    return !stop_;
}

void CThreadTermLed::Run() {
    TermPorts& ports = io_.Ports();
    ports.KickWatchdog();
    ports.EnableWatchdog(true);
    ports.KickWatchdog();
    while (!stop_) {
        if (io_.GetMode() == CTermIo::kNormal)
            Normal();
        else
            Fault();
    }
}

// Indicator A blinks 500 ms on, 500 ms off; each tick carries out the delayed outputs.
void CThreadTermLed::Normal() {
    TermPorts& ports = io_.Ports();
    ports.SetIndicator(TermPorts::kIndicatorA, false);
    ports.SetIndicator(TermPorts::kIndicatorB, false);
    for (bool on = false; io_.GetMode() == CTermIo::kNormal; on = !on) {
        if (io_.WatchdogOn()) ports.KickWatchdog();
        ports.SetIndicator(TermPorts::kIndicatorA, on);
        io_.Tick();
        if (!Sleep(CTermIo::kTickMs)) return;
    }
}

// The fault code as long blinks of indicator B, then ten seconds of fast flicker; for ever.
void CThreadTermLed::Fault() {
    TermPorts& ports = io_.Ports();
    ports.SetIndicator(TermPorts::kIndicatorA, true);
    ports.SetIndicator(TermPorts::kIndicatorB, true);
    for (;;) {
        for (int i = 0; i < io_.GetFaultCount(); ++i) {
            // One kick per blink, thus about a second apart; the flicker below kicks about every
            // 100 ms.
            if (io_.WatchdogOn()) ports.KickWatchdog();
            ports.SetIndicator(TermPorts::kIndicatorB, false);
            if (!Sleep(kBlinkMs)) return;
            ports.SetIndicator(TermPorts::kIndicatorB, true);
            if (!Sleep(kBlinkMs)) return;
        }
        for (int i = 0; i < kFlickers; ++i) {
            ports.SetIndicator(TermPorts::kIndicatorB, false);
            if (!Sleep(kFlickerMs)) return;
            ports.SetIndicator(TermPorts::kIndicatorB, true);
            if (!Sleep(kFlickerMs)) return;
            if (io_.WatchdogOn()) ports.KickWatchdog();
        }
    }
}
