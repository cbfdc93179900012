/*
 * Gives operators a login and a command shell over two separate paths. On the telnet path, Begin
 * builds the monitor from the settings, then each Loop turn accepts a client, checks its login and
 * runs commands until the session ends. On the tunnel path, TunnelOpen and TunnelLine take the
 * same dialogue one line at a time, with its progress kept under tunnelLock_. The paths share the
 * login check and the command set, but each has its own monitor object. Begin must run before Loop
 * and Cleanup, which use monitor_ without testing it.
 */
#include "monitor/thmon.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "core/vars.h"
#include "monitor/moncmd.h"
#include "script/script.h"
#include "vireo/app/app.h"
#include "vireo/core/datetime.h"
#include "vireo/net/monitor.h"
#include "vireo/platform/pltime.h"

namespace {

constexpr const char* kBetaBox[] = {"\n",
                                    "***************************\n",
                                    "*         WARNING         *\n",
                                    "*      BETA Version       *\n",
                                    "*    Not suitable for     *\n",
                                    "* production but only for *\n",
                                    "*   evaluation pourpose.  *\n",
                                    "***************************\n",
                                    "\n"};

bool IsName(const char* name, const char* builtin) {
    return EqualNoCase(name, builtin);
}

// "Tue Dec 15 06:00:35 2026\n", the asctime form, of the terminal's local time.
std::string AscTimeNow() {
    BrokenTime tm;
    GetLocalNow(&tm);
    char text[64];
    FormatTime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", tm);
    return text;
}

// Rest(1) is the typed line after the word "script", so the statement may hold spaces. A new
// CScript is built for each command and only the host is shared between them.
void ScriptCommand(CMonitor& m, CScriptHost* host) {
    const std::string statement = m.Rest(1);
    m.Printf("Script '%s'\n", statement.c_str());
    CScript script("", host);
    m.Printf("Result %d\n", script.ExecuteLine(statement));
}

void ShowVariable(CMonitor& m) {
    std::string value;
    // A missing variable store and an unknown name both end up as <NULL>, so the output does not
    // tell them apart.
    const bool found = gVars != nullptr && gVars->Get(m.Token(2), value);
    m.Printf("%s = %s\n", m.Token(2), found ? value.c_str() : "<NULL>");
}

} // namespace

// The context is kept by reference and must outlive this object. An empty login check is replaced
// by one that refuses everybody, because calling an empty std::function would throw; Login and
// TunnelLine can then call it untested.
CThreadMonitor::CThreadMonitor(const TermContext& context, LoginCheck login)
    : CThreadTermGroup(0, 0), ctx_(context), login_(std::move(login)) {
    SetClass("CThreadMonitor");
    if (!login_) login_ = [](const char*, const char*) { return -1; };
}

// The thread still runs this object's code until it has ended.
CThreadMonitor::~CThreadMonitor() {
    WaitEnd();
}

void CThreadMonitor::AddCommands(CMonitor& monitor, const TermContext& context) {
    monitor.AddBuiltinCommands();
    monitor.SetFileGate(context.files);
    AddConfigCommands(monitor, context.config);
    AddTerminalCommands(monitor, context);
    // Taken out of the context first, so that the command holds the host's pointer and not a
    // reference to this function's parameter.
    CScriptHost* host = context.scripts;
    monitor.AddCommand("script $s", 99, "Esegue un comando VUDI",
                       [host](CMonitor& m) { ScriptCommand(m, host); });
    monitor.AddCommand("show var  $s", 10, "Visualizza il valore di una variable", ShowVariable);
}

int CThreadMonitor::Setup() {
    SetName("Monitor");
    return 0;
}

void CThreadMonitor::Begin() {
    // The settings are read here once, so a later change to the port, the idle limit or the relay
    // port does not reach a monitor already built.
    port_ = ctx_.config.GetInt("TELNET", "PORT");
    monitor_ = std::make_unique<CMonitorTelnet>(port_);
    // Seconds, capped so that the milliseconds fit the monitor's clock.
    const int idle = std::clamp(ctx_.config.GetInt("TELNET", "IDLE"), 0, kMaxIdleSeconds);
    // The cap of 2000000 seconds gives 2000000000 ms, which fits 32 bits even as a signed number.
    // A negative setting has already become 0.
    monitor_->SetIdleLimit(static_cast<uint32_t>(idle) * 1000u);
    monitor_->SetRelayPort(ctx_.config.GetInt("TELNET", "RELAYPORT"));
    AddCommands(*monitor_, ctx_);
    monitor_->SetStopCheck([this] { return StopCheck(); });
}

int CThreadMonitor::Loop() {
    FollowPause();
    // Waits at most kAcceptWait for a client, so that the loop comes back regularly to follow a
    // pause. A non-zero result means that there is nobody to serve yet.
    if (monitor_->Accept(kAcceptWait) != 0) return 0;
    Session();
    monitor_->Disconnect();
    return 0;
}

void CThreadMonitor::Cleanup() {
    monitor_->StopListening();
}

