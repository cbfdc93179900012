/*
 * Pings one server per period and asks for a reload after too many misses in a row. Counting
 * begins only when seenUp_ is set by a first answer, and that flag is never cleared here.
 */
#include "services/thpinger.h"

#include <utility>

#include "vireo/core/config.h"
#include "vireo/core/socket.h"

PingerSettings PingerSettingsFromConfig(CConfigFile& config) {
    PingerSettings s;
    s.server = config.GetString("PINGER", "SERVER");
    return s;
}

CThreadPinger::CThreadPinger(PingerSettings settings, PingFunction ping,
                             std::function<void()> reload)
    : CThreadTermGroup(1, 0), settings_(std::move(settings)), ping_(std::move(ping)),
      reload_(std::move(reload)) {
    SetClass("CThreadPinger");
    SetName("CThreadPinger");
    if (!ping_) ping_ = [](const char* host) { return Ping(host); };
    if (!reload_) reload_ = [] { RequestShutdown(1); };
}

CThreadPinger::~CThreadPinger() = default;

int CThreadPinger::Loop() {
    if (Wait(settings_.periodMs) != 0) return 1;
    Step();
    return 0;
}

void CThreadPinger::Step() {
    const char* server = settings_.server.c_str();
    const int ms = ping_(server);
    if (!seenUp_) {
        // A server never seen is no reason to reload: it may simply not be there yet.
        if (ms < 0) return;
        LogNotice("Server %s is up %d ms", server, ms);
        seenUp_ = true;
        failed_ = 0;
        return;
    }
    // Zero milliseconds is still an answer; only a negative result is a miss. One answer clears
    // the whole run of misses.
    if (ms >= 0) {
        LogInfo("Server %s is still up %d ms", server, ms);
        failed_ = 0;
        return;
    }
    const int failed = ++failed_;
    LogNotice("Server %s maybe is down, retry %d", server, failed);
    // With failures at 5, the sixth miss in a row asks for the reload, and so does each further
    // miss until an answer comes.
    if (failed > settings_.failures) {
        LogWarning("Server %s is down, retry %d", server, failed);
        reload_();
    }
}
