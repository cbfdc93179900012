// CProtByteUdp: the protocol engine over one datagram socket: answers go to whoever sent the
// last good command, and with a configured server only that address is heard.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

#include "host/protbyte.h"
#include "vireo/core/refusal.h"
#include "vireo/core/socket.h"

class CProtByteUdp : public CProtByte {
public:
    // server: PROTBYTE:SERVER; when it is not empty or "0.0.0.0", datagrams from any other
    // address are dropped and counted. A server that does not resolve is answered by nobody
    // (fail closed): the name is tried again, and the refusal logged, once a minute.
    static constexpr uint32_t kResolveRetryMs = 60000;
    CProtByteUdp(int id, int version, const char* key, int port, const char* server,
                 int serverPort);
    ~CProtByteUdp() override;

    int Read(void* buffer, int size, int timeoutMs) override;
    int Write(const void* buffer, int length) override;

    bool IsBound() const { return bound_; }
    int GetLocalPort();
    int GetDropped() const { return dropped_; }
    // Protocol thread only.
    const SocketAddress& GetPeer() const { return peer_; }
    std::string PeerName() const override;
    bool ServesOneHost() const override { return filter_ && !unresolved_; }

protected:
    // One datagram from the host (others dropped) within timeoutMs, NUL-terminated inside
    // size; 0 when none came.
    int ReadDatagram(void* buffer, int size, int timeoutMs);
    int WriteDatagram(const void* buffer, int length);

private:
    // With an unresolved server: tries the name again once a minute; true once it resolves.
    bool ResolveServer();

    CSocket socket_{"UDP"};
    SocketAddress peer_;
    SocketAddress server_;
    std::string serverName_;
    int serverPort_ = 0;
    bool filter_ = false;
    std::atomic<bool> unresolved_{false};
    CTimer resolveRetry_{kResolveRetryMs};
    bool resolveTried_ = false;
    bool bound_ = false;
    std::atomic<int> dropped_{0};
    CRefusalSummary strangers_{*this, "Datagrams of strangers dropped"};
    uint8_t scratch_[CProtFrame::kFrameSize];
};
