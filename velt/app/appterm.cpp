#include "app/appterm.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>

#include "core/badges.h"
#include "readers/cardreader.h"
#include "core/cfgterm.h"
#include "core/eeprom.h"
#include "monitor/moncmd.h"
#include "host/protcmdtca.h"
#include "terminal/scrbadge.h"
#include "script/scrcmd.h"
#include "script/scrhost.h"
#include "script/script.h"
#include "core/tca.h"
#include "core/thgroup.h"
#include "monitor/thmon.h"
#include "host/thpbyte.h"
#include "terminal/thterm.h"
#include "core/timb.h"
#include "core/users.h"
#include "core/vars.h"
#include "vireo/core/config.h"
#include "vireo/core/datetime.h"
#include "vireo/core/debug.h"
#include "vireo/display/graph.h"
#include "vireo/display/graphw.h"
#include "vireo/platform/plfile.h"
#include "vireo/platform/plprocess.h"
#include "vireo/net/serwin32.h"

CConfigFileTerm* gConfig = nullptr;
Eeprom* gEeprom = nullptr;
CBadges* gBadges = nullptr;
CTimb* gTimb = nullptr;
CTca* gTca = nullptr;
CUsers* gUsers = nullptr;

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

// The interpreter's window on the terminal, installed once the badge list exists.
CTermScriptHost* scriptHost = nullptr;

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

// Frees what start-up made for the threads, in the reverse order; called once no thread uses
// them any more.
void FreeTerminalObjects() {
    CScript::SetHost(nullptr);
    delete std::exchange(scriptHost, nullptr);
    delete std::exchange(gTca, nullptr);
    delete std::exchange(gTimb, nullptr);
    delete std::exchange(gUsers, nullptr);
    delete std::exchange(gBadges, nullptr);
}

void OnSignal(int) {
    if (auto* app = dynamic_cast<CTermApp*>(gApp)) app->RequestShutdown(0);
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
    CApp::Init();
    gDebug->SetConsole(1);
    SetOutput(32 | 16, true);
    for (const char* name : {"com1", "com2"}) {
        ports_.push_back(std::make_unique<SerialWin32>(name));
        CSerial::Install(ports_.back().get());
    }
    // The clock keeps its offset from the machine's clock in the terminal's directory.
    LoadClockOffset(kClockOffsetFile);
    pl::OnShutdownSignal(OnSignal);
    return 0;
}

int CTermApp::Exit() {
    LogInfo("AutoReboot");
    SetWatchdog(false);
    // Forked scripts use the log and the display: they end before either is freed.
    CScript::StopForks(kForkStopMs);
    CSerial::UninstallAll();
    ports_.clear();
    // Threads that did not end in time still use the log, the display and the lists: all stay.
    if (GetActiveThreads() > 0) return 0;
    FreeTerminalObjects();
    return CApp::Exit();
}

void CTermApp::RequestShutdown(int reload) {
    ::RequestShutdown(reload);
    wake_.Post();
}

bool CTermApp::ShutdownRequested() const {
    return IsShutdownRequested() != 0;
}

void CTermApp::SetOutput(int mask, bool on) {
    output_ = on ? (output_ | mask) : (output_ & ~mask);
}

void CTermApp::Sleep(int ms) {
    if (!ShutdownRequested()) wake_.Wait(ms);
}

// ---------------------------------------------------------------------------------------------

int StartFtp() {
    if (gDebug != nullptr) gDebug->Print(kLevelWarning, "FTP server not available");
    return 1;
}

void StopFtp() {}

void SafeSystem() {
    gDebug->Print(kLevelNotice, "SafeSystem");
    gDebug->Print(kLevelInfo, "Stopping ftp server");
    StopFtp();
    gDebug->Print(kLevelInfo, "Close Timb");
    // The store opens its file per operation: what is left is to make the confirms durable.
    if (gTimb != nullptr) gTimb->Flush();
    if (gEeprom != nullptr) gEeprom->SetByte(Eeprom::kRunningFlag, 0);
    gDebug->Print(kLevelInfo, "Close Log");
    // Every log line is a whole append of its own, so the file is consistent once no line is
    // being written: it is held, not forgotten, and the desktop process, which goes on after
    // this, lets its last lines ("Exit") reach it again with ReopenLog.
    gDebug->SuspendFile();
    CSys::Sleep(2000);
}

void ReopenLog() {
    gDebug->ResumeFile();
}

// ---------------------------------------------------------------------------------------------

CDize::CDize() : CTermApp("VELT2500 Beta", 12, 1, 3) {
    SetClass("CDize");
}

CDize::~CDize() = default;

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

