/*
 * Opens, binds, connects and moves data on sockets through the platform layer, and pings a host
 * over ICMP. Accept, Send and RecvFrom wait through the Select helpers, where 0 means ready, 1
 * nothing in time and a negative value an error. The exact-length and integer transfers are built
 * on Send and Recv, so they follow the same per-socket time-outs. Ping sends what
 * icmp::EchoRequest builds, then gives what arrives to icmp::Classify until something matches or
 * its CTimer runs out.
 */
#include "vireo/core/socket.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "vireo/core/debug.h"
#include "vireo/core/select.h"
#include "vireo/platform/plprocess.h"
#include "vireo/platform/pltime.h"

namespace pl = vireo::platform;

namespace {

std::atomic<int> instances{0};
char localHost[129] = "";
std::once_flag localHostOnce;

// Platform sockets need no start-up on this system; the local host text is filled once.
void FirstSocket(const CBase& who) {
    // The text ends as the dotted address when the host name resolves and as the plain name when
    // it does not. It stays empty when no name can be read.
    std::call_once(localHostOnce, [&who] {
        char name[129] = "";
        if (pl::GetHostName(name, sizeof name) == 0) {
            SocketAddress a;
            if (MakeAddress(name, 0, &a) == 0) AddressToText(a, name, sizeof name, nullptr);
            snprintf(localHost, sizeof localHost, "%s", name);
        }
        who.Debug(0, "LocalHost : %s", localHost);
    });
}

// The per-socket override when set, else the caller's time-out.
int Effective(int field, int argument) {
    // -1 marks an unset override: a field of 500 beats an argument of 2000, a field of -1 lets the
    // 2000 through.
    return field != -1 ? field : argument;
}

} // namespace

// A failed open is only reported. The object then lives on with a negative handle_, which Accept,
// Send, SendTo and the receive calls refuse.
CSocket::CSocket(const char* typeStr) {
    SetClass("CSocket");
    VASSERT(strcmp(typeStr, "UDP") == 0 || strcmp(typeStr, "TCP") == 0);
    ++instances;
    FirstSocket(*this);
    const bool tcp = strcmp(typeStr, "TCP") == 0;
    handle_ = pl::SocketOpen(tcp ? pl::SocketKind::kStream : pl::SocketKind::kDatagram);
    if (handle_ < 0) SysError(typeStr);
    Debug(1, "CSocket(%s) = %d", typeStr, handle_);
}

CSocket::CSocket(int descriptor) : handle_(descriptor) {
    SetClass("CSocket");
    Debug(1, "CSocket(%d)", descriptor);
}

CSocket::~CSocket() {
    Close();
}

void CSocket::Close() {
    pl::SocketClose(handle_);
    // The system may give the old number to another descriptor, so the object must forget it at
    // once.
    handle_ = -1;
}

int CSocket::Bind(int port, bool quiet) {
    // Address 0 stands for all local interfaces.
    return Bind(SocketAddress{0, static_cast<uint16_t>(port)}, quiet);
}

int CSocket::Bind(const SocketAddress& address, bool quiet) {
    Debug(1, "Bind to %d", address.port);
    if (pl::SocketBind(handle_, address) == 0) return 0;
    if (!quiet) SysError("bind");
    return -1;
}

int CSocket::Listen(int backlog) {
    Debug(1, "Listen %d", backlog);
    return pl::SocketListen(handle_, backlog);
}

// Returns a new CSocket that the caller must delete, or nullptr on a time-out or failure. *address
// is written only when a connection was accepted.
CSocket* CSocket::Accept(SocketAddress* address, int timeout) {
    if (handle_ < 0) return nullptr;
    if (!pl::SocketIsListening(handle_)) {
        // A socket that does not listen is always "ready": wait out the time-out instead, so
        // a caller's accept loop never spins.
        pl::SleepMs(static_cast<uint32_t>(timeout < 0 ? 1000 : timeout));
        return nullptr;
    }
    if (SelectRead(handle_, timeout) != 0) return nullptr;
    Debug(1, "Connessione in corso");
    SocketAddress peer;
    int fd = pl::SocketAccept(handle_, &peer);
    if (fd < 0) return nullptr;
    Debug(1, "Connesso con %s:%d", AddressToText(peer).c_str(), peer.port);
    if (address != nullptr) *address = peer;
    return new CSocket(fd);
}

