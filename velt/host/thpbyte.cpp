// The host protocol's thread: builds the engine over the transport the settings name and lets it
// answer one command after another, following the group's pauses and the host's silence.
#include "host/thpbyte.h"

#include <algorithm>
#include <cstring>

#include "core/vars.h"
#include "host/protserial.h"
#include "host/protudp.h"
#include "vireo/app/app.h"
#include "vireo/core/config.h"
#include "vireo/net/serial.h"

// Runs the host protocol on a thread of its own. Setup builds the engine from the settings, over a
// datagram socket or a serial line, and publishes it in the atomic engine_; Loop dispatches
// commands in rounds, and Cleanup withdraws the pointer. The calls meant for other threads load
// that pointer and have an answer ready for when it is null. Key bytes from the host pass from
// Dispatch into the ring, and ConsoleRelay lets the monitor's console change while the engine
// runs.
CThreadProtByte* gProtByte = nullptr;

namespace {

void SetVar(const char* name, int value) {
    if (gVars != nullptr) gVars->SetInt(name, value);
}

// The text of a setting with the escapes "\r" and "\n" of the configuration's defaults.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash before any other character, or at the very end, is copied as it stands. The
        // five characters ATZ\r become four, the last a carriage return.
        if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == 'r' || text[i + 1] == 'n')) {
            out += text[i + 1] == 'r' ? '\r' : '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

// ---- Threads ---------------------------------------------------------------------------------

CThreadProt::CThreadProt(int timerOnline) : CThreadTermGroup(0, 0), timerOnline_(timerOnline) {
    SetClass("CThreadProt");
}

CThreadProt::~CThreadProt() = default;

// Works without a lock for one writer and one reader: RingPut moves only head_, RingGet only
// tail_. One slot stays empty to tell full from empty, so 127 bytes fit: with tail_ at 0 and head_
// at 127, next is 0 and the byte is dropped.
void CThreadProt::RingPut(int byte) {
    const int head = head_.load();
    const int next = (head + 1) % kRingSize;
    if (next == tail_.load()) return;
    ring_[head] = static_cast<uint8_t>(byte);
    // Stored after the byte, so that a reader who sees the new head_ finds the byte in place.
    head_ = next;
}

// Answers 0 to 255, or -1 when the ring is empty; the slot is read before tail_ gives it back to
// the writer.
int CThreadProt::RingGet() {
    const int tail = tail_.load();
    if (tail == head_.load()) return -1;
    const int byte = ring_[tail];
    tail_ = (tail + 1) % kRingSize;
    return byte;
}

void CThreadProt::SetTunnel(bool) {}

int CThreadProt::IsTunnelOpen() {
    return 0;
}

int CThreadProt::TunnelWrite(const void*, int) {
    return -1;
}

ProtSettings ProtSettingsFromConfig(CConfigFile& config) {
    ProtSettings s;
    s.delayNoTimb = config.GetInt("PROTBYTE", "DELAYNOTIMB");
    s.timerOnline = config.GetInt("PROTBYTE", "TIMERONLINE");
    s.tzProt = config.GetInt("TIME", "TZPROT");
    s.servTz = config.GetString("TIME", "SERVTZ");
    s.servStartDst = config.GetString("TIME", "SERVSDST");
    s.servEndDst = config.GetString("TIME", "SERVEDST");
    s.badgeLen = config.GetInt("BADGE", "LEN");
    s.listLen = config.GetInt("BADGE", "LISTLEN");
    // Needs badgeLen, read above: LISTLEN 0 with LEN 8 gives list records a code length of 8.
    if (s.listLen <= 0) s.listLen = s.badgeLen;
    if (gApp != nullptr) s.fullName = gApp->GetFullName();
    return s;
}

// Start-up installs "com1" as port 0 and "com2" as port 1; the default COMPORT 2 is meant to
// be the second of them, not a third port that nothing installs.
int ProtSerialIndex(int comPort) {
    return comPort >= 1 ? comPort - 1 : -1;
}

CThreadProtByte::CThreadProtByte(CConfigFile& config, ProtTargets targets,
                                 std::unique_ptr<ProtAccess> access)
    : CThreadProt(config.GetInt("PROTBYTE", "TIMERONLINE")), config_(config),
      access_(std::move(access)), targets_(std::move(targets)) {
    // Tables handed over here replace the pointer in targets; otherwise the caller's pointer
    // stays. Declared before owned_, access_ outlives the engine.
    if (access_) targets_.access = access_.get();
    consoleRelay_.Set(targets_.console);
    SetClass("CThreadProtByte");
    SetName("PROTBYTE");
}

CThreadProtByte::~CThreadProtByte() {
    WaitEnd();
}

std::unique_ptr<CProtByte> CThreadProtByte::MakeEngine() {
    CConfigFile& c = config_;
    const int id = c.GetInt("TERM", "ID");
    const int version = c.GetInt("PROTBYTE", "VERSION");
    const std::string key = c.GetString("PROTBYTE", "CRYPT");
    const int port = c.GetInt("PROTBYTE", "PORT");
    const std::string server = c.GetString("PROTBYTE", "SERVER");
    const int serverPort = c.GetInt("PROTBYTE", "SERVERPORT");
    const int serial = c.GetInt("PROTBYTE", "SERIAL");
    SetVar("SERIAL", serial);
    std::unique_ptr<CProtByte> engine;
    if (serial == -1) {
        engine = std::make_unique<CProtByteUdp>(id, version, key.c_str(), port, server.c_str(),
                                                serverPort);
    } else {
        CProtByteSerial::Line line;
        line.mode = serial;
        line.baud = static_cast<unsigned>(c.GetInt("PROTBYTE", "BAUD"));
        const std::string parity = c.GetString("PROTBYTE", "PARITY");
        line.parity = parity.empty() ? 'N' : parity[0];
        line.data = c.GetInt("PROTBYTE", "DATA");
        line.stop = c.GetInt("PROTBYTE", "STOP");
        line.flow = c.GetInt("PROTBYTE", "FLOW");
        line.modemInit = Unescape(c.GetString("PROTBYTE", "MODEM"));
        CSerial* device = CSerial::GetSerial(ProtSerialIndex(c.GetInt("PROTBYTE", "COMPORT")));
        engine = std::make_unique<CProtByteSerial>(id, version, key.c_str(), port, server.c_str(),
                                                   serverPort, device, line);
    }
    engine->Configure(ProtSettingsFromConfig(c));
    // A copy, so that targets_ keeps what the caller gave. A caller without a reload action gets a
    // shutdown request with flag 1, and the engine is given the relay, never the console itself,
    // so that SetTunnelConsole works without a rebuild.
    ProtTargets targets = targets_;
    if (!targets.reload) targets.reload = [] { ::RequestShutdown(1); };
    targets.console = &consoleRelay_;
    engine->SetTargets(targets);
    // The engine's flag and the thread's follow the same frames.
    engine->SetOnlineHook([this] { online_ = true; });
    // A read waits a second at most, so that silence and pauses are seen on time; a host's
    // answer inside an exchange still gets its whole time, unless the group stops or pauses.
    engine->SetReceiveTimeout(1000);
    engine->SetInterrupt([] { return ::IsShutdownRequested() != 0 || ::IsPaused() != 0; });
    return engine;
}

void CThreadProtByte::SetTunnelConsole(TunnelConsole* console) {
    consoleRelay_.Set(console);
}

void CThreadProtByte::ConsoleRelay::Set(TunnelConsole* console) {
    // The relay holds this lock during TunnelOpen and TunnelLine, so Set waits for a call in
    // progress; once it returns, the relay no longer uses the previous console.
    CLock lock(lock_);
    console_ = console;
}

std::string CThreadProtByte::ConsoleRelay::TunnelOpen(uint64_t session) {
    CLock lock(lock_);
    return console_ != nullptr ? console_->TunnelOpen(session) : std::string();
}

std::string CThreadProtByte::ConsoleRelay::TunnelLine(uint64_t session, const std::string& line) {
    CLock lock(lock_);
    return console_ != nullptr ? console_->TunnelLine(session, line) : std::string();
}

bool CThreadProtByte::IsConnected() {
    CProtByte* engine = engine_.load();
    return engine != nullptr && engine->IsOnline();
}

int CThreadProtByte::OnlineCheck(TimbRecord& punch) {
    CProtByte* engine = engine_.load();
    return engine != nullptr ? engine->OnlineCheck(punch) : -1;
}

int CThreadProtByte::OnlineRequest(int type, const char* text, std::string& message) {
    CProtByte* engine = engine_.load();
    if (engine == nullptr) {
        message = "Errore di comunicazione";
        return -1;
    }
    return engine->OnlineRequest(type, text, message);
}

void CThreadProtByte::SetTunnel(bool on) {
    if (CProtByte* engine = engine_.load()) engine->SetTunnel(on);
}

int CThreadProtByte::IsTunnelOpen() {
    CProtByte* engine = engine_.load();
    return engine != nullptr && engine->IsTunnelOpen() ? 1 : 0;
}

int CThreadProtByte::TunnelWrite(const void* buffer, int length) {
    CProtByte* engine = engine_.load();
    return engine != nullptr ? engine->TunnelWrite(buffer, length) : -1;
}

// Acts only when the request changes, so each pause is acknowledged once and released once,
// however often Loop passes here.
void CThreadProtByte::FollowPause(bool& paused) {
    const bool asked = IsPaused() != 0;
    if (asked && !paused) {
        LogInfo("Enter pause");
        AcknowledgePause(true);
        paused = true;
    } else if (!asked && paused) {
        AcknowledgePause(false);
        LogInfo("Exit Pause");
        paused = false;
    }
}

int CThreadProtByte::Setup() {
    owned_ = MakeEngine();
    // Published only after MakeEngine has configured the engine, so other threads never meet a
    // half-built one.
    engine_ = owned_.get();
    online_ = owned_->CheckSilence();
    return 0;
}

// Answers 1 when CheckEnabled does, otherwise 0 after a round of about ten seconds, a stop request
// or a nonzero Dispatch. A pause does not end the round: Dispatch still runs and is told of it.
int CThreadProtByte::Loop() {
    if (CheckEnabled(config_, "PROTBYTE") == 1) return 1;
    CProtByte* engine = owned_.get();
    round_.Start();
    int result = 0;
    while (result == 0 && !round_.Expired() && !IsShutdownRequested()) {
        FollowPause(paused_);
        online_ = engine->CheckSilence();
        if (!online_) engine->ResetProtocol();
        int tunnelByte = -1;
        result = engine->Dispatch(paused_, tunnelByte);
        // The command just dispatched may have closed the tunnel; its key is then dropped.
        if (tunnelByte >= 0 && engine->IsTunnelOpen()) RingPut(tunnelByte);
    }
    return 0;
}

void CThreadProtByte::Cleanup() {
    if (paused_) AcknowledgePause(false);
    // Only the pointer is withdrawn. The engine stays alive in owned_, so a caller that loaded the
    // pointer just before still holds a valid object.
    engine_ = nullptr;
}