void CDize::CreateLists() {
    BadgeSettings badge = BadgeSettingsFromConfig(*gConfig);
    VASSERT(strlen(badge.file.c_str()) != 0);
    gBadges = new CBadges(badge);
    VASSERT(gBadges != 0);
    scriptHost = new CTermScriptHost(gConfig, gBadges);
    CScript::SetHost(scriptHost);
    VASSERT(gConfig->GetString("USER", "FILE").size() != 0);
    gUsers = new CUsers(*gConfig);
    VASSERT(gUsers != 0);

    TimbSettings timb = TimbSettingsFromConfig(*gConfig);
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
    gTimb = new CTimb(timb);

    if (gConfig->GetTermMode().find('A') != std::string::npos) {
        gTca = new CTca(*gConfig);
        VASSERT(gTca != 0);
    }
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
    LoadList(*gBadges, "Loading list", "badges");
    LoadList(*gUsers, "Loading users", "users");
    progressText_.clear();
    const int check = gTimb->Check();
    if (!progressText_.empty()) ShowStatus(check == 0 ? "OK" : "ERR");
    progressText_.clear();
    // A rebuilt ring may have lost punches the damage had made unreadable: it goes into the
    // alarm history as well as the log.
    if (gTimb->WasRebuilt()) gEeprom->AddAlarm(Eeprom::kAlarmTimbRebuilt);
}

int CDize::Init() {
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    CGWindows::SetDefaultWidth(kWidth);
    CGWindows::SetDefaultHeight(kHeight);
    CTermApp::Init();
    gDebug->SetLevel(kLevelDebug);
    gDebug->SetNamePrefix(0);
    ApplyEnvironmentLog();
    // The command table is complete before any script runs.
    RegisterGeneralCommands();
    RegisterBadgeCommands();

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
    gConfig = config_.get();
    SetGroupConfig(gConfig);
    if (gr != nullptr && gConfig->GetIntFromFile("CONFIG", "REVERSE", 0)) gr->Reverse();

    if (gConfig->GetInt("LOG", "ENABLE")) {
        std::string file = gConfig->GetString("LOG", "FILE");
        if (!file.empty()) gDebug->SetFile(file.c_str());
        gDebug->SetLevel(gConfig->GetInt("LOG", "LEVEL"));
        if (gConfig->GetInt("LOG", "SYSLOG")) OpenSyslog(*gConfig);
    }
    ApplyEnvironmentLog();

    eeprom_ = std::make_unique<Eeprom>();
    gEeprom = eeprom_.get();
    if (gEeprom->GetByte(Eeprom::kRunningFlag) == 0)
        gEeprom->SetByte(Eeprom::kRunningFlag, 1);
    else
        gEeprom->AddAlarm(Eeprom::kAlarmUncleanStop);

    boot_ = gConfig->GetInt("CONFIG", "BOOT");
    LogNotice("Startup %d, SuperIO %d", boot_, 0);
    if (gr != nullptr) gr->Clear();
    std::string name = gConfig->GetString("CONFIG", "NAME");
    Show((name + " Ver. " + GetVersion() + "\n\n").c_str());
    gVars->Set("ISTANZE", std::to_string(gConfig->GetInt("TERM", "ISTANZE")));
    CreateLists();

    if (boot_) {
        Show("Check filesystem");
        LogNotice("FSCK OK");
        ShowStatus("OK");
        LoadLists();
    } else {
        // Maintenance mode: the monitor's logins still need the user list.
        gUsers->Load();
    }
    CThread::SetMainThreadName(GetFullName());

    // The telnet monitor; its login asks the user list (built-in logins and "user.dat").
    slots_[kMonitor] = new CThreadMonitor(*gConfig, [](const char* name, const char* password) {
        return gUsers->Login(name, password);
    });
    VASSERT(slots_[kMonitor] != 0);
    slots_[kMonitor]->SetPriority(-1);
    CreateTerm();

    if (gEeprom->GetAlarmCount() >= Eeprom::kMaxCount) SetFault(7);

    nReader_ = gConfig->GetInt("READER", "NREADER");
    if (nReader_ < 0) nReader_ = 0;
    if (nReader_ > kMaxReaders) nReader_ = kMaxReaders;
    MapSerialDevices(*gConfig);
    LogInfo("Installed reader %d", nReader_);
    for (int n = 0; n < nReader_; ++n) {
        std::string key = "TYPE" + std::to_string(n);
        LogInfo("Init Card read # %d type %d", n, gConfig->GetInt("READER", key.c_str()));
        readers_[n] = CreateReader(n, *gConfig);
        if (readers_[n] != nullptr) readers_[n]->SetPriority(1);
    }
    SetReaderView({nReader_, [this](int n, bool& online, long& counter) {
                       if (n < 0 || n >= nReader_ || readers_[n] == nullptr) return false;
                       const auto* reader = static_cast<const CardReader*>(readers_[n]);
                       online = reader->IsOnline();
                       counter = reader->GetDelivered();
                       return true;
                   }});

    if (gConfig->GetInt("PROTBYTE", "ENABLE")) {
        ProtTargets targets;
        targets.config = gConfig;
        targets.timb = gTimb;
        targets.badges = gBadges;
        targets.reload = [this] { RequestShutdown(1); };
        // The host's tunnel reaches the command monitor, which asks for its own login.
        targets.console = MonitorTunnelLine;
        // Scripts see in CRYPT whether the host link is enciphered (version 5).
        targets.crypt = [](int crypt) {
            if (gVars != nullptr) gVars->SetInt("CRYPT", crypt);
        };
        std::unique_ptr<ProtAccess> access;
        if (gTca != nullptr) access = std::make_unique<CTcaAccess>(*gTca);
        gProtByte = new CThreadProtByte(*gConfig, std::move(targets), std::move(access));
        slots_[kProtByte] = gProtByte;
        SetOnlineCheck([] { return gProtByte->IsConnected(); },
                       [](TimbRecord& punch) { return gProtByte->OnlineCheck(punch); });
    }
    return 0;
}

