#include "app/appterm.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "app/services.h"
#include "remote/gaicterm.h"
#include "bus/rs485bus.h"
#include "bus/scr485.h"
#include "daz485/scrdaz.h"
#include "monitor/thmon.h"
#include "core/badges.h"
#include "core/cfgterm.h"
#include "core/eeprom.h"
#include "core/filerights.h"
#include "core/tca.h"
#include "core/thgroup.h"
#include "core/timb.h"
#include "core/users.h"
#include "core/vars.h"
#include "core/xdata.h"
#include "gsm/scrsms.h"
#include "script/scrcmd.h"
#include "script/scrhost.h"
#include "script/scrxdata.h"
#include "script/script.h"
#include "services/scrftp.h"
#include "services/scrlpr.h"
#include "services/scrcom.h"
#include "services/scrnet.h"
#include "services/thled.h"
#include "terminal/scrbadge.h"
#include "terminal/scrid3d.h"
#include "terminal/scrterm.h"
#include "terminal/thterm.h"
#include "vireo/core/config.h"
#include "vireo/core/datetime.h"
#include "vireo/core/inifiles.h"
#include "vireo/core/debug.h"
#include "vireo/display/graph.h"
#include "vireo/display/graphw.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/plprocess.h"
#include "vireo/net/serwin32.h"

namespace pl = vireo::platform;

