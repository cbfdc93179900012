// The host protocol's thread and its transports: datagrams, and a serial line with its
// framers, preamble, RTS gating and dial-in modem.
#include "host/thpbyte.h"

#include <algorithm>
#include <cstring>

#include "core/vars.h"
#include "vireo/app/app.h"
#include "vireo/core/config.h"
#include "vireo/net/serial.h"

CThreadProtByte* gProtByte = nullptr;

namespace {

void SetVar(const char* name, int value) {
    if (gVars != nullptr) gVars->SetInt(name, value);
}

void SetVar(const char* name, const std::string& value) {
    if (gVars != nullptr) gVars->Set(name, value);
}

// The text of a setting with the escapes "\r" and "\n" of the configuration's defaults.
std::string Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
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

// ---- Datagram transport ----------------------------------------------------------------------

CProtByteUdp::CProtByteUdp(int id, int version, const char* key, int port, const char* server,
                           int serverPort)
    : CProtByte(id, version, key) {
    SetClass("CProtByteUdp");
    bound_ = socket_.Bind(port) == 0;
    if (!bound_) LogError("UDP port %d not bound", port);
    if (server == nullptr || MakeAddress(server, serverPort, &server_) != 0) {
        LogWarning("Server %s not resolved: any host is answered", server ? server : "");
        server_ = SocketAddress{};
    }
    peer_ = server_;
    filter_ = server_.ip != 0;
}

CProtByteUdp::~CProtByteUdp() = default;

int CProtByteUdp::GetLocalPort() {
    SocketAddress local;
    return socket_.GetSockName(&local) == 0 ? local.port : -1;
}

int CProtByteUdp::ReadDatagram(void* buffer, int size, int timeoutMs) {
    if (size < 2) return 0;
    CTimer limit(static_cast<uint32_t>(std::max(0, timeoutMs)));
    limit.Start();
    for (;;) {
        SocketAddress from;
        // One byte less than the room: the terminator stays inside the buffer.
        const int n =
            socket_.RecvFrom(buffer, size - 1, &from, static_cast<int>(limit.Remaining()));
        if (n <= 0) return n < 0 ? -1 : 0;
        if (filter_ && from.ip != server_.ip) {
            ++dropped_;
            LogNotice("Datagram from %s dropped (%d)", AddressToText(from).c_str(), dropped_);
            if (limit.Expired()) return 0;
            continue;
        }
        peer_ = from;
        static_cast<char*>(buffer)[n] = '\0';
        return n;
    }
}

int CProtByteUdp::Read(void* buffer, int size, int timeoutMs) {
    return ReadDatagram(buffer, size, timeoutMs);
}

int CProtByteUdp::WriteDatagram(const void* buffer, int length) {
    // A datagram that arrived meanwhile belongs to an exchange that is over.
    SocketAddress from;
    const int stale = socket_.RecvFrom(scratch_, sizeof scratch_ - 1, &from, 0);
    if (stale > 0) LogNotice("Recv Scratch len = %d", stale);
    if (peer_.ip == 0 || peer_.port == 0) {
        LogNotice("No host to answer");
        return 1;
    }
    return socket_.SendTo(buffer, length, peer_, 2000) == length ? 0 : 1;
}

int CProtByteUdp::Write(const void* buffer, int length) {
    return WriteDatagram(buffer, length);
}

// ---- Modem -----------------------------------------------------------------------------------

CModem::CModem(CSerial* port, int quietMs) : port_(port), quietMs_(quietMs) {
    SetClass("CModem");
    Identify();
}

int CModem::SendCommand(const char* text) {
    uint8_t byte;
    while (port_->ReadByte(byte, quietMs_) == 0) {
    }
    LogInfo("SendCommand: %s", text);
    port_->WriteString(text, 1000);
    port_->WriteString("\r\n", 1000);
    return 0;
}

int CModem::ReadResponse(std::string& line) {
    line.clear();
    CTimer limit(kResponseMs);
    limit.Start();
    bool sawReturn = false;
    while (!limit.Expired()) {
        uint8_t c;
        if (port_->ReadByte(c, static_cast<int>(std::min<uint32_t>(limit.Remaining(), 100))) != 0)
            continue;
        if (line.empty() && c < 0x20 && !sawReturn) continue;
        if (c == '\r') {
            sawReturn = true;
            continue;
        }
        if (c == '\n' && sawReturn) {
            LogInfo("Received %s", line.c_str());
            return 0;
        }
        sawReturn = false;
        if (line.size() >= 256) {
            LogNotice("Overflow");
            return -1;
        }
        line += static_cast<char>(c);
    }
    LogInfo("Timedout");
    return -1;
}

void CModem::Identify() {
    SetVar("GSMPOWER", -1);
    SendCommand("ATE0");
    SendCommand("ATE0");
    std::string line;
    SendCommand("AT+GCAP=?");
    if (ReadResponse(line) != 0 || line.rfind("OK", 0) != 0) return;
    SendCommand("AT+GCAP");
    if (ReadResponse(line) != 0) return;
    gsm_ = line.find("+CGSM") != std::string::npos;
    SendCommand("AT+GMM");
    if (ReadResponse(line) != 0) return;
    LogNotice("GSM Phone is %s", line.c_str());
    SetVar("GSMPHONE", line);
    SendCommand("AT+COPS?");
    if (ReadResponse(line) != 0) return;
    const size_t quote = line.find('"');
    if (quote != std::string::npos) {
        std::string op = line.substr(quote + 1);
        if (!op.empty()) op.pop_back();
        SetVar("GSMOPERATOR", op);
    }
    signal_.SetTimeout(0);
    PollSignal();
    signal_.SetTimeout(5000);
}

void CModem::PollSignal() {
    if (!signal_.Expired()) return;
    int power = -1;
    if (gsm_) {
        SendCommand("AT+CSQ");
        std::string line;
        if (ReadResponse(line) == 0 && line.rfind("+CSQ:", 0) == 0)
            power = std::atoi(line.c_str() + 5);
    }
    SetVar("GSMPOWER", power);
    signal_.Start();
}

// ---- Serial transport ------------------------------------------------------------------------

CProtByteSerial::CProtByteSerial(int id, int version, const char* key, int port, const char* server,
                                 int serverPort, CSerial* serial, const Line& line)
    : CProtByteUdp(id, version, key, port, server, serverPort), serial_(serial), line_(line) {
    SetClass("CProtByteSerial");
    mode_ = line.mode;
    if (serial_ == nullptr) {
        LogError("No serial port: datagrams only");
        mode_ = 1;
        return;
    }
    serial_->SetParams(line.baud, line.parity, line.data, line.stop);
    serial_->SetRts(1);
    if (mode_ == 0) {
        serial_->SetDtr(1);
        Nap(500);
        mode_ = serial_->GetDsr() ? 2 : 1;
    }
    if (mode_ == 2) {
        isModem_ = true;
        serial_->SetDtr(0);
        modemState_ = 0;
        if (line_.flow == 2) line_.flow = 1;
    } else {
        serial_->SetRts(0);
    }
    flow_ = line_.flow != 0;
    SetVar("SERIAL", mode_);
}

CProtByteSerial::~CProtByteSerial() = default;

void CProtByteSerial::Nap(int ms) {
    CSys::Sleep(static_cast<uint32_t>(ms));
}

int CProtByteSerial::Write(const void* buffer, int length) {
    // A command that came over datagrams is answered there.
    if (!fromSerial_ || serial_ == nullptr) return WriteDatagram(buffer, length);
    if (!isModem_) serial_->SetRts(1);
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    serial_->WriteByte(kPreamble, -1);
    serial_->WriteByte(kPreamble, -1);
    for (int i = 0; i < length; ++i)
        if (serial_->WriteByte(p[i], 1000) != 0) break;
    serial_->WriteByte(kPreamble, -1);
    serial_->WriteByte(kPreamble, -1);
    if (!isModem_) {
        serial_->WaitSent();
        serial_->SetRts(0);
    }
    return 0;
}

int CProtByteSerial::ModemStep() {
    switch (modemState_) {
    case 0:
        LogNotice("Reset DTR");
        serial_->SetDtr(0);
        Nap(500);
        modemState_ = 1;
        return 1;
    case 1:
        serial_->SetDtr(1);
        LogNotice("Wait DSR");
        modemState_ = 2;
        return 1;
    case 2: {
        if (!serial_->GetDsr()) return -1;
        LogNotice("DSR Asserted");
        if (!modem_) modem_ = std::make_unique<CModem>(serial_, line_.modemQuietMs);
        for (char c : line_.modemInit) {
            serial_->WriteByte(static_cast<uint8_t>(c), 1000);
            if (c == '\r' || c == '\n') Nap(1000);
        }
        modemState_ = 3;
        return 1;
    }
    case 3:
        if (modem_) modem_->PollSignal();
        if (!serial_->GetDsr()) {
            LogNotice("DSR Lost without DCD");
            modemState_ = 0;
            return 1;
        }
        if (serial_->GetDcd()) {
            LogNotice("DCD Asserted");
            modemState_ = 4;
            return 1;
        }
        return -1;
    default:
        if (!serial_->GetDsr()) {
            LogNotice("DSR Lost with DCD");
            modemState_ = 0;
            return 1;
        }
        if (!serial_->GetDcd()) {
            LogNotice("DCD Lost");
            modemState_ = 0;
            return 1;
        }
        return 0;
    }
}

int CProtByteSerial::Collect(uint8_t byte, uint8_t* buffer, int size) {
    const bool binary = GetVersion() >= 4;
    if (!binary) {
        if (byte == protframe::kDollar) {
            collected_ = 0;
            started_ = true;
        }
        if (!started_) return 0;
        if (collected_ >= size - 1) {
            collected_ = 0;
            started_ = false;
            return 0;
        }
        buffer[collected_++] = byte;
        if (byte == protframe::kCarriageReturn) {
            const int n = collected_;
            collected_ = 0;
            started_ = false;
            return n;
        }
        return 0;
    }
    if (!started_) {
        if (byte != protframe::kStx) return 0;
        started_ = true;
        escaped_ = false;
        afterEtx_ = -1;
        collected_ = 0;
    }
    if (collected_ >= size - 1) {
        LogNotice("Reset recv len %d", size);
        started_ = false;
        collected_ = 0;
        return 0;
    }
    buffer[collected_++] = byte;
    if (afterEtx_ >= 0) {
        if (++afterEtx_ == 4) {
            const int n = collected_;
            started_ = false;
            collected_ = 0;
            return n;
        }
    } else if (escaped_) {
        escaped_ = false;
    } else if (byte == protframe::kDle) {
        escaped_ = true;
    } else if (byte == protframe::kEtx) {
        afterEtx_ = 0;
    }
    return 0;
}

int CProtByteSerial::Read(void* buffer, int size, int timeoutMs) {
    if (serial_ == nullptr) return ReadDatagram(buffer, size, timeoutMs);
    fromSerial_ = false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    CTimer limit(static_cast<uint32_t>(std::max(0, timeoutMs)));
    limit.Start();
    while (!limit.Expired()) {
        if (isModem_) {
            const int step = ModemStep();
            if (step > 0) return 0;
            if (step < 0) {
                Nap(500);
                continue;
            }
        }
        uint8_t byte;
        if (serial_->ReadByte(byte, 100) == 0) {
            const int n = Collect(byte, out, size);
            if (n > 0) {
                out[n] = 0;
                fromSerial_ = true;
                return n;
            }
            continue;
        }
        const int n = ReadDatagram(buffer, size, 100);
        if (n > 0) return n;
    }
    const int partial = collected_;
    collected_ = 0;
    started_ = false;
    return partial;
}

// ---- Threads ---------------------------------------------------------------------------------

CThreadProt::CThreadProt(int timerOnline) : CThreadTermGroup(0, 0), timerOnline_(timerOnline) {
    SetClass("CThreadProt");
}

CThreadProt::~CThreadProt() = default;

void CThreadProt::RingPut(int byte) {
    const int head = head_.load();
    const int next = (head + 1) % kRingSize;
    if (next == tail_.load()) return;
    ring_[head] = static_cast<uint8_t>(byte);
    head_ = next;
}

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
    if (s.listLen <= 0) s.listLen = s.badgeLen;
    if (gApp != nullptr) s.fullName = gApp->GetFullName();
    return s;
}

