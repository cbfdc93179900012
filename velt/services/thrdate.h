// CThreadRdate: sets the terminal's clock from a network time server (RFC 868 Time protocol or
// a minimal SNTP client), at start and then every RDATE:INTERVAL seconds.
#pragma once
#include <cstdint>
#include <string>

#include "core/termcontext.h"
#include "core/thgroup.h"
#include "services/svcclock.h"
#include "services/timewire.h"
#include "vireo/core/socket.h"

class CConfigFile;

// What is read once; server, interval and mode are read again before every synchronisation.
struct RdateSettings {
    // Synchronise once before reporting the thread initialised (start-up waits for it).
    bool wait = false;
    int attempts = 20;
    int timeReplyMs = 500;
    int ntpReplyMs = 5000;
    int sendMs = 10000;
    // The SNTP client's own port when it can have it; any free port otherwise.
    int ntpLocalPort = 123;
};
RdateSettings RdateSettingsFromConfig(CConfigFile& config);

class CThreadRdate : public CThreadTermGroup {
public:
    enum Mode { kTimeProtocol = 0, kSntp = 1 };

    CThreadRdate(const TermContext& context, RdateSettings settings,
                 ServiceClock& clock = TerminalClock());
    ~CThreadRdate() override;

    // One synchronisation with server ("host" or "host:port"; the port defaults to the
    // mode's). 0 when the server's time was taken (clock set or already right), 1 otherwise.
    int Synchronise(const std::string& server, int mode);
    // Start-up waits for the first synchronisation when RDATE:WAIT is set.
    int InitTimeoutMs() const override;

protected:
    int Setup() override;
    int Loop() override;

private:
    int TimeProtocol(const std::string& server);
    int Sntp(const std::string& server);
    // 0 when an answer to request came and was applied.
    int AwaitNtpReply(CSocket& socket, const SocketAddress& address,
                      const uint8_t (&request)[timewire::kNtpSize]);
    void Apply(int64_t remote);

    CConfigFile& config_;
    RdateSettings settings_;
    ServiceClock& clock_;
};