// Returns 1 when the host yields no address and -1 when the connection fails, so a caller can tell
// the two apart.
int CSocket::Connect(const char* host, int port) {
    Debug(3, "Connessione a %s:%d", host, port);
    SocketAddress a;
    if (MakeAddress(host, port, &a) != 0) return 1;
    return Connect(a);
}

int CSocket::Connect(const SocketAddress& address) {
    // There is no time-out argument here: a send override of 0 or more sets the limit, otherwise
    // kConnectTimeout does.
    int timeout = sendTimeout_ >= 0 ? sendTimeout_ : kConnectTimeout;
    if (pl::SocketConnect(handle_, address, timeout) != 0) return -1;
    Debug(3, "Connessione riuscita");
    return 0;
}

int CSocket::Send(const void* buffer, int length, int timeout) {
    if (handle_ < 0 || length < 0) return -1;
    timeout = Effective(sendTimeout_, timeout);
    const char* p = static_cast<const char*>(buffer);
    int sent = 0;
    // A stream send may move part of the buffer; the rest follows within the same time-out,
    // so a caller never sees a partial send reported as success.
    const uint64_t start = pl::MonotonicMillis();
    do {
        int left = timeout;
        // With a time-out of 1000 and 300 ms used, the next wait gets 700; once the time is used
        // up it gets 0, a mere poll. A negative time-out is passed on unchanged.
        if (timeout >= 0) {
            uint64_t used = pl::MonotonicMillis() - start;
            left = used >= static_cast<uint64_t>(timeout) ? 0 : timeout - static_cast<int>(used);
        }
        if (SelectWrite(handle_, left) != 0) return -1;
        long n = pl::SocketSend(handle_, p + sent, static_cast<size_t>(length - sent));
        // The bytes already sent are not reported, so after -1 a stream cannot be picked up where
        // it stopped.
        if (n < 0) return -1;
        sent += static_cast<int>(n);
    } while (sent < length);
    return sent;
}

int CSocket::SendTo(const void* buffer, int length, const SocketAddress& address, int timeout) {
    if (handle_ < 0 || length < 0) return -1;
    // A datagram socket nearly always has room: the wait is only for when it has none.
    long n = pl::SocketSendToNow(handle_, buffer, static_cast<size_t>(length), address);
    if (n == pl::kSocketNothing) {
        if (SelectWrite(handle_, Effective(sendTimeout_, timeout)) != 0) return -1;
        n = pl::SocketSendTo(handle_, buffer, static_cast<size_t>(length), address);
    }
    // A datagram counts as sent only when whole, so a short count is a failure.
    return n == length ? length : -1;
}

int CSocket::RecvFrom(void* buffer, int size, SocketAddress* address, int timeout) {
    if (handle_ < 0) return -1;
    int ready = SelectRead(handle_, Effective(receiveTimeout_, timeout));
    if (ready < 0) return -1;
    if (ready == 1) return 0;
    if (size < 0) return -1;
    SocketAddress from;
    long n = pl::SocketRecvFrom(handle_, buffer, static_cast<size_t>(size), &from);
    // A result of 0 is kept for the time-out above, so a closed connection has to become -1.
    if (n == 0) n = -1; // the peer closed the connection
    if (n < 1) {
        Debug(1, "recvfrom result %ld errno %d", n, pl::LastError());
        return -1;
    }
    Debug(1, "recvfrom: %s:%d result %ld", AddressToText(from).c_str(), from.port, n);
    if (address != nullptr) *address = from;
    return static_cast<int>(n);
}

int CSocket::Recv(void* buffer, int size, int timeout) {
    return RecvFrom(buffer, size, nullptr, timeout);
}

