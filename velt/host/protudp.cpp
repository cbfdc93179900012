// The datagram transport: one socket, the peer of the last good datagram, and the server filter
// that keeps strangers out.
#include "host/protudp.h"

#include <algorithm>

#include "core/thgroup.h"

namespace {
// A read waits in steps of this much: a stop requested meanwhile is seen within one step.
constexpr uint32_t kStopStepMs = 100;
} // namespace

CProtByteUdp::CProtByteUdp(int id, int version, const char* key, int port, const char* server,
                           int serverPort)
    : CProtByte(id, version, key), serverName_(server != nullptr ? server : ""),
      serverPort_(serverPort) {
    SetClass("CProtByteUdp");
    bound_ = socket_.Bind(port) == 0;
    if (!bound_) LogError("UDP port %d not bound", port);
    filter_ = !serverName_.empty() && serverName_ != "0.0.0.0";
    unresolved_ = filter_;
    if (filter_) ResolveServer();
    peer_ = server_;
}

bool CProtByteUdp::ResolveServer() {
    if (!unresolved_) return true;
    if (resolveTried_ && !resolveRetry_.Expired()) return false;
    resolveTried_ = true;
    resolveRetry_.Start();
    SocketAddress address;
    if (MakeAddress(serverName_.c_str(), serverPort_, &address) != 0 || address.ip == 0) {
        // Fail closed: a server that cannot be found is no reason to answer everyone.
        LogWarning("Server %s not resolved: nobody is answered", serverName_.c_str());
        return false;
    }
    server_ = address;
    peer_ = server_;
    unresolved_ = false;
    LogNotice("Server %s resolved", serverName_.c_str());
    return true;
}

std::string CProtByteUdp::PeerName() const {
    char text[32];
    int port = 0;
    AddressToText(peer_, text, sizeof text, &port);
    return text;
}

CProtByteUdp::~CProtByteUdp() = default;

int CProtByteUdp::GetLocalPort() {
    SocketAddress local;
    return socket_.GetSockName(&local) == 0 ? local.port : -1;
}

int CProtByteUdp::ReadDatagram(void* buffer, int size, int timeoutMs) {
    if (size < 1) return 0;
    CTimer limit(static_cast<uint32_t>(std::max(0, timeoutMs)));
    limit.Start();
    for (;;) {
        SocketAddress from;
        // The whole room: a frame may fill all 600 bytes, and the frame rules work on the
        // length read, so no terminator is needed. Whole steps keep the socket's own wait
        // unchanged, so a datagram costs one system call; only a time-out's last sliver
        // waits apart.
        const uint32_t left = limit.Remaining();
        const int n = left >= kStopStepMs
                          ? socket_.ReceiveDatagram(buffer, size, &from, kStopStepMs)
                          : socket_.RecvFrom(buffer, size, &from, static_cast<int>(left));
        if (n <= 0) strangers_.Tick();
        if (n < 0) return -1;
        if (n == 0) {
            if (limit.Expired() || IsShutdownRequested()) return 0;
            continue;
        }
        if (filter_ && (!ResolveServer() || from.ip != server_.ip)) {
            const int dropped = ++dropped_;
            strangers_.Refuse("Datagram from " + AddressToText(from) + " dropped (" +
                              std::to_string(dropped) + ")");
            if (limit.Expired()) return 0;
            continue;
        }
        peer_ = from;
        return n;
    }
}

int CProtByteUdp::Read(void* buffer, int size, int timeoutMs) {
    return ReadDatagram(buffer, size, timeoutMs);
}

int CProtByteUdp::WriteDatagram(const void* buffer, int length) {
    // A datagram that arrived meanwhile belongs to an exchange that is over.
    SocketAddress from;
    const int stale = socket_.ReceiveDatagram(scratch_, sizeof scratch_, &from, 0);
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