// With no pause the ownership flag is cleared, so that the next pause counts as someone else's
// unless the monitor claims it. A pause owned by the monitor matches neither branch, and the
// session goes on.
void CThreadMonitor::FollowPause() {
    if (!IsPaused())
        SetMonitorOwnsPause(false);
    else if (!MonitorOwnsPause())
        CheckPause();
}

bool CThreadMonitor::StopCheck() {
    // Tested before the pause, so that a session asked to shut down ends instead of being parked
    // in CheckPause.
    if (IsShutdownRequested()) return true;
    FollowPause();
    return false;
}

void CThreadMonitor::Session() {
    int level = Login();
    // A refused or broken login leaves before the banner and before TELNETSESSION is set, so that
    // variable is "1" only while Run serves a logged-in user.
    if (level < 0) return;
    monitor_->SetLevel(level);
    Banner();
    if (gVars != nullptr) gVars->Set("TELNETSESSION", "1");
    monitor_->Run();
    if (gVars != nullptr) gVars->Set("TELNETSESSION", "0");
}

int CThreadMonitor::Login() {
    monitor_->Printf("%sLogin :", AscTimeNow().c_str());
    std::string name;
    std::string password;
    if (monitor_->ReadLine(name, kMaxLogin, false) != 0) return -1;
    monitor_->Print("Password :");
    if (monitor_->ReadLine(password, kMaxLogin, true) != 0) return -1;
    const int level = login_(name.c_str(), password.c_str());
    password.assign(password.size(), '\0');
    // Level 0 is a valid login; only a negative level is a refusal. A failed ReadLine returns -1
    // earlier, with neither the delay nor the log line.
    if (level >= 0) return level;
    // Slowed down and traced to its origin; the password is never logged.
    vireo::platform::SleepMs(kFailedLoginDelay);
    LogWarning("Login fallito per '%s' da %s", name.c_str(), monitor_->GetPeer().c_str());
    monitor_->Print("\nAccess denied\n");
    // Sent now, because Loop disconnects the client as soon as Session returns.
    monitor_->Flush();
    return -1;
}

void CThreadMonitor::Banner() {
    monitor_->Print("\a\a");
    for (const char* line : kBetaBox)
        monitor_->Print(line);
    monitor_->Print("\a\a\a");
    // An operator who logs in to an out-of-service terminal learns why at once.
    const TermStatus* term = ctx_.terminal;
    if (term != nullptr && term->GetFatal() != 0) {
        monitor_->Print("\a\a");
        monitor_->Print("\n**************************\n*         WARNING        *\n");
        monitor_->Printf("*     Fatal error %02d     *\n", term->GetFatal());
        monitor_->Print("**************************\n\n\a\a\a");
    }
    monitor_->Flush();
}

std::string CThreadMonitor::TunnelOpen(uint64_t session) {
    std::lock_guard<std::mutex> guard(tunnelLock_);
    // Replaces whatever session was open: its number no longer matches, so its further lines get
    // an empty answer, and the new one starts again from the name.
    tunnelSession_ = session;
    tunnelStep_ = TunnelStep::kName;
    tunnelName_.clear();
    tunnelLevel_ = -1;
    return AscTimeNow() + "Login :";
}

std::string CThreadMonitor::TunnelLine(uint64_t session, const std::string& line) {
    std::lock_guard<std::mutex> guard(tunnelLock_);
    if (session != tunnelSession_) return std::string();
    // The cut to 32 characters serves the name and password only. A shell line goes whole to
    // RunLine below.
    const std::string typed = line.substr(0, kMaxLogin);
    switch (tunnelStep_) {
    case TunnelStep::kEnded:
        return std::string();
    case TunnelStep::kName:
        tunnelName_ = typed;
        tunnelStep_ = TunnelStep::kPassword;
        return "\nPassword :";
    case TunnelStep::kPassword: {
        const int level = login_(tunnelName_.c_str(), typed.c_str());
        if (level < 0) {
            // One attempt per session, slowed down; the password is never logged.
            vireo::platform::SleepMs(kFailedLoginDelay);
            LogWarning("Login fallito per '%s' dal protocollo", tunnelName_.c_str());
            tunnelStep_ = TunnelStep::kEnded;
            return "\nAccess denied\n";
        }
        tunnelLevel_ = level;
        tunnelStep_ = TunnelStep::kShell;
        return "\nLogin " + tunnelName_ + " livello " + std::to_string(level) + "\n";
    }
    case TunnelStep::kShell:
        break;
    }
    // Built at the first shell line and kept for later sessions. The user's level is therefore
    // passed with each RunLine and not stored at creation.
    if (!tunnel_) {
        tunnel_ = std::make_unique<CMonitorConsole>();
        AddCommands(*tunnel_, ctx_);
    }
    std::string output = tunnel_->RunLine(line, tunnelLevel_);
    const CTokenString words{std::string_view(line)};
    // The line runs before this test, so the output of "quit" or "exit" still reaches the host. An
    // empty line has no words and leaves the session open.
    const char* first = words.GetNumToken() > 0 ? words.Get(0) : "";
    if (IsName(first, "quit") || IsName(first, "exit")) {
        tunnelStep_ = TunnelStep::kEnded;
        tunnelLevel_ = -1;
    }
    return output;
}