namespace {

void OpenSyslog(CConfigFile& config) {
    const std::string server = config.GetString("LOG", "SERVER");
    const std::string facility = config.GetString("LOG", "FACILITY");
    const int port = config.GetInt("LOG", "SYSLOGPORT");
    if (gDebug->OpenSyslog(server.c_str(), facility.c_str(), gDebug->GetLevel(), port) == 0)
        gDebug->Print(kLevelInfo, "Syslog active on %s:%s (%d)", server.c_str(), facility.c_str(),
                      port);
    else
        gDebug->Print(kLevelError, "Connect to suslog server %s:%d", server.c_str(), port);
}

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kStatusColumns = 40;
constexpr int kForkStopMs = 5000;
constexpr uint32_t kLowMemory = 102400;
// The badge list's running count on the start-up screen, every so many records.
constexpr int kLoadProgressStep = 1000;
constexpr int kSleepStepMs = 100;

// The punch store's settings from the terminal's key table; files lie in the terminal's
// directory (the current one).
TimbSettings TimbSettingsFromConfig(CConfigFileTerm& config) {
    TimbSettings s;
    s.dir = ".";
    s.file = config.GetString("TIMB", "FILE");
    s.size = config.GetInt("TIMB", "SIZE");
    s.limit = config.GetInt("TIMB", "LIMIT");
    s.exportFile = config.GetString("TIMB", "EXPORT");
    s.format = config.GetString("TIMB", "FORMAT");
    s.versoE = config.GetString("TIMB", "VERSOE");
    s.versoU = config.GetString("TIMB", "VERSOU");
    s.termId = config.GetTermId();
    s.badgeLen = config.GetCodeLen();
    return s;
}

// Set by a supervisor that restarts the terminal itself when it ends with kReloadExitCode.
bool Supervised() {
    const char* supervised = std::getenv("VELT_SUPERVISED");
    return supervised != nullptr && *supervised != 0 && std::strcmp(supervised, "0") != 0;
}

void OnSignal(int) {
    RequestShutdown(0);
}

// Closing the terminal's window is the desktop's way to switch the terminal off: the same
// orderly stop as a signal, so the punches and the running flag are settled.
void OnWindowClosed() {
    if (gDebug != nullptr) gDebug->Print(kLevelNotice, "Window closed: shutdown requested");
    RequestShutdown(0);
}

// A list file named by the settings: an empty name, or one outside the terminal's directory,
// falls back to the key's default with a warning rather than stopping start-up.
std::string ListFile(CConfigFileTerm& config, const char* section, const char* key) {
    const std::string name = config.GetString(section, key);
    if (!name.empty() && CConfigFile::IsLocalFileName(name.c_str())) return name;
    const CConfigFile::KeyInfo* info = config.FindKey(section, key);
    const std::string fallback = info != nullptr ? info->textDefault : std::string();
    gDebug->Print(kLevelWarning, "%s:%s '%s' not usable: %s used", section, key, name.c_str(),
                  fallback.c_str());
    return fallback;
}

// The one place the terminal's store is made, with every key the terminal knows.
std::unique_ptr<CConfigFileTerm> CreateConfig() {
    return std::make_unique<CConfigFileTerm>("config.ini");
}

// The log's level and file may be forced from the environment on the desktop (tests, and
// running without a settings file); they win over LOG:LEVEL and LOG:FILE.
void ApplyEnvironmentLog() {
    if (const char* level = std::getenv("VELT_LOG_LEVEL")) gDebug->SetLevel(std::atoi(level));
    if (const char* file = std::getenv("VELT_LOG_FILE")) gDebug->SetFile(file);
}

// SERIAL:COM1 (and so on) gives a port's device path, so that the readers of a desktop can
// sit on any device (a USB adapter, a pseudo-terminal); the environment's VELT_COM1 works too.
void MapSerialDevices(CConfigFile& config) {
    for (int n = 0; n < CSerial::GetCount(); ++n) {
        std::string key = CSerial::GetAt(n)->GetPortName();
        for (char& c : key)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const std::string path = config.GetString("SERIAL", key.c_str());
        if (!path.empty()) SetSerialDevicePath(CSerial::GetAt(n)->GetPortName(), path.c_str());
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------

CTermApp::CTermApp(const char* name, int major, int minor, int revision)
    : CApp(name, major, minor, revision) {
    SetClass("CTermApp");
}

CTermApp::~CTermApp() = default;

int CTermApp::Init() {
    // Before any thread of ours starts (the status indicator's among them): each inherits the
    // blocked shutdown signals, which only the watcher takes.
    pl::OnShutdownSignal(OnSignal);
    CApp::Init();
    gDebug->SetConsole(1);
    io_.OutputOp(1, 32 | 16);
    led_ = std::make_unique<CThreadTermLed>(io_);
    led_->SetPriority(2);
    led_->Resume();
    for (const char* name : {"com1", "com2"}) {
        ports_.push_back(std::make_unique<SerialWin32>(name));
        CSerial::Install(ports_.back().get());
    }
    // The clock keeps its offset from the machine's clock in the terminal's directory.
    LoadClockOffset(kClockOffsetFile);
    return 0;
}

int CTermApp::Exit() {
    LogInfo("AutoReboot");
    io_.SetWatchdog(false);
    // The indicator ends before the log it writes to can go.
    if (led_ != nullptr) {
        led_->Stop();
        led_->WaitEnd();
    }
    // Forked scripts use the log and the display: they end before either is freed.
    CScript::StopForks(kForkStopMs);
    CSerial::UninstallAll();
    ports_.clear();
    // Threads that did not end in time still use the log, the display and the lists: all stay.
    if (GetActiveThreads() > 0) return 0;
    FreeTerminalObjects();
    return CApp::Exit();
}

void CTermApp::Sleep(int ms) {
    for (int slept = 0; slept < ms && !IsShutdownRequested(); slept += kSleepStepMs)
        CSys::Sleep(static_cast<uint32_t>(std::min(kSleepStepMs, ms - slept)));
}

// ---------------------------------------------------------------------------------------------

CDize::CDize() : CTermApp("VELT2500 Beta", 12, 1, 3) {
    SetClass("CDize");
}

CDize::~CDize() {
    // Threads that did not end in time may still use what start-up made: it all stays to the
    // end of the process rather than be freed under them.
    if (GetActiveThreads() == 0) return;
    (void)services_.release();
    (void)rs485_.release();
    (void)scriptHost_.release();
    (void)context_.release();
    (void)tca_.release();
    (void)xdata_.release();
    (void)timb_.release();
    (void)users_.release();
    (void)badges_.release();
    (void)eeprom_.release();
    (void)config_.release();
}

void CDize::SafeSystem() {
    gDebug->Print(kLevelNotice, "SafeSystem");
    gDebug->Print(kLevelInfo, "Stopping ftp server");
    if (context_ != nullptr) context_->ftp->Stop();
    // Its stations' readers have parked; the line's port goes with the application object.
    if (rs485_ != nullptr) rs485_->Stop();
    gDebug->Print(kLevelInfo, "Close Timb");
    // The store opens its file per operation: what is left is to make the confirms durable.
    if (timb_ != nullptr) timb_->Flush();
    if (eeprom_ != nullptr) eeprom_->SetByte(Eeprom::kRunningFlag, 0);
    gDebug->Print(kLevelInfo, "Close Log");
    // Every log line is a whole append of its own, so the file is consistent once no line is
    // being written: it is held, not forgotten, and the desktop process, which goes on after
    // this, lets its last lines ("Exit") reach it again with ReopenLog.
    gDebug->SuspendFile();
    // The embedded terminal slept here to let its disk cache reach the flash before the power
    // went; every store above is synced by the time it returns, so there is nothing to wait for.
}

void CDize::ReopenLog() {
    gDebug->ResumeFile();
}

void CDize::FreeTerminalObjects() {
    // The remote display's thread hands badges to the readers through the context: it ends
    // first. The display itself stays the program's until CApp::Exit.
    if (remoteDisplay_ != nullptr) remoteDisplay_->Stop();
    // In the reverse order of their making; the threads that used them are parked.
    rs485_.reset();
    scriptHost_.reset();
    tca_.reset();
    xdata_.reset();
    timb_.reset();
    users_.reset();
    badges_.reset();
}

void CDize::StartRemoteDisplay(CConfigFileTerm& config) {
    const VovClientSettings settings = VovClientSettingsFromConfig(config);
    if (gr != nullptr) {
        gr->Clear();
        gr->Print("VOV %s:%d", settings.host.c_str(), settings.port);
    }
    auto* client = new CGAICTerm(settings, *context_);
    client->Start();
    remoteDisplay_ = client;
    // The window stays open (showing where the display went) until the program ends.
    localDisplay_.reset(std::exchange(gr, client));
}

void CDize::Show(const char* text) {
    if (gr != nullptr) gr->Print("%s", text);
    LogDebug("Display: %s", text);
}

void CDize::ShowStatus(const char* status) {
    int used = gr != nullptr ? gr->GetCursorColumn() : 0;
    int dots = kStatusColumns - used - static_cast<int>(std::strlen(status)) - 1;
    std::string line(dots > 0 ? dots : 1, '.');
    line += status;
    line += '\n';
    Show(line.c_str());
}

void CDize::ShowProgress(const char* status) {
    if (gr == nullptr) return;
    // The line's text stays; the dots and the status after it are drawn again.
    const int row = gr->GetCursorRow();
    const int column = gr->GetCursorColumn();
    int dots = kStatusColumns - column - static_cast<int>(std::strlen(status)) - 1;
    std::string line(dots > 0 ? dots : 1, '.');
    line += status;
    gr->Print("%s", line.c_str());
    gr->SetCursor(row, column);
}

void CDize::CreateStores() {
    BadgeSettings badge = BadgeSettingsFromConfig(*config_);
    badge.file = ListFile(*config_, "BADGE", "FILE");
    VASSERT(strlen(badge.file.c_str()) != 0);
    badges_ = std::make_unique<CBadges>(badge);
    VASSERT(badges_ != 0);
    context_->badges = badges_.get();
    // The user list falls back to the same default by itself; the warning is said here.
    VASSERT(ListFile(*config_, "USER", "FILE").size() != 0);
    users_ = std::make_unique<CUsers>(*config_);
    VASSERT(users_ != 0);
    context_->users = users_.get();

    TimbSettings timb = TimbSettingsFromConfig(*config_);
    timb.progress = [this](const char* text, int done, int total) {
        // "Check Timb" and "Allocating space" each get a line of their own.
        if (text != progressText_) {
            if (!progressText_.empty()) ShowStatus("OK");
            progressText_ = text;
            Show(text);
        }
        const long percent = total > 0 ? 100L * done / total : 100;
        ShowProgress((std::to_string(percent) + "%").c_str());
    };
    timb_ = std::make_unique<CTimb>(timb);
    context_->punches = timb_.get();

    xdata_ = std::make_unique<CXDataArray>(".");
    context_->xdata = xdata_.get();

    if (config_->GetTermMode().find('A') != std::string::npos) {
        tca_ = std::make_unique<CTca>(*config_);
        VASSERT(tca_ != 0);
        context_->access = tca_.get();
        context_->accessCheck = tca_.get();
    }
    // Scripts reach the terminal through the context, whose links start-up completes later.
    scriptHost_ = std::make_unique<CTermScriptHost>(*context_);
    context_->scripts = scriptHost_.get();
}

template <class List> void CDize::LoadList(List& list, const char* title, const char* what) {
    Show(title);
    list.SetLoadProgress([this](int n) {
        if (n % kLoadProgressStep == 0) ShowProgress(std::to_string(n).c_str());
    });
    const int n = list.Load();
    list.SetLoadProgress(nullptr);
    LogNotice("Caricati %d %s", n, what);
    ShowStatus(std::to_string(n).c_str());
    list.Close();
}

void CDize::LoadLists() {
    LoadList(*badges_, "Loading list", "badges");
    LoadList(*users_, "Loading users", "users");
    LoadList(*xdata_, "Loading extra data", "dati aggiuntivi");
    progressText_.clear();
    const int check = timb_->Check();
    if (!progressText_.empty()) ShowStatus(check == 0 ? "OK" : "ERR");
    progressText_.clear();
    // A rebuilt ring may have lost punches the damage had made unreadable: it goes into the
    // alarm history as well as the log.
    if (timb_->WasRebuilt()) eeprom_->AddAlarm(Eeprom::kAlarmTimbRebuilt);
}

int CDize::Init() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    CGWindows::SetDefaultWidth(kWidth);
    CGWindows::SetDefaultHeight(kHeight);
    CGWindows::SetCloseHandler(OnWindowClosed);
    // Read from the file itself, as CONFIG:REVERSE is: the window comes before the store.
    CGWindows::SetDefaultScale(CIniFile("config.ini").GetInt("CONFIG", "SCALE", 0));
    CTermApp::Init();
    gDebug->SetLevel(kLevelDebug);
    gDebug->SetNamePrefix(0);
    ApplyEnvironmentLog();
    // The command table is complete before any script runs.
    RegisterGeneralCommands();
    RegisterBadgeCommands();
    RegisterTermCommands();
    RegisterFtpCommands();
    RegisterLprCommands();
    RegisterXdataCommands();
    RegisterNetCommands();
    RegisterComCommands();
    RegisterRs485Commands();
    RegisterDaz485Commands();
    RegisterSmsCommands();
    RegisterId3dCommands();

    if (gVars == nullptr) gVars = new CVars();
    gVars->Set("BETA", "1");
    gVars->Set("OS", CSys::GetOSName());
    int w = gr != nullptr ? gr->GetWidth() : kWidth;
    int h = gr != nullptr ? gr->GetHeight() : kHeight;
    gVars->Set("SIZEX", std::to_string(w));
    gVars->Set("SIZEY", std::to_string(h));
    gVars->Set("RESOLUTION", std::to_string(w) + "x" + std::to_string(h));

    config_ = CreateConfig();
    VASSERT(config_ != 0);
    CConfigFileTerm& config = *config_;
    context_ = std::make_unique<TermContext>(config);
    context_->outputs = &Io();
    context_->fullName = GetFullName();
    files_ = std::make_unique<CFileRights>(".", config, "config.ini");
    context_->files = files_.get();
    if (config.GetInt("VOV", "MODE") == 2) StartRemoteDisplay(config);
    if (gr != nullptr && config.GetIntFromFile("CONFIG", "REVERSE", 0)) gr->Reverse();

    if (config.GetInt("LOG", "ENABLE")) {
        std::string file = config.GetString("LOG", "FILE");
        if (!file.empty()) gDebug->SetFile(file.c_str());
        gDebug->SetLevel(config.GetInt("LOG", "LEVEL"));
        if (config.GetInt("LOG", "SYSLOG")) OpenSyslog(config);
    }
    ApplyEnvironmentLog();

    eeprom_ = std::make_unique<Eeprom>();
    context_->alarms = eeprom_.get();
    if (eeprom_->GetByte(Eeprom::kRunningFlag) == 0)
        eeprom_->SetByte(Eeprom::kRunningFlag, 1);
    else
        eeprom_->AddAlarm(Eeprom::kAlarmUncleanStop);

    boot_ = config.GetInt("CONFIG", "BOOT");
    LogNotice("Startup %d, SuperIO %d", boot_, 0);
    if (gr != nullptr) gr->Clear();
    std::string name = config.GetString("CONFIG", "NAME");
    Show((name + " Ver. " + GetVersion() + "\n\n").c_str());
    gVars->Set("ISTANZE", std::to_string(config.GetInt("TERM", "ISTANZE")));
    CreateStores();

    if (boot_) {
        Show("Check filesystem");
        LogNotice("FSCK OK");
        ShowStatus("OK");
        LoadLists();
    } else {
        // Maintenance mode: the monitor's logins still need the user list.
        users_->Load();
    }
    CThread::SetMainThreadName(GetFullName());

    // Every thread of the services table, each linked to the others through the context
    // before any of them runs.
    MapSerialDevices(config);
    // The bus runs before any reader exists: its stations' readers find it in the context.
    if (config.GetInt("RS485", "ENABLE") != 0) {
        rs485_ = std::make_unique<CRS485Bus>(Rs485SettingsFromConfig(config));
        context_->rs485 = rs485_.get();
        rs485_->Start();
    }
    services_ = std::make_unique<CServices>(*context_, *this);
    services_->Create();
    VASSERT(services_->Monitor() != 0);
    VASSERT(services_->Term() != 0);
    if (eeprom_->GetAlarmCount() >= Eeprom::kMaxCount) SetFault(7);
    return 0;
}

void CDize::SetFault(int code) {
    LogWarning("Fault %d", code);
    if (context_ != nullptr && context_->terminal != nullptr) context_->terminal->SetFatal(code);
}

void CDize::InitThread(CThreadTermGroup* thread) {
    if (thread == nullptr) return;
    ShowStatus(thread->GetClass());
    thread->Resume();
    thread->WaitInitialized();
}

void CDize::StartThread(CThreadTermGroup* thread) {
    if (thread == nullptr || thread->IsLeftOut()) return;
    ShowStatus(thread->GetClass());
    thread->Start();
}

int CDize::Maintenance() {
    Show("Init Task");
    InitThread(services_->Monitor());
    ShowStatus("OK");
    Show("Start Task");
    StartThread(services_->Monitor());
    Show("\n\n\n      * Maintenance mode *\n");
    return 0;
}

void CDize::Supervise() {
    while (!IsShutdownRequested()) {
        int objects = CBase::GetObjectCount();
        if (objects > maxObjects_) {
            maxObjects_ = objects;
            LogNotice("Alive object %d", objects);
        }
        unsigned long total = 0;
        unsigned long free = 0;
        CSys::GetMemory(total, free);
        unsigned long used = total - free;
        if (used > lastUsed_) {
            LogNotice("Memory: Installed %ld KB, Free %ld KB, Used %ld KB Delta %ld Bytes",
                      static_cast<long>(total / 1024), static_cast<long>(free / 1024),
                      static_cast<long>(used / 1024), static_cast<long>(used - lastUsed_));
            lastUsed_ = used;
            if (free < kLowMemory) SetFault(5);
        }
        Sleep(1000);
    }
}

void CDize::WaitThreadsEnd() {
    const uint32_t start = CSys::GetTickCount();
    while (GetWaitedThreads() > 0 && CSys::GetTickCount() - start < kShutdownWaitMs) {
        const uint32_t round = CSys::GetTickCount();
        while (GetWaitedThreads() > 0 && CSys::GetTickCount() - round < kShutdownRoundMs)
            CSys::Sleep(kShutdownStepMs);
        LogInfo("Shutdown request active thread %d", GetActiveThreads());
    }
    if (GetWaitedThreads() > 0)
        LogError("Shutdown con %d processi attivi (ignore %d)", GetActiveThreads(),
                 GetIgnoredThreads());
}

int CDize::Run() {
    if (boot_ == 0) {
        Maintenance();
    } else {
        const auto status = [this](CThreadTermGroup& thread) { ShowStatus(thread.GetClass()); };
        Show("Init Task");
        services_->InitAll(status);
        ShowStatus("OK");
        Show("Start Task");
        services_->StartAll(status, 0, kStartedLast);
        ShowStatus("OK");
        services_->StartAll(status, kStartedLast, kStartedLast + 1);
    }
    Supervise();
    WaitThreadsEnd();
    LogNotice("Shutdown");
    int reload = IsReloadRequested();
    if (!reload) {
        SafeSystem();
        Show("Is now possible\npower off\nthe system\n");
        Io().OutputOp(0, 32);
        Io().Ports().EnableWatchdog(false);
    } else {
        if (RunEventScript(*config_, context_->scripts, "RELOAD") != 0)
            Show("Riavvio\nsistema\nin corso\n");
        LogNotice("Reload");
        SafeSystem();
        Io().SetWatchdog(false);
    }
    ReopenLog();
    LogNotice("Exit");
    if (reload) {
        // The desktop has no watchdog to restart it: the program runs itself again, unless a
        // supervisor restarts it, which the distinct exit code asks for (also when running
        // again fails).
        Exit();
        if (!Supervised() && execArgs_ != nullptr) pl::ReExecute(execArgs_);
        pl::ExitProcess(kReloadExitCode);
    }
    return 0;
}
