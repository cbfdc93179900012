// The only file of the host library that calls the operating system.
#include "clsocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace clsocket {

namespace {

bool WaitFor(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    // The unsigned subtraction below stays right when the tick wraps: from 4294967290 to 10 it
    // gives 16 ms.
    const uint32_t start = TickMs();
    for (;;) {
        // Recomputed each round, so signals cannot stretch the total wait. The clamp to 0 matters
        // because poll takes a negative timeout as no limit.
        const int left = ms - static_cast<int>(TickMs() - start);
        const int n = poll(&p, 1, left > 0 ? left : 0);
        // Also true for POLLERR, which poll reports unasked; the following send or recv then
        // returns the error.
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

} // namespace

int Open() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd < 0 ? kNone : fd;
}

// On failure fd stays open and remains the caller's to close. A bad address is reported ahead of a
// bad port.
ConnectResult Connect(int fd, const char* dotted, int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    if (dotted == nullptr || inet_pton(AF_INET, dotted, &address.sin_addr) != 1)
        return ConnectResult::kBadAddress;
    if (port < 1 || port > 65535) return ConnectResult::kFailed;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return ConnectResult::kFailed;
    return ConnectResult::kDone;
}

void Close(int fd) {
    if (fd >= 0) close(fd);
}

namespace {

ssize_t SendNow(int fd, const void* data, size_t length) {
    ssize_t sent;
    do {
        // MSG_DONTWAIT turns a full buffer into EAGAIN, which lets Send bound the wait itself.
        sent = send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return sent;
}

} // namespace

bool Send(int fd, const void* data, size_t length, int ms) {
    // A datagram socket nearly always has room: the wait only when it has none.
    ssize_t sent = SendNow(fd, data, length);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!WaitFor(fd, POLLOUT, ms)) return false;
        // Tried once more only: if the room is gone again, the -1 fails the length test below.
        sent = SendNow(fd, data, length);
    }
    return sent == static_cast<ssize_t>(length);
}

int WaitReadable(int fd, int ms) {
    return WaitFor(fd, POLLIN, ms) ? 1 : 0;
}

long Receive(int fd, void* data, size_t size) {
    ssize_t got;
    do {
        // An empty datagram gives 0, which is not an error; an empty queue gives -1.
        got = recv(fd, data, size, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    return got < 0 ? -1 : static_cast<long>(got);
}

bool SetReceiveWait(int fd, int ms) {
    timeval wait{};
    // 2500 ms becomes 2 s and 500000 us. With 0 ms the socket option means no timeout, so
    // ReceiveWithin would block until something arrives.
    wait.tv_sec = ms / 1000;
    wait.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) == 0;
}

long ReceiveWithin(int fd, void* data, size_t size) {
    const ssize_t got = recv(fd, data, size, 0);
    if (got >= 0) return static_cast<long>(got);
    // EINTR is not retried here, since a new recv would start the full wait again.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kNothing : -1;
}

int Drain(int fd) {
    unsigned char scrap[64];
    int count = 0;
    // Bounded, so a peer that floods the socket cannot hold a call here.
    for (int i = 0; i < 4096; ++i) {
        // One recv consumes a whole datagram, however long: the kernel discards what exceeds
        // scrap.
        const ssize_t got = recv(fd, scrap, sizeof scrap, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (got < 0 && errno == EINTR) continue;
        ++count; // a datagram, or a pending error (an ICMP refusal) now cleared
    }
    return count;
}

uint32_t TickMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The cast keeps the low 32 bits, so the tick wraps about every 49.7 days; compare ticks by
    // unsigned difference, not by size.
    return static_cast<uint32_t>(now.tv_sec * 1000ULL + now.tv_nsec / 1000000);
}

void LocalStamp(char* out, size_t size) {
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // The stamp takes 20 characters and a NUL; with size below 21 strftime returns 0 and leaves
    // out undefined, hence the empty text.
    if (strftime(out, size, "%d/%m/%Y %H:%M:%S ", &local) == 0 && size > 0) out[0] = '\0';
}

} // namespace clsocket
