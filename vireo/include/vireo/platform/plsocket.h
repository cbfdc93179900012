// IPv4 sockets of the platform: descriptors are plain ints, -1 for "no descriptor". Sends
// never raise SIGPIPE, listeners may re-bind a port just released, and every wait is a
// bounded poll on the monotonic clock.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace vireo::platform {

// An IPv4 address and port, both in host byte order.
struct SocketAddress {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

enum class SocketKind { kStream, kDatagram };

// A new socket, or -1 (errno kept for SysError).
int SocketOpen(SocketKind kind);
void SocketClose(int fd);
// SO_REUSEADDR on stream sockets, so a listener can take its port again while old
// connections are still in TIME_WAIT.
int SocketBind(int fd, const SocketAddress& address);
int SocketListen(int fd, int backlog);
bool SocketIsListening(int fd);
// The connection's descriptor, or -1.
int SocketAccept(int fd, SocketAddress* peer);
// Connects within timeoutMs (< 0: the system's own limit). 0 on success, -1 on failure.
int SocketConnect(int fd, const SocketAddress& address, int timeoutMs);
// Bytes moved or -1; interrupted calls are repeated.
long SocketSend(int fd, const void* data, size_t size);
// As much of data as the connection takes now, without waiting: the count, 0 when it takes
// nothing yet, -1 on failure.
long SocketSendSome(int fd, const void* data, size_t size);
long SocketSendTo(int fd, const void* data, size_t size, const SocketAddress& to);
long SocketRecvFrom(int fd, void* buffer, size_t size, SocketAddress* from);

// The calls below move one datagram in one system call. Besides a count they answer
// kSocketNothing: nothing waited (the "Now" calls: no datagram queued, or no room to send
// one), or the socket's own receive wait ran out (SocketRecvFromWaiting).
constexpr long kSocketNothing = -2;
long SocketSendToNow(int fd, const void* data, size_t size, const SocketAddress& to);
long SocketRecvFromNow(int fd, void* buffer, size_t size, SocketAddress* from);
// How long a blocking receive on fd waits (ms > 0) before it gives up.
int SocketSetReceiveWait(int fd, int ms);
// Waits at most the socket's receive wait for a datagram (fd must be blocking); a signal
// that cuts the wait short answers kSocketNothing too.
long SocketRecvFromWaiting(int fd, void* buffer, size_t size, SocketAddress* from);
int SocketSetNonBlocking(int fd, bool on);
int SocketSetBroadcast(int fd, bool on);
int SocketSetKeepAlive(int fd, bool on);
// Urgent data stays in the stream, where the reader meets it in its place.
int SocketSetOobInline(int fd, bool on);
// seconds >= 0: a close waits that long for unsent data (0: resets the connection); < 0: off.
int SocketSetLinger(int fd, int seconds);
int SocketGetName(int fd, SocketAddress* address);

// Waits until readFd is readable, writeFd writable or exceptFd has urgent data (a negative
// descriptor is not watched). 0 ready, 1 time-out, -1 error.
int WaitDescriptors(int readFd, int writeFd, int exceptFd, int timeoutMs);

// Dotted text (the classic forms, "127.1" included) to an address; false when it is not one.
bool ParseIpv4(const char* text, uint32_t* ip);
std::string Ipv4ToText(uint32_t ip);
// First IPv4 address of a host name; 0 on success, 1 when it cannot be resolved.
int ResolveHostName(const char* name, uint32_t* ip);
// The machine's host name, cut to size - 1 characters; 0 on success.
int GetHostName(char* out, size_t size);

// An ICMP echo socket: an unprivileged ICMP datagram socket when the system allows it, else
// a raw socket. -1 when neither opens; why then tells the reasons. withIpHeader is true when
// received datagrams start with the IPv4 header (raw sockets).
int IcmpSocketOpen(bool* withIpHeader, std::string* why);

} // namespace vireo::platform
