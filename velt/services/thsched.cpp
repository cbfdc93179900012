/*
 * Polls the clock and, at the start of a five-minute slot, looks up the slot's mode in the
 * weekday's configuration string and that mode's mask and delay in its OUT entry. Loop paces Tick;
 * Tick hands a non-zero mode's pattern to the script through global variables, then puts the idle
 * pattern back. Begin and Cleanup apply the idle pattern as well.
 */
#include "services/thsched.h"

#include <string>
#include <utility>

#include "core/cfgterm.h"
#include "core/vars.h"
#include "script/script.h"
#include "services/schedtab.h"

CThreadSched::CThreadSched(const TermContext& context, SchedSettings settings, ServiceClock& clock)
    : CThreadTermGroup(1, 0), context_(context), config_(context.config),
      settings_(std::move(settings)), clock_(clock) {
    SetClass("CThreadSched");
    SetName("CThreadSched");
}

CThreadSched::~CThreadSched() = default;

void CThreadSched::Begin() {
    ApplyIdle();
}

int CThreadSched::Loop() {
    if (CheckEnabled(config_, "SCHEDULER") == 1) return 1;
    if (Wait(settings_.pollMs) != 0) return 1;
    Tick();
    return 0;
}

void CThreadSched::Cleanup() {
    ApplyIdle();
}

void CThreadSched::Tick() {
    BrokenTime local;
    clock_.ToLocal(clock_.Now(), local);
    // The window is two seconds wide because rounds come about every pollMs, not on the exact
    // second: 10:35:01 passes, 10:35:02 does not.
    if (local.tm_min % 5 != 0 || local.tm_sec > 1) return;
    // A slot is applied once: a round that comes back within its two seconds (a short
    // script, a long delay) leaves it alone.
    const int slot = schedtab::SlotOf(local.tm_hour, local.tm_min);
    // The day number keeps today's slot apart from the same slot tomorrow.
    const int64_t stamp = MakeTime(local) / 86400 * schedtab::kSlotsPerDay + slot;
    if (stamp == lastSlot_) return;
    // Stored before the mode is known, so a slot with mode 0 counts as done too.
    lastSlot_ = stamp;
    const std::string day = config_.GetString(
        "SCHEDULER", ("DAY" + std::to_string(schedtab::DayTable(local.tm_wday))).c_str());
    const int mode = schedtab::SlotValue(day, slot);
    if (gVars != nullptr) gVars->SetInt("SCHEDMODE", mode);
    if (mode == 0) return;
    const schedtab::Pattern pattern = schedtab::ParsePattern(
        config_.GetString("SCHEDULER", ("OUT" + std::to_string(mode)).c_str()));
    RunPattern(mode, pattern.mask, pattern.delay);
    LogInfo("OUT%d (%X) delay %d", mode, static_cast<unsigned>(pattern.mask), pattern.delay);
    ApplyIdle();
}

void CThreadSched::ApplyIdle() {
    RunPattern(0, schedtab::ParsePattern(config_.GetString("SCHEDULER", "OUT0")).mask, 0);
}

void CThreadSched::RunPattern(int mode, int mask, int delay) {
    const schedtab::Outputs outputs = schedtab::OutputsOf(mask);
    // Set before the script runs, so that it finds this pattern's values.
    if (gVars != nullptr) {
        gVars->SetInt("SCHEDMODE", mode);
        gVars->SetInt("SCHEDOR", outputs.on);
        gVars->SetInt("SCHEDAND", outputs.off);
        gVars->SetInt("SCHEDDELAY", delay);
    }
    CScript script("", context_.scripts);
    script.SetName("SCHEDSCRIPT");
    script.Run(kScript);
}