// Waits inside the receive call where it can, which saves a separate select. A time-out of 0 or
// less takes only what is already there, and 0 is returned when there is nothing.
int CSocket::ReceiveDatagram(void* buffer, int size, SocketAddress* address, int timeout) {
    if (handle_ < 0 || size < 0) return -1;
    // A receive wait set on the socket does not act in non-blocking mode, so this case waits in
    // select, where receiveTimeout_ applies as well.
    if (timeout > 0 && nonBlocking_) return RecvFrom(buffer, size, address, timeout);
    long n;
    if (timeout <= 0) {
        n = pl::SocketRecvFromNow(handle_, buffer, static_cast<size_t>(size), address);
    } else {
        // The wait is a setting of the socket, changed only when the time-out differs from the
        // last one: two calls with 50 set it once. It is remembered only after success, so a
        // failed change is tried again.
        if (timeout != receiveWait_) {
            if (pl::SocketSetReceiveWait(handle_, timeout) != 0) return -1;
            receiveWait_ = timeout;
        }
        n = pl::SocketRecvFromWaiting(handle_, buffer, static_cast<size_t>(size), address);
    }
    if (n == pl::kSocketNothing) return 0;
    if (n < 0) Debug(1, "recvfrom result %ld errno %d", n, pl::LastError());
    return n < 0 ? -1 : static_cast<int>(n);
}

int CSocket::SetNonBlocking(int on) {
    nonBlocking_ = on != 0;
    if (pl::SocketSetNonBlocking(handle_, on != 0) == 0) return 0;
    LogWarning("Errore iocrlsocket() polling");
    return 1;
}

int CSocket::SetBroadcast(int on) {
    return pl::SocketSetBroadcast(handle_, on != 0);
}

int CSocket::SetKeepAlive(int on) {
    return pl::SocketSetKeepAlive(handle_, on != 0);
}

int CSocket::SetOobInline(int on) {
    return pl::SocketSetOobInline(handle_, on != 0);
}

int CSocket::SetLinger(int seconds) {
    return pl::SocketSetLinger(handle_, seconds);
}

int CSocket::GetSockName(SocketAddress* address) {
    return pl::SocketGetName(handle_, address);
}

// Send gives back either -1 or the whole length asked for, so one pass is enough. A length of 0
// returns without touching the socket.
int CSocket::SendAll(const void* buffer, int length, int timeout) {
    if (length < 0) return -1;
    const char* p = static_cast<const char*>(buffer);
    for (int sent = 0; sent < length;) {
        int n = Send(p + sent, length - sent, timeout);
        if (n < 0) return n;
        sent += n;
    }
    return length;
}

// The -1 sets no limit of its own, but a sendTimeout_ on the socket still takes its place.
int CSocket::SendExact(const void* buffer, int length) {
    return length >= 0 && SendAll(buffer, length, -1) == length ? 0 : 1;
}

// bytes must not exceed 4, the size of data. The low byte goes first on any machine: 0x1234 in 2
// bytes is sent as 34 12.
int CSocket::SendLittleEndian(uint32_t value, int bytes) {
    uint8_t data[4];
    for (int i = 0; i < bytes; ++i)
        data[i] = static_cast<uint8_t>(value >> (8 * i));
    return SendExact(data, bytes);
}

int CSocket::SendUInt32(uint32_t value) {
    return SendLittleEndian(value, 4);
}
int CSocket::SendUInt16(uint16_t value) {
    return SendLittleEndian(value, 2);
}
int CSocket::SendByte(uint8_t value) {
    return SendLittleEndian(value, 1);
}

int CSocket::RecvExact(void* buffer, int length) {
    if (length < 0) return 1;
    // A stream may deliver the bytes in several pieces: keep receiving until all are in.
    char* p = static_cast<char*>(buffer);
    for (int got = 0; got < length;) {
        int n = Recv(p + got, length - got, -1);
        // A 0 can come only from a receiveTimeout_ that ran out, a -1 from an error or a closed
        // peer. Both end the read, and the bytes taken so far are gone from the stream.
        if (n <= 0) return 1;
        got += n;
    }
    return 0;
}

