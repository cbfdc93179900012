#include "services/thrdate.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>

#include "core/cfgterm.h"
#include "services/timewire.h"
#include "vireo/core/socket.h"

namespace {

constexpr int kReceiveSize = 128;
constexpr int kMinIntervalS = 1;
constexpr int kRefusedPerAttempt = 4;

// "host" or "host:port" (an IPv4 host name holds no colon): the address of the server.
int ResolveServer(const std::string& server, int defaultPort, SocketAddress* address) {
    std::string host = server;
    int port = defaultPort;
    const size_t colon = server.rfind(':');
    if (colon != std::string::npos) {
        host = server.substr(0, colon);
        char* end = nullptr;
        const long p = std::strtol(server.c_str() + colon + 1, &end, 10);
        if (end == server.c_str() + colon + 1 || *end != 0 || p <= 0 || p > 65535) return 1;
        port = static_cast<int>(p);
    }
    if (host.empty()) return 1;
    return MakeAddress(host.c_str(), port, address);
}

uint32_t RandomBits() {
    static thread_local std::random_device device;
    return device();
}

} // namespace

RdateSettings RdateSettingsFromConfig(CConfigFile& config) {
    RdateSettings s;
    s.wait = config.GetInt("RDATE", "WAIT") != 0;
    return s;
}

CThreadRdate::CThreadRdate(const TermContext& context, RdateSettings settings, ServiceClock& clock)
    : CThreadTermGroup(0, 0), config_(context.config), settings_(std::move(settings)),
      clock_(clock) {
    SetClass("CThreadRdate");
    SetName("CThreadRdate");
}

CThreadRdate::~CThreadRdate() = default;

int CThreadRdate::InitTimeoutMs() const {
    if (!settings_.wait) return kInitTimeoutMs;
    // Every attempt may wait for its reply; name resolution and sends get the margin.
    const int longest = std::max(settings_.timeReplyMs, settings_.ntpReplyMs);
    return std::max(kInitTimeoutMs, settings_.attempts * longest + kInitTimeoutMs);
}

int CThreadRdate::Setup() {
    if (settings_.wait) {
        LogNotice("Waiting for  time syncronization");
        Synchronise(config_.GetString("RDATE", "SERVER"), config_.GetInt("RDATE", "MODE"));
    }
    return 0;
}

int CThreadRdate::Loop() {
    if (CheckEnabled(config_, "RDATE") == 1) return 1;
    const std::string server = config_.GetString("RDATE", "SERVER");
    // A zero interval would ask the server again at once, for ever.
    const int interval = std::max(config_.GetInt("RDATE", "INTERVAL"), kMinIntervalS);
    Synchronise(server, config_.GetInt("RDATE", "MODE"));
    return Wait(interval * 1000);
}

int CThreadRdate::Synchronise(const std::string& server, int mode) {
    switch (mode) {
    case kTimeProtocol:
        return TimeProtocol(server);
    case kSntp:
        return Sntp(server);
    default:
        LogWarning("Unknown RDATE:MODE %d", mode);
        return 1;
    }
}

int CThreadRdate::TimeProtocol(const std::string& server) {
    CSocket socket("UDP");
    socket.Bind(0);
    LogNotice("Rdate request %s", server.c_str());
    SocketAddress address;
    if (ResolveServer(server, timewire::kTimePort, &address) != 0) {
        LogWarning("Impossibile risolvere nome");
        return 1;
    }
    // The request's content means nothing to the server: the first holds zeros, later ones
    // the last bytes received.
    uint8_t request[timewire::kTimeSize] = {};
    uint8_t reply[kReceiveSize];
    for (int attempt = 0; attempt < settings_.attempts; ++attempt) {
        if (socket.SendTo(request, sizeof request, address, settings_.sendMs) < 0) continue;
        SocketAddress from;
        const int n = socket.RecvFrom(reply, sizeof reply, &from, settings_.timeReplyMs);
        if (n <= 0) continue;
        uint32_t seconds = 0;
        // Only the server's own Time port answers: the 4 bytes carry nothing to tell a
        // forged answer from a true one.
        if (from == address && timewire::ReadTimeReply(reply, static_cast<size_t>(n), &seconds)) {
            Apply(timewire::FromServerSeconds(seconds));
            return 0;
        }
        LogWarning("Invalid Rdate replay from %s:%d len = %d", AddressToText(from).c_str(),
                   from.port, n);
        for (int i = 0; i < n; ++i)
            LogInfo("Received Byte %d = %x", i, reply[i]);
        std::memcpy(request, reply, std::min(sizeof request, static_cast<size_t>(n)));
    }
    LogNotice("Timeout RDATE server %s", server.c_str());
    return 1;
}

