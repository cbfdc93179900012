/*
 * Wraps IPv4 sockets as plain descriptors that the caller ends with SocketClose. Addresses are in
 * host byte order outside and are turned into network order for the system call. Stream and
 * datagram calls share the conversion helpers, and SocketConnect builds its timeout on
 * WaitDescriptors. The datagram calls with Now or Waiting in their names report kSocketNothing
 * when they would have to wait longer, apart from real failures.
 */
#include "vireo/platform/plsocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vireo/platform/pltime.h"

namespace vireo::platform {

namespace {

sockaddr_in ToSockaddr(const SocketAddress& a) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(a.ip);
    sa.sin_port = htons(a.port);
    return sa;
}

SocketAddress FromSockaddr(const sockaddr_in& sa) {
    return {ntohl(sa.sin_addr.s_addr), ntohs(sa.sin_port)};
}

int SetFlag(int fd, int level, int option, bool on) {
    int value = on ? 1 : 0;
    return setsockopt(fd, level, option, &value, sizeof value) == 0 ? 0 : -1;
}

// Repeats a call that a signal interrupted.
template <class Call> long Retry(Call call) {
    long r;
    do {
        r = call();
    } while (r < 0 && errno == EINTR);
    return r;
}

} // namespace

int SocketOpen(SocketKind kind) {
    int type = kind == SocketKind::kStream ? SOCK_STREAM : SOCK_DGRAM;
    return socket(AF_INET, type | SOCK_CLOEXEC, 0);
}

void SocketClose(int fd) {
    if (fd >= 0) close(fd);
}

int SocketBind(int fd, const SocketAddress& address) {
    int type = 0;
    socklen_t len = sizeof type;
    // SO_REUSEADDR lets a restarted server bind while old connections sit in TIME_WAIT. On
    // datagram sockets it would let two sockets share one port, so it is kept to streams.
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_STREAM)
        SetFlag(fd, SOL_SOCKET, SO_REUSEADDR, true);
    sockaddr_in sa = ToSockaddr(address);
    return bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int SocketListen(int fd, int backlog) {
    return listen(fd, backlog) == 0 ? 0 : -1;
}

bool SocketIsListening(int fd) {
    int value = 0;
    socklen_t len = sizeof value;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &len) == 0 && value != 0;
}

int SocketAccept(int fd, SocketAddress* peer) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int r = static_cast<int>(
        Retry([&] { return accept4(fd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC); }));
    if (r >= 0 && peer != nullptr) *peer = FromSockaddr(sa);
    return r;
}

int SocketConnect(int fd, const SocketAddress& address, int timeoutMs) {
    sockaddr_in sa = ToSockaddr(address);
    int flags = fcntl(fd, F_GETFL);
    // Non-blocking for the duration, so that connect returns at once and the wait can be limited;
    // the old flags come back below.
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return -1;
    int r = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    if (r != 0 && (errno == EINPROGRESS || errno == EINTR)) {
        // A negative timeout means 75 seconds here, not an endless wait.
        r = WaitDescriptors(-1, fd, -1, timeoutMs < 0 ? 75000 : timeoutMs);
        if (r == 1) errno = ETIMEDOUT;
        if (r == 0) {
            // Writable means finished, not connected: a refused connection ends the wait as well,
            // and SO_ERROR tells the two apart.
            int error = 0;
            socklen_t len = sizeof error;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error != 0) errno = error;
            r = error == 0 ? 0 : -1;
        } else {
            r = -1;
        }
    }
    int saved = errno;
    fcntl(fd, F_SETFL, flags);
    errno = saved;
    return r == 0 ? 0 : -1;
}

long SocketSend(int fd, const void* data, size_t size) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE. The count may be less than
    // size.
    return Retry([&] { return send(fd, data, size, MSG_NOSIGNAL); });
}

long SocketSendSome(int fd, const void* data, size_t size) {
    const long n = Retry([&] { return send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT); });
    // A full send buffer gives 0, so the caller can try the same data again later.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : n;
}

long SocketSendTo(int fd, const void* data, size_t size, const SocketAddress& to) {
    sockaddr_in sa = ToSockaddr(to);
    return Retry([&] {
        return sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    });
}

long SocketRecvFrom(int fd, void* buffer, size_t size, SocketAddress* from) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // A datagram longer than the buffer is cut to size and its rest is lost.
    long r = Retry(
        [&] { return recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&sa), &len); });
    if (r >= 0 && from != nullptr) *from = FromSockaddr(sa);
    return r;
}

namespace {

// A datagram call's result: the count, kSocketNothing when the call would have had to wait
// (or its wait ran out), -1 on failure.
long DatagramResult(long r) {
    // 0 passes through unchanged, since an empty datagram is a valid message.
    return r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? kSocketNothing : r;
}

long ReceiveOne(int fd, void* buffer, size_t size, SocketAddress* from, int flags) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    const long r = recvfrom(fd, buffer, size, flags, reinterpret_cast<sockaddr*>(&sa), &len);
    if (r >= 0 && from != nullptr) *from = FromSockaddr(sa);
    // Not repeated here: a retry would start the full SO_RCVTIMEO wait again, so a run of signals
    // could keep stretching it.
    if (r < 0 && errno == EINTR) return kSocketNothing;
    return DatagramResult(r);
}

} // namespace