// Undoes SendLittleEndian: 34 12 gives 0x1234. *value is written only after all bytes are in.
int CSocket::RecvLittleEndian(uint32_t* value, int bytes) {
    uint8_t data[4] = {};
    if (RecvExact(data, bytes) != 0) return 1;
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<uint32_t>(data[i]) << (8 * i);
    *value = v;
    return 0;
}

int CSocket::RecvUInt32(uint32_t* value) {
    return RecvLittleEndian(value, 4);
}

// The value is read into 32 bits first, because RecvLittleEndian writes a full uint32_t whatever
// the byte count.
int CSocket::RecvUInt16(uint16_t* value) {
    uint32_t v;
    if (RecvLittleEndian(&v, 2) != 0) return 1;
    *value = static_cast<uint16_t>(v);
    return 0;
}

int CSocket::RecvByte(uint8_t* value) {
    uint32_t v;
    if (RecvLittleEndian(&v, 1) != 0) return 1;
    *value = static_cast<uint8_t>(v);
    return 0;
}

// Returns 0 with both fields filled, or 1 with only the port written.
int MakeAddress(const char* host, int port, SocketAddress* address) {
    address->port = static_cast<uint16_t>(port);
    uint32_t ip = 0;
    // The dotted parser tells a malformed text from "255.255.255.255" itself, so only names
    // go to the resolver.
    if (pl::ParseIpv4(host, &ip) || pl::ResolveHostName(host, &ip) == 0) {
        address->ip = ip;
        return 0;
    }
    return 1;
}

void AddressToText(const SocketAddress& address, char* text, size_t size, int* port) {
    snprintf(text, size, "%s", pl::Ipv4ToText(address.ip).c_str());
    if (port != nullptr) *port = address.port;
}

std::string AddressToText(const SocketAddress& address) {
    return pl::Ipv4ToText(address.ip);
}

// Empty until a CSocket has been made from a type string; the constructor taking a descriptor does
// not fill it. The pointer stays valid, as the buffer is static.
const char* GetLocalHost() {
    return localHost;
}

// ---- ICMP echo ----

namespace icmp {

namespace {
// Network order has the high byte first: 12 34 gives 0x1234. Reading single bytes also avoids any
// need for alignment.
uint16_t Get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(Get16(p)) << 16 | Get16(p + 2);
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// The 8-byte echo header and 4 bytes of tick count.
constexpr size_t kEchoSize = 12;
} // namespace

// Adds big-endian 16-bit words and complements the folded sum. A request with identifier 1,
// sequence 1 and tick 0 adds up to 0x0800 + 1 + 1 = 0x0802 and gives 0xF7FD.
uint16_t Checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2)
        sum += Get16(data + i);
    // An odd last byte is the high half of a word padded with zero.
    if (size & 1) sum += static_cast<uint32_t>(data[size - 1]) << 8;
    // Folding can carry again, hence the loop: 0x1FFFF becomes 0x10000 and then 1.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    uint16_t result = static_cast<uint16_t>(~sum);
    return result == 0xFFFF ? 0 : result;
}

std::vector<uint8_t> EchoRequest(uint16_t identifier, uint16_t sequence, uint32_t tick) {
    std::vector<uint8_t> m(kEchoSize, 0);
    m[0] = 8;
    Put16(&m[4], identifier);
    Put16(&m[6], sequence);
    // The tick comes back in the reply, which lets Ping work out the round trip from the message
    // alone.
    Put16(&m[8], static_cast<uint16_t>(tick >> 16));
    Put16(&m[10], static_cast<uint16_t>(tick));
    // The sum covers the whole message with its own field still zero, so it has to be written
    // last.
    Put16(&m[2], Checksum(m.data(), m.size()));
    return m;
}