CThreadProtByte::CThreadProtByte(CConfigFile& config, ProtTargets targets,
                                 std::unique_ptr<ProtAccess> access)
    : CThreadProt(config.GetInt("PROTBYTE", "TIMERONLINE")), config_(config),
      access_(std::move(access)), targets_(std::move(targets)) {
    if (access_) targets_.access = access_.get();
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
        CSerial* device = CSerial::GetSerial(c.GetInt("PROTBYTE", "COMPORT"));
        engine = std::make_unique<CProtByteSerial>(id, version, key.c_str(), port, server.c_str(),
                                                   serverPort, device, line);
    }
    engine->Configure(ProtSettingsFromConfig(c));
    ProtTargets targets = targets_;
    if (!targets.reload) targets.reload = [] { ::RequestShutdown(1); };
    targets.console = [this](const std::string& line) {
        CLock lock(consoleLock_);
        return targets_.console ? targets_.console(line) : std::string();
    };
    engine->SetTargets(targets);
    // The engine's flag and the thread's follow the same frames.
    engine->SetOnlineHook([this] { online_ = true; });
    // A read waits a second at most, so that silence and pauses are seen on time.
    engine->SetReceiveTimeout(1000);
    return engine;
}

void CThreadProtByte::SetTunnelConsole(std::function<std::string(const std::string&)> console) {
    CLock lock(consoleLock_);
    targets_.console = std::move(console);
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

void CThreadProtByte::Main() {
    owned_ = MakeEngine();
    CProtByte* engine = owned_.get();
    engine_ = engine;
    online_ = engine->CheckSilence();
    SignalInitialized();
    WaitStart();
    bool paused = false;
    CTimer round(10000);
    while (CheckEnabled(config_, "PROTBYTE") != 1) {
        round.Start();
        int result = 0;
        while (result == 0 && !round.Expired() && !IsShutdownRequested()) {
            FollowPause(paused);
            online_ = engine->CheckSilence();
            if (!online_) engine->ResetProtocol();
            int tunnelByte = -1;
            result = engine->Dispatch(paused, tunnelByte);
            if (tunnelByte >= 0 && engine->IsTunnelOpen()) RingPut(tunnelByte);
        }
    }
    if (paused) AcknowledgePause(false);
    engine_ = nullptr;
    Terminate();
}
