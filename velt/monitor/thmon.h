// CThreadMonitor: the terminal's telnet maintenance service. Serves one client at a time on
// TELNET:PORT, asks for a login, then runs the command monitor at the user's level.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/termcontext.h"
#include "core/thgroup.h"

class CMonitor;
class CMonitorConsole;
class CMonitorTelnet;
class CConfigFileTerm;

// A name and password to a level, or -1 when refused.
using LoginCheck = std::function<int(const char* name, const char* password)>;

class CThreadMonitor : public CThreadTermGroup, public TunnelConsole {
public:
    // A failed login answers only after this long, so passwords cannot be tried quickly.
    static constexpr int kFailedLoginDelay = 1000;
    static constexpr int kAcceptWait = 100;
    static constexpr int kMaxLogin = 32;
    // TELNET:IDLE is taken up to this many seconds, so that its milliseconds fit the clock.
    static constexpr int kMaxIdleSeconds = 2000000;

    // Serves TELNET:PORT of the context's settings; its commands reach the context's objects.
    // Without a login check every login is refused.
    CThreadMonitor(const TermContext& context, LoginCheck login);
    ~CThreadMonitor() override;

    // The port actually served (TELNET:PORT); 0 before the thread read it.
    int GetPort() const { return port_; }

    // The host tunnel, a session per opening: "Login :" and "Password :" first, one attempt;
    // then each line runs at that user's level until "quit" or "exit" ends the session.
    // Lines of any other session than the last opened answer nothing. Any thread.
    std::string TunnelOpen(uint64_t session) override;
    std::string TunnelLine(uint64_t session, const std::string& line) override;

    // The command set of every monitor of the terminal: the framework's, the settings' and
    // the terminal's own.
    static void AddCommands(CMonitor& monitor, const TermContext& context);

protected:
    int Setup() override;
    void Begin() override;
    int Loop() override;
    void Cleanup() override;

private:
    void Session();
    int Login();
    void Banner();
    // A pause asked by someone else parks the thread; one asked from the monitor does not, so
    // that the operator can still resume.
    void FollowPause();
    // Between two keys: a shutdown ends the session.
    bool StopCheck();

    const TermContext& ctx_;
    LoginCheck login_;
    std::atomic<int> port_{0};
    std::unique_ptr<CMonitorTelnet> monitor_;
    enum class TunnelStep { kEnded, kName, kPassword, kShell };
    std::mutex tunnelLock_;
    std::unique_ptr<CMonitorConsole> tunnel_;
    // Under tunnelLock_: the session being served and how far its dialogue went.
    uint64_t tunnelSession_ = 0;
    TunnelStep tunnelStep_ = TunnelStep::kEnded;
    std::string tunnelName_;
    int tunnelLevel_ = -1;
};