long SocketSendToNow(int fd, const void* data, size_t size, const SocketAddress& to) {
    sockaddr_in sa = ToSockaddr(to);
    return DatagramResult(Retry([&] {
        return sendto(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT,
                      reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }));
}

long SocketRecvFromNow(int fd, void* buffer, size_t size, SocketAddress* from) {
    return ReceiveOne(fd, buffer, size, from, MSG_DONTWAIT);
}

int SocketSetReceiveWait(int fd, int ms) {
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us; 0 ms means no limit.
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0 ? 0 : -1;
}

long SocketRecvFromWaiting(int fd, void* buffer, size_t size, SocketAddress* from) {
    // Waits up to the time set by SocketSetReceiveWait, or with no limit if none was set and the
    // socket blocks.
    return ReceiveOne(fd, buffer, size, from, 0);
}

int SocketSetNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    // Works on the flags read above, so the other status flags survive.
    flags = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    return fcntl(fd, F_SETFL, flags) == 0 ? 0 : -1;
}

int SocketSetBroadcast(int fd, bool on) {
    return SetFlag(fd, SOL_SOCKET, SO_BROADCAST, on);
}

int SocketSetKeepAlive(int fd, bool on) {
    return SetFlag(fd, SOL_SOCKET, SO_KEEPALIVE, on);
}

int SocketSetOobInline(int fd, bool on) {
    return SetFlag(fd, SOL_SOCKET, SO_OOBINLINE, on);
}

int SocketSetLinger(int fd, int seconds) {
    linger l{};
    // A negative value turns lingering off. 0 keeps it on with no time, so closing a TCP
    // connection resets it and drops unsent data; 5 lets close wait up to 5 seconds.
    l.l_onoff = seconds >= 0 ? 1 : 0;
    l.l_linger = seconds >= 0 ? seconds : 0;
    return setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l) == 0 ? 0 : -1;
}

int SocketGetName(int fd, SocketAddress* address) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    // After a bind to port 0 this gives the port the kernel chose.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
    *address = FromSockaddr(sa);
    return 0;
}

int WaitDescriptors(int readFd, int writeFd, int exceptFd, int timeoutMs) {
    pollfd fds[3];
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
        // Negative descriptors are left out; with none given the call just sleeps for the timeout.
        if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(readFd, POLLIN);
    add(writeFd, POLLOUT);
    add(exceptFd, POLLPRI);
    const uint64_t deadline =
        MonotonicMillis() + static_cast<uint64_t>(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        uint64_t now = MonotonicMillis();
        // After a signal the wait goes on with what is left: of 500 ms with 200 gone, 300.
        int wait = timeoutMs < 0 ? -1 : static_cast<int>(deadline > now ? deadline - now : 0);
        int r = poll(fds, n, wait);
        // Errors and hang-ups count as ready too, and the result does not tell which descriptor it
        // was.
        if (r > 0) {
            for (nfds_t i = 0; i < n; ++i)
                if (fds[i].revents & POLLNVAL) {
                    // poll reports a descriptor that is not open as ready, so it is turned into an
                    // error here.
                    errno = EBADF;
                    return -1;
                }
            return 0;
        }
        if (r == 0) return 1;
        if (errno != EINTR) return -1;
    }
}

bool ParseIpv4(const char* text, uint32_t* ip) {
    in_addr a{};
    // inet_aton takes short forms too: 127.1 is 127.0.0.1.
    if (text == nullptr || inet_aton(text, &a) == 0) return false;
    *ip = ntohl(a.s_addr);
    return true;
}

std::string Ipv4ToText(uint32_t ip) {
    in_addr a{htonl(ip)};
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

int ResolveHostName(const char* name, uint32_t* ip) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* list = nullptr;
    // May block while the name is looked up. A failed lookup leaves no list to free.
    if (name == nullptr || *name == 0 || getaddrinfo(name, nullptr, &hints, &list) != 0) return 1;
    int r = 1;
    for (addrinfo* p = list; p != nullptr; p = p->ai_next)
        if (p->ai_family == AF_INET) {
            *ip = ntohl(reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr.s_addr);
            r = 0;
            break;
        }
    freeaddrinfo(list);
    return r;
}

int GetHostName(char* out, size_t size) {
    // Filled with zeros, and gethostname gets one byte less, so the name stays terminated even
    // when cut.
    char name[256] = "";
    if (size == 0 || gethostname(name, sizeof name - 1) != 0) return 1;
    snprintf(out, size, "%s", name);
    return 0;
}

int IcmpSocketOpen(bool* withIpHeader, std::string* why) {
    // The datagram kind needs no privilege if the system's ping_group_range admits the group; the
    // raw kind needs CAP_NET_RAW, and its received packets begin with the IP header.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        *withIpHeader = false;
        return fd;
    }
    // Built now, because the second socket call may overwrite errno.
    std::string reasons = std::string("ICMP datagram socket: ") + strerror(errno);
    fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd >= 0) {
        *withIpHeader = true;
        return fd;
    }
    reasons += std::string("; raw ICMP socket: ") + strerror(errno);
    if (why != nullptr) *why = reasons;
    return -1;
}

} // namespace vireo::platform
