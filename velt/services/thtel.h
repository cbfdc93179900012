// CThreadTel: the thread that keeps the terminal connected as a text terminal of a telnet
// server, showing the session on the display and sending the display's keys back.
#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "core/termcontext.h"
#include "core/thgroup.h"
#include "services/telclnt.h"
#include "vireo/core/socket.h"
#include "vireo/display/graph.h"

// Section TELCLNT, read once.
struct TelClientSettings {
    std::string server;
    int port = 23;
    std::string font = "0";
    bool raw = false;
    // Bytes kept in "telnet.in"; 0 keeps no capture.
    long capture = 0;
    int connectMs = 5000;
    // Pauses: before the first connect, between failed connects, after a lost session.
    int startDelayMs = 1000;
    int retryMs = 5000;
    int lostMs = 1000;
};
TelClientSettings TelClientSettingsFromConfig(CConfigFile& config);

class CThreadTel : public CThreadTermGroup {
public:
    static constexpr const char* kCaptureFile = "telnet.in";

    CThreadTel(const TermContext& context, TelClientSettings settings, CGraphics& display);
    ~CThreadTel() override;

    // True while a session is up (what the script variable TELCLNT says).
    bool IsConnected() const { return connected_.load(); }
    // The emulation, once Begin made it (tests read its screen after the thread stopped).
    CTelnetClient* Client() { return client_.get(); }

protected:
    void Begin() override;
    int Loop() override;
    void Cleanup() override;

private:
    void SelectFont();
    int Connect();
    void Disconnect();
    void SetConnected(bool connected);

    TelClientSettings settings_;
    std::string fullName_;
    CGraphics& display_;
    std::unique_ptr<CVtSink> sink_;
    std::unique_ptr<CTelnetClient> client_;
    std::unique_ptr<CSocket> socket_;
    CTextState savedState_;
    std::atomic<bool> connected_{false};
};
