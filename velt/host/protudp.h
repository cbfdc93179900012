// CProtByteUdp: the protocol engine over one datagram socket: answers go to whoever sent the
// last good command, and with a configured server only that address is heard.
#pragma once
#include <atomic>
#include <cstdint>

#include "host/protbyte.h"
#include "vireo/core/socket.h"

class CProtByteUdp : public CProtByte {
public:
    // server: PROTBYTE:SERVER; when it is not "0.0.0.0", datagrams from any other address
    // are dropped and counted.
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

protected:
    // One datagram from the host (others dropped) within timeoutMs, NUL-terminated inside
    // size; 0 when none came.
    int ReadDatagram(void* buffer, int size, int timeoutMs);
    int WriteDatagram(const void* buffer, int length);

private:
    CSocket socket_{"UDP"};
    SocketAddress peer_;
    SocketAddress server_;
    bool filter_ = false;
    bool bound_ = false;
    std::atomic<int> dropped_{0};
    uint8_t scratch_[CProtFrame::kFrameSize];
};
