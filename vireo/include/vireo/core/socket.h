// CSocket: one IPv4 stream or datagram socket whose every blocking step is a bounded wait.
// CTimer: a millisecond time-out on the 32-bit system tick, correct across its wrap.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vireo/core/base.h"
#include "vireo/platform/plsocket.h"

using SocketAddress = vireo::platform::SocketAddress;

class CSocket : public CBase {
public:
    // Connect gives up after this long when no send time-out is set.
    static constexpr int kConnectTimeout = 10000;

    // "TCP" or "UDP". A socket that cannot be created is reported and left without a
    // descriptor: every operation on it then fails.
    explicit CSocket(const char* typeStr);
    // Takes over a descriptor that Accept obtained.
    explicit CSocket(int descriptor);
    ~CSocket() override;

    int GetHandle() const { return handle_; }
    bool IsValid() const { return handle_ >= 0; }
    void Close();

    // On all local interfaces, or on the given address. 0, or -1 on failure.
    // 0 when bound; otherwise -1, with a log line unless quiet (a caller that retries says
    // it in its own words, not at every try).
    int Bind(int port, bool quiet = false);
    int Bind(const SocketAddress& address, bool quiet = false);
    int Listen(int backlog);
    // The connection, or null on time-out or failure (owned by the caller).
    CSocket* Accept(SocketAddress* address, int timeout);
    // 1 when the host cannot be resolved, -1 when the connection fails, 0 when connected.
    int Connect(const char* host, int port);
    int Connect(const SocketAddress& address);

    // The whole length, or -1.
    int Send(const void* buffer, int length, int timeout);
    int SendTo(const void* buffer, int length, const SocketAddress& address, int timeout);
    // The count received, 0 when nothing came in time, -1 on error or end of stream.
    int RecvFrom(void* buffer, int size, SocketAddress* address, int timeout);
    int Recv(void* buffer, int size, int timeout);
    // One datagram within timeout ms (0: only one already queued) in one system call: the
    // socket's own receive wait stands for the time-out and is set again only when the
    // time-out changes, so a caller that keeps one time-out pays nothing more per datagram.
    // The count, 0 when none came (a datagram of no bytes counts as none), -1 on error.
    int ReceiveDatagram(void* buffer, int size, SocketAddress* address, int timeout);

    int SetNonBlocking(int on);
    int SetBroadcast(int on);
    int SetKeepAlive(int on);
    // Urgent data read in its place in the stream (a telnet-style control connection).
    int SetOobInline(int on);
    // seconds >= 0: Close waits that long for unsent data, 0 resets the connection; < 0 off.
    int SetLinger(int seconds);
    int GetSockName(SocketAddress* address);
    void SetSendTimeout(int ms) { sendTimeout_ = ms; }
    void SetReceiveTimeout(int ms) { receiveTimeout_ = ms; }
    int GetSendTimeout() const { return sendTimeout_; }
    int GetReceiveTimeout() const { return receiveTimeout_; }

    // The length, or the first negative result of Send.
    int SendAll(const void* buffer, int length, int timeout);
    // 0 when the whole length went out, else 1.
    int SendExact(const void* buffer, int length);
    int SendUInt32(uint32_t value);
    int SendUInt16(uint16_t value);
    int SendByte(uint8_t value);
    // 0 when exactly length bytes came in (over as many receives as it takes), else 1.
    int RecvExact(void* buffer, int length);
    int RecvUInt32(uint32_t* value);
    int RecvUInt16(uint16_t* value);
    int RecvByte(uint8_t* value);

private:
    int SendLittleEndian(uint32_t value, int bytes);
    int RecvLittleEndian(uint32_t* value, int bytes);

    int sendTimeout_ = -1;
    int receiveTimeout_ = -1;
    int handle_ = -1;
    int receiveWait_ = 0;     // the wait set on the descriptor for ReceiveDatagram, 0: none
    bool nonBlocking_ = false; // SetNonBlocking(1): receives cannot wait inside the call
};

// Fills an address from a dotted text or a host name and a port; 0 on success, 1 when the
// name cannot be resolved.
int MakeAddress(const char* host, int port, SocketAddress* address);
// Dotted text of the address (at least 16 bytes of room) and its port.
void AddressToText(const SocketAddress& address, char* text, size_t size, int* port);
std::string AddressToText(const SocketAddress& address);
// The local host's dotted address (or its name); empty before the first CSocket.
const char* GetLocalHost();

// One ICMP echo to host: the round-trip time in ms, or -1.
int Ping(const char* host);

// The echo messages of Ping, apart so they can be checked without the network.
namespace icmp {
// RFC 1071 checksum of data; 0xFFFF is given as 0.
uint16_t Checksum(const uint8_t* data, size_t size);
// The 12-byte echo request: type 8, identifier, sequence and tick in network order.
std::vector<uint8_t> EchoRequest(uint16_t identifier, uint16_t sequence, uint32_t tick);
enum class Reply { kSkip, kEcho, kTimeExceeded };
// Classifies one received ICMP message (starting at its type byte) for the request with this
// identifier and sequence sent to target; kEcho gives the tick the reply carries.
Reply Classify(const uint8_t* data, size_t size, uint16_t identifier, uint16_t sequence,
               uint32_t target, uint32_t* tick);
} // namespace icmp

class CTimer : public CBase {
public:
    explicit CTimer(uint32_t timeout = 0);
    void Dump() override;

    static uint32_t Now();
    uint32_t Start();
    void SetTimeout(uint32_t ms);
    uint32_t GetTimeout() const { return timeout_; }
    uint32_t GetStart() const { return start_; }
    uint32_t Elapsed() const;
    int Expired() const;
    uint32_t Remaining() const;
    // Starts on the edge of a tick.
    uint32_t StartOnTick();
    // When expired, moves the start by one time-out, keeping a periodic timer's phase.
    void Advance();

private:
    uint32_t start_ = 0;
    uint32_t timeout_ = 0;
};
