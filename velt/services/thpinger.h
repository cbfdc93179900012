// CThreadPinger: watches a server with a ping a minute and, once the server has answered,
// asks the terminal to reload when it stays unreachable.
#pragma once
#include <atomic>
#include <functional>
#include <string>

#include "core/termcontext.h"
#include "core/thgroup.h"

class CConfigFile;

struct PingerSettings {
    std::string server;
    int periodMs = 60000;
    // Failures in a row, after the server was seen, past which a reload is asked.
    int failures = 5;
};
PingerSettings PingerSettingsFromConfig(CConfigFile& config);

class CThreadPinger : public CThreadTermGroup {
public:
    // The answer time in ms, or -1.
    using PingFunction = std::function<int(const char* host)>;

    // ping: null uses the ICMP echo; reload: null asks the terminal for a reload.
    CThreadPinger(PingerSettings settings, PingFunction ping = nullptr,
                  std::function<void()> reload = nullptr);
    ~CThreadPinger() override;

    // One ping and what follows from it.
    void Step();
    bool SeenUp() const { return seenUp_.load(); }
    int Failed() const { return failed_.load(); }

protected:
    int Loop() override;

private:
    PingerSettings settings_;
    PingFunction ping_;
    std::function<void()> reload_;
    std::atomic<bool> seenUp_{false};
    std::atomic<int> failed_{0};
};
