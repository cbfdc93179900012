// CThreadSched: drives the terminal's outputs (bells and the like) by a weekly table of
// five-minute slots, each selecting one of seven output patterns that "sched.scr" applies.
#pragma once
#include <cstdint>

#include "core/termcontext.h"
#include "core/thgroup.h"
#include "services/svcclock.h"

struct SchedSettings {
    // One round of the thread.
    int pollMs = 500;
};

class CThreadSched : public CThreadTermGroup {
public:
    static constexpr const char* kScript = "sched.scr";

    CThreadSched(const TermContext& context, SchedSettings settings,
                 ServiceClock& clock = TerminalClock());
    ~CThreadSched() override;

    // One round at the clock's current time: a slot's pattern in the first two seconds of
    // its five minutes, once however long its script runs.
    void Tick();
    // OUT0's mask with mode 0 and no delay.
    void ApplyIdle();

protected:
    void Begin() override;
    int Loop() override;
    void Cleanup() override;

private:
    void RunPattern(int mode, int mask, int delay);

    const TermContext& context_;
    CConfigFile& config_;
    SchedSettings settings_;
    ServiceClock& clock_;
    // The last slot applied, counted from 1970 in the local clock.
    int64_t lastSlot_ = -1;
};
