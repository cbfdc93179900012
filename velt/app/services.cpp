#include "app/services.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/cfgterm.h"
#include "core/tca.h"
#include "core/users.h"
#include "core/vars.h"
#include "daz485/rsxmgr.h"
#include "gsm/thsms.h"
#include "host/protcmdtca.h"
#include "host/thpbyte.h"
#include "monitor/thmon.h"
#include "readers/cardreader.h"
#include "readers/readerfactory.h"
#include "remote/vnc.h"
#include "remote/vovmode.h"
#include "services/thbat.h"
#include "services/thcron.h"
#include "services/thftp.h"
#include "services/thinput.h"
#include "services/thpinger.h"
#include "services/thlamp.h"
#include "services/thrdate.h"
#include "services/thsched.h"
#include "services/thtel.h"
#include "services/thtftp.h"
#include "terminal/thterm.h"
#include "vireo/core/baseerr.h"
#include "vireo/core/debug.h"

namespace {

// The host link as the protocol thread answers it.
class CProtHostLink : public HostLink {
public:
    explicit CProtHostLink(CThreadProtByte& thread) : thread_(thread) {}
    bool IsConnected() const override { return thread_.IsConnected(); }
    int OnlineCheck(TimbRecord& punch) override { return thread_.OnlineCheck(punch); }
    int OnlineRequest(int type, const char* text, std::string& message) override {
        return thread_.OnlineRequest(type, text, message);
    }
    bool IsTunnelOpen() const override { return thread_.IsTunnelOpen() != 0; }
    int TunnelWrite(const void* buffer, int length) override {
        return thread_.TunnelWrite(buffer, length);
    }

private:
    CThreadProtByte& thread_;
};

void MakeMonitor(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    // The telnet monitor; its login asks the user list (built-in logins and "user.dat").
    CUsers* users = ctx.users;
    auto* monitor = new CThreadMonitor(ctx, [users](const char* name, const char* password) {
        return users != nullptr ? users->Login(name, password) : -1;
    });
    VASSERT(monitor != 0);
    monitor->SetPriority(-1);
    services.SetMonitor(monitor);
    services.Add(row, monitor);
}

void MakeTerm(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    auto* term = new CThreadTerm(ctx);
    VASSERT(term != 0);
    term->SetPriority(1);
    // Readers hand their badges to it, the others read its status.
    ctx.badgeTarget = term;
    ctx.terminal = term;
    services.SetTerm(term);
    services.Add(row, term);
}

void MakeReaders(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    const int count = std::clamp(ctx.config.GetInt("READER", "NREADER"), 0,
                                 CServices::kMaxReaders);
    services.SetReaderCount(count);
    services.Owner().LogInfo("Installed reader %d", count);
    for (int n = 0; n < count; ++n) {
        const std::string key = "TYPE" + std::to_string(n);
        services.Owner().LogInfo("Init Card read # %d type %d", n,
                                 ctx.config.GetInt("READER", key.c_str()));
        CardReader* reader = CreateReader(n, ctx).release();
        if (reader == nullptr) continue;
        reader->SetPriority(1);
        services.SetReader(n, reader);
        services.Add(row, reader);
    }
}

// The DAZ485 network, with DAZ485:ENABLE: made before the readers, whose heads it serves.
void MakeDaz485(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    if (ctx.config.GetInt("DAZ485", "ENABLE") == 0) return;
    auto* manager = new CX00Manager(ctx);
    const Daz485Settings settings = Daz485SettingsFromConfig(ctx.config);
    for (int i = 0; i < CX00Manager::kMaxLines; ++i)
        if (settings.lines[i] >= 0)
            manager->AddLine(std::make_unique<CX00LINE>(settings.lines[i], i));
    if (ctx.config.GetInt("IOROUTER", "ENABLE") != 0)
        manager->StartRouter(RouterSettingsFromConfig(ctx.config), *ctx.outputs);
    if (ctx.config.GetInt("VSERIAL", "ENABLE") != 0)
        manager->StartSerialPorts(ParseSerialConfig(ctx.config.GetString("VSERIAL", "CONFIG")));
    ctx.daz485 = manager;
    services.Add(row, manager);
}

// Time synchronisation exists only when enabled at start; once made it must be there.
void MakeRdate(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    if (ctx.config.GetInt("RDATE", "ENABLE") == 0) return;
    auto* rdate = new CThreadRdate(ctx, RdateSettingsFromConfig(ctx.config));
    VASSERT(rdate != 0);
    rdate->SetPriority(1);
    services.Add(row, rdate);
}

// Cron always exists (CRON:ENABLE pauses it); it also keeps the log file within its limit.
void MakeCron(CServices& services, const ServiceRow& row) {
    auto* cron = new CThreadCron(services.Context(), CronSettings());
    VASSERT(cron != 0);
    cron->SetPriority(1);
    services.Add(row, cron);
}

// The battery estimate always exists (BATTERY:ENABLE pauses it).
void MakeBattery(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    auto* battery = new CThreadBattery(ctx, BatterySettingsFromConfig(ctx.config));
    VASSERT(battery != 0);
    ctx.power = battery;
    services.Add(row, battery);
}

void MakeLamp(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    services.Add(row, new CThreadLamp(ctx, LampSettingsFromConfig(ctx.config)));
}

void MakeInput(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    if (ctx.config.GetInt("INPUT", "ENABLE") == 0) return;
    services.Add(row, new CThreadInput(ctx, InputSettingsFromConfig(ctx.config)));
}

void MakePinger(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    if (ctx.config.GetInt("PINGER", "ENABLE") == 0) return;
    services.Add(row, new CThreadPinger(PingerSettingsFromConfig(ctx.config)));
}

void MakeProtByte(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    if (ctx.config.GetInt("PROTBYTE", "ENABLE") == 0) return;
    ProtTargets targets;
    targets.config = &ctx.config;
    targets.timb = ctx.punches;
    targets.badges = ctx.badges;
    targets.xdata = ctx.xdata;
    targets.files = ctx.files;
    targets.reload = [] { RequestShutdown(1); };
    // The host's tunnel reaches the command monitor, which asks for its own login.
    if (CThreadMonitor* monitor = services.Monitor()) targets.console = monitor;
    // Scripts see in CRYPT whether the host link is enciphered (version 5).
    targets.crypt = [](int crypt) {
        if (gVars != nullptr) gVars->SetInt("CRYPT", crypt);
    };
    std::unique_ptr<ProtAccess> access;
    if (ctx.access != nullptr) access = std::make_unique<CTcaAccess>(*ctx.access);
    gProtByte = new CThreadProtByte(ctx.config, std::move(targets), std::move(access));
    services.SetProtByte(gProtByte);
    services.Add(row, gProtByte);
}

// The FTP server's thread is always there: FTP:ENABLE lets clients in from the start, else
// the script command FTPSTART does.
void MakeFtp(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    auto* ftp = new CThreadFtp(ctx);
    services.SetFtp(ftp);
    services.Add(row, ftp);
}

// The telnet client terminal draws on the display; without one it has nothing to show.
void MakeTel(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    if (ctx.config.GetInt("TELCLNT", "ENABLE") == 0 || gr == nullptr) return;
    services.Add(row, new CThreadTel(ctx, TelClientSettingsFromConfig(ctx.config), *gr));
}

void MakeSched(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    if (ctx.config.GetInt("SCHEDULER", "ENABLE") == 0) return;
    auto* sched = new CThreadSched(ctx, SchedSettings());
    sched->SetPriority(1);
    services.Add(row, sched);
}

void MakeTftp(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    if (ctx.config.GetInt("TFTP", "SERVER") == 0) return;
    services.Add(row, new CThreadTftp(ctx));
}

// The remote-control server is always made (REMCTRL:ENABLE pauses it); it shows the display.
// With VOV:MODE 1 the VOV server is made too, for the terminal thread to become.
void MakeVnc(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    if (gr == nullptr) return;
    services.Add(row, new CThreadVnc(ctx, RemoteSettingsFromConfig(ctx.config), *gr));
    if (ctx.config.GetInt("VOV", "MODE") == 1) {
        // Lives as long as the process: the terminal thread serves in it until the end.
        static std::unique_ptr<CVovServerMode> vov;
        vov = std::make_unique<CVovServerMode>(VovServerSettingsFromConfig(ctx.config), *gr,
                                           [] { return IsShutdownRequested() != 0; });
        if (CThreadTerm* term = services.Term()) term->SetVovServer(vov.get());
    }
}

// The text-message thread exists only when enabled at start; scripts send through it.
void MakeSms(CServices& services, const ServiceRow& row) {
    TermContext& ctx = services.Context();
    if (ctx.config.GetInt("SMS", "ENABLE") == 0) return;
    auto* sms = new CThreadSms(ctx, SmsSettingsFromConfig(ctx.config));
    ctx.sms = sms;
    services.Add(row, sms);
}

} // namespace