int CThreadRdate::Sntp(const std::string& server) {
    CSocket socket("UDP");
    // The NTP port when it is free (and allowed), else any: the server answers either.
    if (socket.Bind(settings_.ntpLocalPort, true) != 0) socket.Bind(0);
    LogInfo("NTP request %s", server.c_str());
    SocketAddress address;
    if (ResolveServer(server, timewire::kNtpPort, &address) != 0) {
        LogWarning("Impossibile risolvere nome");
        return 1;
    }
    uint8_t request[timewire::kNtpSize];
    for (int attempt = 0; attempt < settings_.attempts; ++attempt) {
        timewire::BuildNtpRequest(request, timewire::ToServerSeconds(clock_.Now()), RandomBits());
        if (socket.SendTo(request, sizeof request, address, settings_.sendMs) < 0) continue;
        if (AwaitNtpReply(socket, address, request) == 0) return 0;
    }
    LogNotice("Timeout NTP server %s", server.c_str());
    return 1;
}

int CThreadRdate::AwaitNtpReply(CSocket& socket, const SocketAddress& address,
                                const uint8_t (&request)[timewire::kNtpSize]) {
    // A refused datagram (a late answer to an earlier request among them) leaves the rest of
    // the attempt's time to the answer of this one; a few at most, so a flood ends it.
    uint8_t reply[timewire::kNtpReadSize];
    const CTimer window(static_cast<uint32_t>(settings_.ntpReplyMs));
    for (int refused = 0; refused < kRefusedPerAttempt; ++refused) {
        const int left = static_cast<int>(window.Remaining());
        SocketAddress from;
        const int n = left > 0 ? socket.RecvFrom(reply, sizeof reply, &from, left) : 0;
        if (n <= 0) return 1;
        const timewire::NtpVerdict verdict =
            timewire::CheckNtpReply(reply, static_cast<size_t>(n), from.ip == address.ip, request);
        if (verdict == timewire::NtpVerdict::kGood) {
            Apply(timewire::FromServerSeconds(timewire::NtpTransmitSeconds(reply)));
            return 0;
        }
        LogWarning("NTP : %s  from %s:%d len = %d", timewire::VerdictText(verdict),
                   AddressToText(from).c_str(), from.port, n);
    }
    return 1;
}

void CThreadRdate::Apply(int64_t remote) {
    const int64_t before = clock_.Now();
    const long long delta = std::llabs(before - remote);
    if (delta <= 2) {
        LogInfo("Time syncronized, delta %lld", delta);
        return;
    }
    clock_.SetTime(remote);
    LogNotice("Adjust Time %lld sec.", delta);
    const std::pair<const char*, int64_t> lines[] = {
        {"Previus ", before}, {"Remote Time", remote}, {"Current ", clock_.Now()}};
    for (const auto& [label, t] : lines) {
        BrokenTime tm;
        clock_.ToLocal(t, tm);
        char text[32];
        FormatTime(text, sizeof text, "%d/%m/%Y %H:%M:%S", tm);
        LogInfo("%-8.8s : %s", label, text);
    }
    clock_.LogSetTime("RDATE/NTP");
}
