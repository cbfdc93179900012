// CThreadCron: runs the crontab's scripts at their minute, a one-shot trigger script when its
// file appears, the log file's rotation, and the daylight-saving window's yearly recompute.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/termcontext.h"
#include "core/thgroup.h"
#include "services/logrot.h"
#include "services/svcclock.h"

struct CronSettings {
    // One round of the thread.
    int pollMs = 500;
    // A trigger file just seen may still be being written: it runs this much later.
    int triggerSettleMs = 2000;
};

class CThreadCron : public CThreadTermGroup {
public:
    CThreadCron(const TermContext& context, CronSettings settings,
                ServiceClock& clock = TerminalClock());
    ~CThreadCron() override;

    // One round's work at the clock's current time: at a new minute the crontab, the log
    // check and the rules; else, at a new second, the trigger file.
    void Tick();

protected:
    // A trigger left from before the start is not run: it is removed.
    int Setup() override;
    int Loop() override;

private:
    void RunCrontab(const BrokenTime& local);
    void CheckTrigger();
    void RunScript(const char* objectName, const std::string& target);

    const TermContext& context_;
    CConfigFile& config_;
    CronSettings settings_;
    ServiceClock& clock_;
    CLogRotation rotation_;
    std::string refusedTrigger_;
    int64_t lastMinute_ = INT64_MIN;
    int64_t lastSecond_ = INT64_MIN;
};
