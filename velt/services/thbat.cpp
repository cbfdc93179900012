/*
 * Estimates a backup battery's charge by reckoning rather than measuring: a fixed amount is added
 * for a period on mains and taken off for a period on battery. Setup has to succeed first, because
 * it refuses the zero capacity that Step would divide by and loads the starting charge from the
 * file. Loop then paces Step, which moves the charge, applies the shutdown rule and, when the
 * whole percentage changes, publishes it and has Keep write it back. Charge, percentage and mains
 * state are atomics, so the getters take no lock.
 */
#include "services/thbat.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "core/cfgterm.h"
#include "core/vars.h"
#include "vireo/core/config.h"
#include "vireo/core/safefile.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

namespace {

// The charge kept from the last run, in mAh; -1 without a readable number.
long ReadKept(const char* path) {
    pl::OsFile in;
    if (in.Open(path, pl::OsFile::kRead) != 0) return -1;
    // One byte less than the zeroed buffer is read, so strtol always finds a terminator.
    char text[32] = {};
    const long n = in.Read(text, sizeof text - 1);
    if (n <= 0) return -1;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return end == text ? -1 : value;
}

} // namespace

BatterySettings BatterySettingsFromConfig(CConfigFile& config) {
    BatterySettings s;
    s.charge = config.GetInt("BATTERY", "CHARGE");
    s.discharge = config.GetInt("BATTERY", "DISCHARGE");
    s.capacity = config.GetInt("BATTERY", "CAPACITY");
    s.level = config.GetInt("BATTERY", "LEVEL");
    s.time = config.GetInt("BATTERY", "TIME");
    s.mode = config.GetInt("BATTERY", "MODE");
    return s;
}

CThreadBattery::CThreadBattery(const TermContext& context, BatterySettings settings,
                               ServiceClock& clock, std::function<void()> shutdown)
    : CThreadTermGroup(0, 0), context_(context), settings_(std::move(settings)), clock_(clock),
      shutdown_(std::move(shutdown)) {
    SetClass("CThreadBattery");
    SetName("CThreadBattery");
    if (!shutdown_) shutdown_ = [] { RequestShutdown(0); };
}

CThreadBattery::~CThreadBattery() = default;

int CThreadBattery::Setup() {
    // Without a capacity there is no percentage to form.
    if (settings_.capacity <= 0) {
        LogError("BATTERY:CAPACITY %d: no battery estimate", settings_.capacity);
        return 1;
    }
    onBatterySince_ = clock_.Tick();
    long kept = ReadKept(kFile);
    // A file that exists but gives no usable number, or one above the capacity, counts as an empty
    // battery: the estimate starts low rather than too high.
    if (kept != -1 || pl::FileExists(kFile)) {
        if (kept < 0 || kept > settings_.capacity) kept = 0;
        LogNotice("Start battery charge %ld/%ld ma", kept, static_cast<long>(settings_.capacity));
    } else {
        kept = 0;
    }
    charge_ = kept * 1000;
    return 0;
}

int CThreadBattery::Loop() {
    if (CheckEnabled(context_.config, "BATTERY") == 1) return 1;
    if (Wait(settings_.periodMs) != 0) return 1;
    Step();
    return 0;
}

void CThreadBattery::Step() {
    const bool mains = (context_.outputs->ReadInputs() & kMainsBit) != 0;
    // exchange stores the new state and returns the old one, so a change is logged once and not at
    // every period.
    if (mains != mains_.exchange(mains))
        LogWarning(mains ? "Tensione di rete ripristinata" : "Manca tensione di rete");
    const long full = static_cast<long>(settings_.capacity) * 1000;
    long charge = charge_.load();
    if (mains) {
        // Thousandths of a mAh keep small steps from rounding to nothing: 100 mA over 10 s is 100
        // * 10 * 1000 / 3600 = 277, where whole mAh would give 0.
        charge =
            std::min(full, charge + static_cast<long>(settings_.charge) * kPeriodS * 1000 / 3600);
        // Moved along at every step on mains, so mode 2 measures from the last step that still saw
        // mains.
        onBatterySince_ = clock_.Tick();
    } else {
        charge =
            std::max(0L, charge - static_cast<long>(settings_.discharge) * kPeriodS * 1000 / 3600);
        if (settings_.mode == 1 && charge < static_cast<long>(settings_.level) * 1000) {
            LogWarning("Low Battery shutdown request");
            shutdown_();
        } else if (settings_.mode == 2 && clock_.Tick() - onBatterySince_ >=
                                              static_cast<uint32_t>(settings_.time) * 1000u) {
            LogWarning("Timeout %d sec on battery shutdown!", settings_.time);
            shutdown_();
        }
    }
    charge_ = charge;
    // Dividing by 10 combines the factor 1000 of the unit with the 100 of the percentage: 1500000
    // / 10 / 2000 = 75.
    const int percent = static_cast<int>(charge / 10 / settings_.capacity);
    // The file is written at most once per percent, not every period. percent_ starts at -1, so
    // the first step always gets past this.
    if (percent == percent_.exchange(percent)) return;
    if (gVars != nullptr) gVars->SetInt("POWER", percent);
    LogNotice("Battery charge %%%ld %ld/%ld ma", static_cast<long>(percent), charge / 1000,
              static_cast<long>(settings_.capacity));
    Keep(charge / 1000);
}

void CThreadBattery::Keep(long mAh) {
    char text[32];
    std::snprintf(text, sizeof text, "%ld\n", mAh);
    // Replaced whole: a power cut (this file's very reason) leaves the old or the new value.
    if (ReplaceFile(kFile, text) == CSafeFile::kFailed) SysError(kFile);
}
