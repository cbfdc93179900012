#include "monitor/thmon.h"

#include <atomic>
#include <cstring>
#include <ctime>

#include "core/cfgterm.h"
#include "monitor/moncmd.h"
#include "script/script.h"
#include "terminal/thterm.h"
#include "core/vars.h"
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

void ScriptCommand(CMonitor& m) {
    const std::string statement = m.Rest(1);
    m.Printf("Script '%s'\n", statement.c_str());
    CScript script("");
    m.Printf("Result %d\n", script.ExecuteLine(statement));
}

void ShowVariable(CMonitor& m) {
    std::string value;
    const bool found = gVars != nullptr && gVars->Get(m.Token(2), value);
    m.Printf("%s = %s\n", m.Token(2), found ? value.c_str() : "<NULL>");
}

} // namespace

namespace {
std::atomic<CThreadMonitor*> instance{nullptr};
} // namespace

CThreadMonitor* CThreadMonitor::Instance() {
    return instance;
}

std::string MonitorTunnelLine(const std::string& line) {
    CThreadMonitor* monitor = CThreadMonitor::Instance();
    return monitor != nullptr ? monitor->TunnelLine(line) : "Monitor non disponibile\n";
}

CThreadMonitor::CThreadMonitor(CConfigFileTerm& config, LoginCheck login)
    : CThreadTermGroup(0, 0), config_(config), login_(std::move(login)) {
    SetClass("CThreadMonitor");
    if (!login_) login_ = [](const char*, const char*) { return -1; };
    CThreadMonitor* none = nullptr;
    instance.compare_exchange_strong(none, this);
}

CThreadMonitor::~CThreadMonitor() {
    CThreadMonitor* self = this;
    instance.compare_exchange_strong(self, nullptr);
}

void CThreadMonitor::AddCommands(CMonitor& monitor, CConfigFileTerm& config) {
    monitor.AddBuiltinCommands();
    AddConfigCommands(monitor, config);
    AddTerminalCommands(monitor, config);
    monitor.AddCommand("script $s", 99, "Esegue un comando VUDI", ScriptCommand);
    monitor.AddCommand("show var  $s", 10, "Visualizza il valore di una variable", ShowVariable);
}

void CThreadMonitor::Main() {
    SetName("Monitor");
    SignalInitialized();
    WaitStart();
    port_ = config_.GetInt("TELNET", "PORT");
    monitor_ = std::make_unique<CMonitorTelnet>(port_);
    AddCommands(*monitor_, config_);
    monitor_->SetStopCheck([this] { return StopCheck(); });
    while (!IsShutdownRequested()) {
        FollowPause();
        if (monitor_->Accept(kAcceptWait) != 0) continue;
        Session();
        monitor_->Disconnect();
    }
    monitor_->StopListening();
    Terminate();
}

void CThreadMonitor::FollowPause() {
    if (!IsPaused())
        SetMonitorOwnsPause(false);
    else if (!MonitorOwnsPause())
        CheckPause();
}

bool CThreadMonitor::StopCheck() {
    if (IsShutdownRequested()) return true;
    FollowPause();
    return false;
}

void CThreadMonitor::Session() {
    int level = Login();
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
    if (level >= 0) return level;
    // Slowed down and traced to its origin; the password is never logged.
    vireo::platform::SleepMs(kFailedLoginDelay);
    LogWarning("Login fallito per '%s' da %s", name.c_str(), monitor_->GetPeer().c_str());
    monitor_->Print("\nAccess denied\n");
    monitor_->Flush();
    return -1;
}

void CThreadMonitor::Banner() {
    monitor_->Print("\a\a");
    for (const char* line : kBetaBox)
        monitor_->Print(line);
    monitor_->Print("\a\a\a");
    // An operator who logs in to an out-of-service terminal learns why at once.
    const CThreadTerm* term = GetTermThread();
    if (term != nullptr && term->GetFatal() != 0) {
        monitor_->Print("\a\a");
        monitor_->Print("\n**************************\n*         WARNING        *\n");
        monitor_->Printf("*     Fatal error %02d     *\n", term->GetFatal());
        monitor_->Print("**************************\n\n\a\a\a");
    }
    monitor_->Flush();
}

std::string CThreadMonitor::TunnelLine(const std::string& line) {
    std::lock_guard<std::mutex> guard(tunnelLock_);
    if (!tunnel_) {
        tunnel_ = std::make_unique<CMonitorConsole>();
        AddCommands(*tunnel_, config_);
    }
    const CTokenString words{std::string_view(line)};
    auto word = [&](int i) { return i < words.GetNumToken() ? words.Get(i) : ""; };
    if (IsName(word(0), "login")) {
        const int level = login_(word(1), word(2));
        if (level < 0) {
            vireo::platform::SleepMs(kFailedLoginDelay);
            LogWarning("Login fallito per '%s' dal protocollo", word(1));
            tunnelLevel_ = -1;
            return "\nAccess denied\n";
        }
        tunnelLevel_ = level;
        return "Login " + std::string(word(1)) + " livello " + std::to_string(level) + "\n";
    }
    if (tunnelLevel_ < 0) return "Login richiesto\n";
    std::string output = tunnel_->RunLine(line, tunnelLevel_);
    if (IsName(word(0), "quit") || IsName(word(0), "exit")) tunnelLevel_ = -1;
    return output;
}
