// One synchronisation of the terminal's time client, for peer tests:
//   rdate_probe MODE SERVER DIR [now=N] [shift=S] [attempts=N] [reply=MS] [local=PORT]
// DIR is the terminal's directory (clockofs.dat is kept there). now=N runs the client on a
// fixed clock reading N (what it sets is printed, nothing is kept); shift=S first moves the
// terminal's clock by S seconds. Prints the log, then "RESULT r", "OFFSET o", "WALL w" and,
// with a fixed clock, "SET t" for each time it was set.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "services/thrdate.h"
#include "vireo/core/debug.h"
#include "vireo/platform/pltime.h"

namespace {

class FixedClock : public ServiceClock {
public:
    explicit FixedClock(int64_t now) : now_(now) {}
    int64_t Now() override { return now_; }
    int SetTime(int64_t t) override {
        set_.push_back(t);
        now_ = t;
        return 0;
    }
    void LogSetTime(const char* who) override { std::printf("LOGSETTIME %s\n", who); }
    const std::vector<int64_t>& Set() const { return set_; }

private:
    int64_t now_;
    std::vector<int64_t> set_;
};

// A thread that is only asked to synchronise, never started.
class Probe : public CThreadRdate {
public:
    using CThreadRdate::CThreadRdate;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    gDebug = new CDebug("probe");
    gDebug->SetLevel(kLevelVerbose);
    gDebug->SetConsole(1);
    const std::string dir = argv[3];
    LoadClockOffset((dir + "/clockofs.dat").c_str());
    CConfigFileTerm config((dir + "/config.ini").c_str());
    TermContext context(config);
    RdateSettings settings;
    settings.attempts = 3;
    settings.timeReplyMs = settings.ntpReplyMs = 1000;
    int64_t fixed = -1;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&] { return std::atoll(option.c_str() + option.find('=') + 1); };
        if (option.rfind("now=", 0) == 0) fixed = value();
        if (option.rfind("shift=", 0) == 0) SetTime(Now() + value());
        if (option.rfind("attempts=", 0) == 0) settings.attempts = static_cast<int>(value());
        if (option.rfind("reply=", 0) == 0)
            settings.timeReplyMs = settings.ntpReplyMs = static_cast<int>(value());
        if (option.rfind("local=", 0) == 0) settings.ntpLocalPort = static_cast<int>(value());
    }
    FixedClock fixedClock(fixed);
    ServiceClock& clock = fixed >= 0 ? static_cast<ServiceClock&>(fixedClock) : TerminalClock();
    Probe probe(context, settings, clock);
    const int result = probe.Synchronise(argv[2], std::atoi(argv[1]));
    std::printf("RESULT %d\n", result);
    std::printf("OFFSET %" PRId64 "\n", GetClockOffset());
    std::printf("WALL %" PRId64 "\n", vireo::platform::WallSeconds());
    for (int64_t t : fixedClock.Set())
        std::printf("SET %" PRId64 "\n", t);
    return 0;
}
