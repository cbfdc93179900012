#include "services/thcron.h"

#include <string>
#include <utility>

#include "core/cfgterm.h"
#include "script/script.h"
#include "services/crontab.h"
#include "vireo/core/filegate.h"
#include "vireo/core/linereader.h"
#include "vireo/platform/plfile.h"

namespace pl = vireo::platform;

CThreadCron::CThreadCron(const TermContext& context, CronSettings settings, ServiceClock& clock)
    : CThreadTermGroup(0, 0), context_(context), config_(context.config),
      settings_(std::move(settings)), clock_(clock),
      rotation_(context.config, FilesOf(context), context.scripts) {
    SetClass("CThreadCron");
    SetName("CThreadCron");
}

CThreadCron::~CThreadCron() = default;

int CThreadCron::Setup() {
    const std::string trigger = config_.GetString("CRON", "SCRIPT");
    if (trigger.empty()) return 0;
    // The name comes from a setting: only a file the terminal's scripts may delete goes.
    const FileVerdict verdict =
        FilesOf(context_).Check({FileCaller::kTerminal}, FileOp::kDelete, trigger);
    if (verdict.Allowed())
        pl::RemoveFile(verdict.path.c_str());
    else
        LogWarning("CRON:SCRIPT '%s' refused: %s", trigger.c_str(), verdict.Reason());
    return 0;
}

int CThreadCron::Loop() {
    if (CheckEnabled(config_, "CRON") == 1) return 1;
    if (Wait(settings_.pollMs) != 0) return 1;
    Tick();
    return 0;
}

void CThreadCron::Tick() {
    const int64_t now = clock_.Now();
    BrokenTime local;
    clock_.ToLocal(now, local);
    // Minutes and seconds of the local clock: a new one whenever its reading changes.
    const int64_t second = MakeTime(local);
    const int64_t minute = second / 60;
    if (minute != lastMinute_) {
        lastMinute_ = minute;
        RunCrontab(local);
        rotation_.Check();
        // The daylight-saving window belongs to a year: it is worked out again, and the clock
        // itself is left alone (setting it to its own reading could only step it back).
        if (config_.GetInt("CRON", "SYNCCMOS") != 0) clock_.RecomputeRules();
    } else if (second != lastSecond_) {
        CheckTrigger();
        lastSecond_ = second;
    }
}

void CThreadCron::RunCrontab(const BrokenTime& local) {
    const std::string file = config_.GetString("CRON", "FILE");
    if (file.empty()) return;
    const FileVerdict verdict =
        FilesOf(context_).Check({FileCaller::kTerminal}, FileOp::kRead, file);
    pl::OsFile in;
    if (!verdict.Allowed() || in.Open(verdict.path.c_str(), pl::OsFile::kRead) != 0) {
        SysError(file.c_str());
        return;
    }
    CLineReader reader([&in](char* buffer, size_t size) { return in.Read(buffer, size); },
                       crontab::kMaxLine);
    std::string text;
    for (;;) {
        const CLineReader::Result r = reader.Next(text);
        if (r == CLineReader::kEnd || r == CLineReader::kError) break;
        CronLine line;
        if (r != CLineReader::kLine || !crontab::Parse(text, line)) continue;
        LogDebug("Cron : %s %s %s %s", line.hour.c_str(), line.minute.c_str(), line.weekday.c_str(),
                 line.script.c_str());
        if (crontab::Due(line, local)) RunScript("CRONTAB", line.script);
    }
}

void CThreadCron::CheckTrigger() {
    const std::string trigger = config_.GetString("CRON", "SCRIPT");
    if (trigger.empty() || !pl::FileExists(trigger.c_str())) return;
    // Run once means deleted after the run: a file that may not be deleted is not run (and
    // said once, not at every second).
    const FileVerdict verdict =
        FilesOf(context_).Check({FileCaller::kTerminal}, FileOp::kDelete, trigger);
    if (!verdict.Allowed()) {
        if (refusedTrigger_ != trigger)
            LogWarning("CRON:SCRIPT '%s' refused: %s", trigger.c_str(), verdict.Reason());
        refusedTrigger_ = trigger;
        return;
    }
    if (Wait(settings_.triggerSettleMs) != 0) return;
    RunScript("CRONSCRIPT", trigger);
    if (pl::RemoveFile(verdict.path.c_str()) != 0) SysError(trigger.c_str());
}

void CThreadCron::RunScript(const char* objectName, const std::string& target) {
    CScript script("", context_.scripts);
    script.SetName(objectName);
    script.Run(target);
}