// Decides whether a message answers our request; one with a wrong checksum, identifier or sequence
// is skipped. *tick is written only for kEcho.
Reply Classify(const uint8_t* data, size_t size, uint16_t identifier, uint16_t sequence,
               uint32_t target, uint32_t* tick) {
    if (size < 8) return Reply::kSkip;
    std::vector<uint8_t> copy(data, data + size);
    const uint16_t stated = Get16(&copy[2]);
    // The sender summed the message with this field at zero, so the check does the same, on a copy
    // that leaves data as received.
    copy[2] = copy[3] = 0;
    const uint16_t computed = Checksum(copy.data(), copy.size());
    // A sender may write a zero sum as 0xFFFF; both stand for the same value.
    if (stated != computed && !(computed == 0 && stated == 0xFFFF)) return Reply::kSkip;
    const uint8_t type = data[0], code = data[1];
    if (type == 0 && code == 0 && size == kEchoSize && Get16(data + 4) == identifier &&
        Get16(data + 6) == sequence) {
        *tick = Get32(data + 8);
        return Reply::kEcho;
    }
    // Type 11 quotes the packet that expired: 8 bytes of ICMP header, at least 20 of IP header and
    // the first 8 of our request make 36.
    if (type == 11 && code == 0 && size >= 36) {
        const uint8_t* ip = data + 8;
        // The low four bits count 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24 and then needs
        // a message of 40. This is tested before inner is read.
        const size_t ipLength = static_cast<size_t>(ip[0] & 0x0F) * 4;
        if ((ip[0] >> 4) != 4 || ip[9] != 1 || ipLength < 20 || 8 + ipLength + 8 > size)
            return Reply::kSkip;
        const uint8_t* inner = ip + ipLength;
        // The quoted packet must be our own request to target, since notices about other traffic
        // may arrive too.
        if (Get32(ip + 16) == target && inner[0] == 8 && inner[1] == 0 &&
            Get16(inner + 4) == identifier && Get16(inner + 6) == sequence)
            return Reply::kTimeExceeded;
    }
    return Reply::kSkip;
}

} // namespace icmp

namespace {

constexpr int kPingWait = 10000;
// Each call sends one request, so the identifier tells calls apart and the sequence can stay
// fixed.
constexpr uint16_t kPingSequence = 1;

// Reported once per process: a terminal without the right to ping says so and stays quiet.
void ReportNoPing(const std::string& why) {
    static std::once_flag once;
    std::call_once(once, [&why] {
        if (gDebug != nullptr)
            gDebug->Print(kLevelWarning, "Ping: no ICMP socket can be opened (%s)", why.c_str());
    });
}

// Owns the ICMP descriptor for the length of one ping.
struct IcmpDescriptor {
    int fd = -1;
    bool withIpHeader = false;
    // Runs on every return from Ping, even when the open failed and fd is negative.
    ~IcmpDescriptor() { pl::SocketClose(fd); }
};

// The identifier of this call: the kernel's for an ICMP datagram socket, our own otherwise.
uint16_t IdentifierFor(const IcmpDescriptor& s) {
    static std::atomic<uint32_t> next{pl::TickCount()};
    if (!s.withIpHeader) {
        SocketAddress local;
        if (pl::SocketGetName(s.fd, &local) == 0) return local.port;
    }
    // The counter steps by one per use, so raw pings running at once in this process differ until
    // 16 bits come round.
    return static_cast<uint16_t>(next++);
}

// The ICMP message of a received datagram, after the IPv4 header of a raw socket.
bool IcmpPart(const IcmpDescriptor& s, const uint8_t* data, size_t size, const uint8_t** out,
              size_t* outSize) {
    size_t skip = 0;
    if (s.withIpHeader) {
        if (size < 20) return false;
        // The header length is in 32-bit words: 0x45 means that 20 bytes are skipped.
        skip = static_cast<size_t>(data[0] & 0x0F) * 4;
        if (skip < 20 || skip > size) return false;
    }
    *out = data + skip;
    *outSize = size - skip;
    return true;
}

} // namespace

