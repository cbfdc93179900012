/*
 * Drives the lamp from the time since the last activity. Loop paces Step, which sets a fixed state
 * in modes 0 and 1, leaves the lamp alone in unknown modes, and otherwise compares the time
 * elapsed since since_ with period_.
 */
#include "services/thlamp.h"

#include <utility>

#include "core/cfgterm.h"
#include "vireo/core/config.h"

LampSettings LampSettingsFromConfig(CConfigFile& config) {
    LampSettings s;
    s.timeAlim = config.GetInt("LAMP", "TIMEALIM");
    s.timeBat = config.GetInt("LAMP", "TIMEBAT");
    s.intervalMs = config.GetInt("LAMP", "INTERVAL");
    s.mode = config.GetInt("LAMP", "MODE");
    return s;
}

CThreadLamp::CThreadLamp(const TermContext& context, LampSettings settings, ServiceClock& clock)
    : CThreadTermGroup(0, 0), context_(context), settings_(std::move(settings)), clock_(clock),
      period_(static_cast<uint32_t>(settings_.timeAlim)), since_(clock.Tick()) {
    SetClass("CThreadLamp");
    SetName("CThreadLamp");
}

CThreadLamp::~CThreadLamp() = default;

int CThreadLamp::Loop() {
    if (CheckEnabled(context_.config, "LAMP") == 1) return 1;
    // A zero interval would look at the lamp without pause.
    if (Wait(settings_.intervalMs > 0 ? settings_.intervalMs : 1) != 0) return 1;
    Step();
    return 0;
}

void CThreadLamp::SetLamp(bool on) {
    context_.outputs->OutputOp(on ? 1 : 0, kLamp);
}

void CThreadLamp::Step() {
    switch (settings_.mode) {
    case 0:
        SetLamp(false);
        return;
    case 1:
        SetLamp(true);
        return;
    case 2:
    case 3:
        break;
    default:
        return;
    }
    const int inputs = context_.outputs->ReadInputs();
    const bool mains = (inputs & kMainsBit) != 0;
    if (settings_.mode == 3) SetLamp(mains);
    // Only the period changes here, not the start of the count: ten seconds after the last
    // activity, a switch from 60000 to 3000 ms puts the lamp out in this same step.
    if (mains != mains_) {
        period_ = static_cast<uint32_t>(mains ? settings_.timeAlim : settings_.timeBat);
        mains_ = mains;
    }
    if ((inputs & kActivityBit) != 0) since_ = clock_.Tick();
    if (context_.outputs->TakeWake() != 0) since_ = clock_.Tick();
    // Strictly less, so with 60000 ms the lamp is on at 59999 and off at 60000.
    SetLamp(clock_.Tick() - since_ < period_);
}
