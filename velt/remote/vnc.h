// CThreadVnc: the remote-control service, a thread of the group that runs one CVNCServer on
// the display: the viewer's password against CONFIG:PASSVNC, typed badges to reader 0.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/thgroup.h"
#include "vireo/display/vncserver.h"

struct TermContext;
class CGraphics;

// Section REMCTRL, read once.
struct RemoteSettings {
    int port = 5900;
    // Empty: every interface (the service has a password of its own).
    std::string address;
};
class CConfigFileTerm;
RemoteSettings RemoteSettingsFromConfig(CConfigFileTerm& config);

// The viewer's answer to the fixed challenge as the stored form writes it: 32 upper-case
// hexadecimal digits.
std::string ResponseText(const uint8_t response[rfb::kChallengeSize]);

class CThreadVnc : public CThreadTermGroup, public VncHooks {
public:
    static constexpr int kFailedLoginDelay = 1000;

    CThreadVnc(TermContext& context, const RemoteSettings& settings, CGraphics& display);
    ~CThreadVnc() override;

    // The port being listened on once the server listens (tests take port 0).
    int GetBoundPort() const { return boundPort_.load(); }

protected:
    int Setup() override;
    int Loop() override;
    void Cleanup() override;

    // The server's hooks.
    bool CheckResponse(const uint8_t response[rfb::kChallengeSize]) override;
    void Badge(const std::string& text) override;
    void Restart() override;
    void RefusedLogin() override;

private:
    TermContext& ctx_;
    RemoteSettings settings_;
    CGraphics& display_;
    std::unique_ptr<CVNCServer> server_;
    int state_ = CVNCServer::kReset;
    std::atomic<int> boundPort_{0};
};