void CDize::CreateTerm() {
    TermParts parts;
    parts.config = gConfig;
    parts.badges = gBadges;
    parts.timb = gTimb;
    if (gTca != nullptr)
        parts.access = [](const BadgeRecord& badge, TimbRecord& punch, const char* pin) {
            gTca->Validate(badge, punch, pin);
        };
    auto* term = new CThreadTerm(parts);
    VASSERT(term != 0);
    term->SetPriority(1);
    slots_[kTerm] = term;
}

void CDize::SetFault(int code) {
    LogWarning("Fault %d", code);
    if (auto* term = dynamic_cast<CThreadTerm*>(slots_[kTerm])) term->SetFatal(code);
}

CardReader* GetReader(int n) {
    auto* app = dynamic_cast<CDize*>(gApp);
    if (app == nullptr || n < 0 || n >= CDize::kMaxReaders) return nullptr;
    return dynamic_cast<CardReader*>(app->readers_[n]);
}

void CDize::InitThread(CThreadTermGroup* thread) {
    if (thread == nullptr) return;
    ShowStatus(thread->GetClass());
    thread->Resume();
    thread->WaitInitialized();
}

void CDize::StartThread(CThreadTermGroup* thread) {
    if (thread == nullptr) return;
    ShowStatus(thread->GetClass());
    thread->Start();
}

int CDize::Maintenance() {
    Show("Init Task");
    InitThread(slots_[kMonitor]);
    ShowStatus("OK");
    Show("Start Task");
    StartThread(slots_[kMonitor]);
    Show("\n\n\n      * Maintenance mode *\n");
    return 0;
}

void CDize::Supervise() {
    while (!ShutdownRequested()) {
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
    uint32_t start = CSys::GetTickCount();
    while (GetWaitedThreads() > 0 && CSys::GetTickCount() - start < kShutdownWaitMs) {
        for (int i = 0; i < 10 && GetWaitedThreads() > 0; ++i)
            CSys::Sleep(1000);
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
        Show("Init Task");
        for (Slot s : {kBattery, kLamp, kMonitor, kTerm})
            InitThread(slots_[s]);
        for (int n = 0; n < nReader_; ++n)
            InitThread(readers_[n]);
        for (Slot s : {kRdate, kCron, kProtByte, kVnc, kInput, kPinger, kSms, kSched, kTel})
            InitThread(slots_[s]);
        ShowStatus("OK");
        Show("Start Task");
        for (Slot s : {kRdate, kMonitor})
            StartThread(slots_[s]);
        for (int n = 0; n < nReader_; ++n)
            StartThread(readers_[n]);
        for (Slot s :
             {kCron, kProtByte, kBattery, kLamp, kVnc, kInput, kPinger, kSms, kSched, kTel})
            StartThread(slots_[s]);
        ShowStatus("OK");
        StartThread(slots_[kTerm]);
    }
    Supervise();
    WaitThreadsEnd();
    LogNotice("Shutdown");
    int reload = IsReloadRequested();
    if (!reload) {
        SafeSystem();
        Show("Is now possible\npower off\nthe system\n");
        SetOutput(32, false);
        SetWatchdog(false);
    } else {
        if (slots_[kTerm] == nullptr || slots_[kTerm]->RunEvent("RELOAD") != 0)
            Show("Riavvio\nsistema\nin corso\n");
        LogNotice("Reload");
        SafeSystem();
        SetWatchdog(false);
    }
    ReopenLog();
    LogNotice("Exit");
    if (reload && execArgs_ != nullptr) {
        // The desktop has no watchdog to restart it: the program runs itself again.
        Exit();
        pl::ReExecute(execArgs_);
        pl::ExitProcess(1);
    }
    return 0;
}