// Creation follows the table; initialisation and start follow the ranks. The protocol thread
// starts right after cron, so the host is served as soon as the readers are.
const std::vector<ServiceRow>& ServiceTable() {
    static const std::vector<ServiceRow> table = {
        {"monitor", 3, 2, MakeMonitor},
        {"terminal", 4, kStartedLast, MakeTerm},
        {"daz485", 5, 3, MakeDaz485},
        {"readers", 5, 3, MakeReaders},
        {"time synchronisation", 6, 1, MakeRdate},
        {"cron", 7, 4, MakeCron},
        {"battery", 1, 4, MakeBattery},
        {"lamp", 2, 4, MakeLamp},
        {"remote control", 9, 6, MakeVnc},
        {"inputs", 9, 6, MakeInput},
        {"pinger", 9, 6, MakePinger},
        {"host protocol", 8, 5, MakeProtByte},
        {"ftp server", 9, 6, MakeFtp},
        {"tftp server", 10, 7, MakeTftp},
        {"text messages", 10, 7, MakeSms},
        {"scheduler", 10, 7, MakeSched},
        {"telnet client", 11, 8, MakeTel},
    };
    return table;
}

CServices::CServices(TermContext& context, CBase& owner) : ctx_(context), owner_(owner) {}

CServices::~CServices() {
    // The context outlives this object in the program; a test's may not.
    if (ctx_.host == hostLink_.get()) ctx_.host = &NoHostLink();
    if (ctx_.readers == this) ctx_.readers = &NoReaders();
    if (ftp_ != nullptr && ctx_.ftp == ftp_) ctx_.ftp = &NoFtp();
}