// Returns the round trip in milliseconds, or -1 for a failure, a time-out or a hop limit that ran
// out.
int Ping(const char* host) {
    IcmpDescriptor s;
    std::string why;
    s.fd = pl::IcmpSocketOpen(&s.withIpHeader, &why);
    if (s.fd < 0) {
        ReportNoPing(why);
        return -1;
    }
    // A descriptor reported ready may still have nothing to give, and a blocking receive could
    // then hold the call past its time limit.
    if (pl::SocketSetNonBlocking(s.fd, true) != 0) return -1;
    SocketAddress target;
    if (host == nullptr || MakeAddress(host, 0, &target) != 0) return -1;

    // The datagram socket gets its identifier when it is bound; bind it first to know it.
    if (!s.withIpHeader && pl::SocketBind(s.fd, SocketAddress{}) != 0) return -1;
    const uint16_t id = IdentifierFor(s);
    std::vector<uint8_t> request = icmp::EchoRequest(id, kPingSequence, pl::TickCount());
    if (SelectWrite(s.fd, kPingWait) != 0) return -1;
    if (pl::SocketSendTo(s.fd, request.data(), request.size(), target) !=
        static_cast<long>(request.size()))
        return -1;

    CTimer timer(kPingWait);
    uint8_t buffer[1024];
    // Other ICMP messages may come in first. Those that do not match are passed over while the
    // same timer runs on.
    while (!timer.Expired()) {
        int ready = SelectRead(s.fd, static_cast<int>(timer.Remaining()));
        if (ready == 1) break;
        if (ready < 0) return -1;
        SocketAddress from;
        long n = pl::SocketRecvFrom(s.fd, buffer, sizeof buffer, &from);
        if (n < 0) return -1;
        const uint8_t* message;
        size_t size;
        if (!IcmpPart(s, buffer, static_cast<size_t>(n), &message, &size)) continue;
        uint32_t tick = 0;
        switch (icmp::Classify(message, size, id, kPingSequence, target.ip, &tick)) {
        case icmp::Reply::kEcho:
            if (from.ip != target.ip) break; // a reply must come from the host pinged
            // Unsigned subtraction stays right when the tick count wraps between sending and
            // receiving.
            return static_cast<int>(pl::TickCount() - tick);
        // This comes from a router on the way, so its sender is not compared with the target.
        case icmp::Reply::kTimeExceeded:
            return -1;
        case icmp::Reply::kSkip:
            break;
        }
    }
    return -1;
}

// ---- CTimer ----

CTimer::CTimer(uint32_t timeout) {
    SetClass("CTimer");
    Start();
    SetTimeout(timeout);
}

void CTimer::Dump() {
    CBase::Dump();
    DumpField("Start", static_cast<unsigned long>(start_));
    DumpField("Timeout", static_cast<unsigned long>(timeout_));
    DumpField("Elapsed", static_cast<unsigned long>(Elapsed()));
    DumpField("Expired", Expired());
    DumpField("Now", static_cast<unsigned long>(Now()));
}

uint32_t CTimer::Now() {
    return vireo::platform::TickCount();
}

uint32_t CTimer::Start() {
    start_ = Now();
    return start_;
}

void CTimer::SetTimeout(uint32_t ms) {
    Debug(3, "SetTimeout(%lu)", static_cast<unsigned long>(ms));
    timeout_ = ms;
}

// The difference is taken modulo 2^32, so a wrap of the tick count does no harm: from 0xFFFFFFF0
// to 0x10 is 32.
uint32_t CTimer::Elapsed() const {
    return Now() - start_;
}

// A time-out of 0 has expired as soon as it is set.
int CTimer::Expired() const {
    return Elapsed() >= timeout_ ? 1 : 0;
}

// The clock is read once: a second reading could pass timeout_ and make the subtraction wrap to a
// huge number.
uint32_t CTimer::Remaining() const {
    uint32_t elapsed = Elapsed();
    return elapsed >= timeout_ ? 0 : timeout_ - elapsed;
}

// Spins without sleeping until the tick count changes, so timing starts at the edge of a tick and
// not part way through one.
uint32_t CTimer::StartOnTick() {
    const uint32_t first = Now();
    uint32_t tick;
    while ((tick = Now()) == first) {
    }
    start_ = tick;
    return start_;
}

// Moves the start by one period and not to the present, so lateness does not add up: start 1000
// and time-out 100, called at 1130, give 1100 with 30 ms already counted. After several missed
// periods each call makes up one.
void CTimer::Advance() {
    if (Expired()) start_ += timeout_;
}