void CServices::SetFtp(FtpControl* ftp) {
    ftp_ = ftp;
    ctx_.ftp = ftp;
}

void CServices::Create() {
    ctx_.readers = this;
    for (const ServiceRow& row : ServiceTable())
        row.make(*this, row);
}

void CServices::Add(const ServiceRow& row, CThreadTermGroup* thread) {
    entries_.push_back({&row, thread});
}

void CServices::SetProtByte(CThreadProtByte* protByte) {
    protByte_ = protByte;
    hostLink_ = std::make_unique<CProtHostLink>(*protByte);
    ctx_.host = hostLink_.get();
}

void CServices::SetReader(int n, CardReader* reader) {
    if (n >= 0 && n < kMaxReaders) readers_[n] = reader;
}

CardReader* CServices::Get(int n) const {
    return n >= 0 && n < readerCount_ ? readers_[n] : nullptr;
}

bool CServices::GetState(int n, bool& online, long& delivered) const {
    const CardReader* reader = Get(n);
    if (reader == nullptr) return false;
    online = reader->IsOnline();
    delivered = reader->GetDelivered();
    return true;
}

template <class Rank> std::vector<CServices::Entry> CServices::Ordered(Rank rank) const {
    std::vector<Entry> ordered = entries_;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const Entry& a, const Entry& b) { return rank(*a.row) < rank(*b.row); });
    return ordered;
}

void CServices::InitAll(const std::function<void(CThreadTermGroup&)>& show) {
    for (const Entry& e : Ordered([](const ServiceRow& r) { return r.initRank; })) {
        show(*e.thread);
        e.thread->Resume();
        e.thread->WaitInitialized(e.thread->InitTimeoutMs());
    }
}

void CServices::StartAll(const std::function<void(CThreadTermGroup&)>& show, int from, int to) {
    for (const Entry& e : Ordered([](const ServiceRow& r) { return r.startRank; })) {
        if (e.row->startRank < from || e.row->startRank >= to || e.thread->IsLeftOut()) continue;
        show(*e.thread);
        e.thread->Start();
    }
}
