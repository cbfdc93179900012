/*
 * Exercises sockets, address parsing, select, ICMP echo messages and timers, mostly over the
 * loopback interface with real waits. The helper structs bind to port 0 and read back the port the
 * system chose, so tests do not compete for fixed numbers. The ICMP tests build byte vectors in
 * memory and hand them to the classifier, while the ping test sends through the system. The timer
 * tests do not sleep: they shift a process-wide tick bias, which their fixture must put back to 0
 * so that later tests see the plain tick.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "logcapture.h"
#include "vireo/platform/pltime.h"
#include "vireo/core/select.h"
#include "vireo/core/socket.h"

namespace {

using Clock = std::chrono::steady_clock;

// Truncates to whole milliseconds, so a wait of 99.9 ms reads as 99. The lower bounds in the tests
// sit a few milliseconds under the requested wait and absorb this.
long MsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// A listener on an ephemeral loopback port.
struct Listener {
    CSocket socket{"TCP"};
    int port = 0;
    // The port is known only after Bind, so GetSockName has to follow it. ASSERT macros cannot be
    // used in a constructor, so a failed step is reported but the test runs on.
    Listener() {
        // Addresses are numbers with the first octet in the high byte: 0x7F000001 is 127.0.0.1.
        EXPECT_EQ(socket.Bind(SocketAddress{0x7F000001, 0}), 0);
        EXPECT_EQ(socket.Listen(5), 0);
        SocketAddress a;
        socket.GetSockName(&a);
        port = a.port;
    }
};

// Two datagram sockets on the loopback and the addresses they were given.
struct DatagramPair {
    CSocket a{"UDP"}, b{"UDP"};
    SocketAddress aa, ba;
    // Each address is read back after its own Bind. Tests use them both as destinations and to
    // check which socket a datagram came from.
    DatagramPair() {
        EXPECT_EQ(a.Bind(SocketAddress{0x7F000001, 0}), 0);
        EXPECT_EQ(b.Bind(SocketAddress{0x7F000001, 0}), 0);
        a.GetSockName(&aa);
        b.GetSockName(&ba);
    }
};

// A connected pair: client and the server's side of it.
struct Pair {
    Listener listener;
    CSocket client{"TCP"};
    std::unique_ptr<CSocket> server;
    // Connecting before accepting works on one thread because the system completes the handshake
    // into the listen queue, from which Accept then takes it.
    Pair() {
        EXPECT_EQ(client.Connect("127.0.0.1", listener.port), 0);
        SocketAddress peer;
        // Accept hands over a new socket that the caller owns. Tests close the server's side by
        // resetting this pointer.
        server.reset(listener.socket.Accept(&peer, 2000));
        EXPECT_NE(server, nullptr);
        EXPECT_EQ(peer.ip, 0x7F000001u);
    }
};

TEST(Select, MinusOneDoesNotWaitAndATimeOutIsOne) {
    CSocket s("UDP");
    ASSERT_EQ(s.Bind(SocketAddress{0x7F000001, 0}), 0);
    auto start = Clock::now();
    // Nothing is queued, yet the result is 0, the same as for a ready socket. After -1 a caller
    // cannot take 0 as proof that data is there; a wait that really ran out gives 1.
    EXPECT_EQ(SelectRead(s.GetHandle(), -1), 0);
    EXPECT_LT(MsSince(start), 50);
    start = Clock::now();
    EXPECT_EQ(SelectRead(s.GetHandle(), 150), 1);
    EXPECT_GE(MsSince(start), 145);
    // An idle datagram socket has room to send, so it is writable at once. The general Select with
    // just its second slot filled gives the same answer.
    EXPECT_EQ(SelectWrite(s.GetHandle(), 100), 0);
    EXPECT_EQ(Select(0, s.GetHandle(), 0, 100), 0);
    EXPECT_EQ(SelectRead(987654, 10), -1); // not a descriptor
}

TEST(Address, DottedBroadcastNamesAndText) {
    SocketAddress a;
    // The broadcast address has the same bits that inet_addr returns for failure. Success is
    // therefore told by the return value, and the address comes back through the pointer.
    EXPECT_EQ(MakeAddress("255.255.255.255", 514, &a), 0);
    EXPECT_EQ(a.ip, 0xFFFFFFFFu);
    EXPECT_EQ(a.port, 514);
    EXPECT_EQ(MakeAddress("10.1.2.3", 16, &a), 0);
    EXPECT_EQ(a.ip, 0x0A010203u);
    EXPECT_EQ(MakeAddress("localhost", 1, &a), 0);
    EXPECT_EQ(a.ip, 0x7F000001u);
    EXPECT_EQ(MakeAddress("no-such-host.invalid", 1, &a), 1);
    char text[32];
    int port = 0;
    // The octets are C0=192, A8=168, 0A=10 and 01=1.
    AddressToText(SocketAddress{0xC0A80A01, 2323}, text, sizeof text, &port);
    EXPECT_STREQ(text, "192.168.10.1");
    EXPECT_EQ(port, 2323);
}

TEST(Socket, LocalHostIsKnownAfterTheFirstSocket) {
    // Creating a socket first makes the test independent of whether another test ran before it.
    CSocket s("UDP");
    EXPECT_STRNE(GetLocalHost(), "");
}

// The bytes trickle in from a second thread, so the four-byte read has to keep collecting until it
// is complete. Low byte first, 44 33 22 11 becomes 0x11223344 and CD AB becomes 0xABCD.
TEST(Socket, ShortReadsAreCompletedAndIntegersAreLittleEndian) {
    Pair p;
    std::thread peer([&] {
        const uint8_t bytes[] = {0x44, 0x33, 0x22, 0x11, 0xCD, 0xAB, 0x7E};
        for (uint8_t b : bytes) { // one byte per segment
            EXPECT_EQ(p.server->SendExact(&b, 1), 0);
            vireo::platform::SleepMs(15);
        }
    });
    uint32_t v32 = 0;
    uint16_t v16 = 0;
    uint8_t v8 = 0;
    EXPECT_EQ(p.client.RecvUInt32(&v32), 0);
    EXPECT_EQ(p.client.RecvUInt16(&v16), 0);
    EXPECT_EQ(p.client.RecvByte(&v8), 0);
    // The thread uses the pair by reference and must end before the pair goes. Destroying a
    // joinable thread would also terminate the program, which is why the checks above do not
    // return early.
    peer.join();
    EXPECT_EQ(v32, 0x11223344u);
    EXPECT_EQ(v16, 0xABCDu);
    EXPECT_EQ(v8, 0x7E);

    // The sending direction must use the same order: 0x01020304 leaves as 04 03 02 01.
    EXPECT_EQ(p.server->SendUInt32(0x01020304), 0);
    uint8_t raw[4];
    EXPECT_EQ(p.client.RecvExact(raw, 4), 0);
    EXPECT_EQ(raw[0], 4);
    EXPECT_EQ(raw[3], 1);
}

TEST(Socket, NothingArrivingIsZeroAndAClosedPeerIsMinusOne) {
    Pair p;
    char buffer[16];
    auto start = Clock::now();
    EXPECT_EQ(p.client.Recv(buffer, sizeof buffer, 100), 0);
    EXPECT_GE(MsSince(start), 95);
    // A plain recv reports an orderly close as 0. Here 0 already means that nothing came in time,
    // so the close has to surface as -1.
    p.server.reset();
    EXPECT_EQ(p.client.Recv(buffer, sizeof buffer, 1000), -1);
    EXPECT_EQ(p.client.RecvExact(buffer, 4), 1);
}

TEST(Socket, ReceiveTimeOutFieldOverridesTheArgument) {
    CSocket s("UDP");
    ASSERT_EQ(s.Bind(SocketAddress{0x7F000001, 0}), 0);
    // The field asks for 300 ms and the argument for 20. A result after 20 ms would show that the
    // argument had won.
    s.SetReceiveTimeout(300);
    char buffer[4];
    auto start = Clock::now();
    EXPECT_EQ(s.Recv(buffer, sizeof buffer, 20), 0);
    EXPECT_GE(MsSince(start), 290);
}

TEST(Socket, AcceptTimesOutAndANonListeningSocketDoesNotSpin) {
    Listener l;
    auto start = Clock::now();
    EXPECT_EQ(l.socket.Accept(nullptr, 100), nullptr);
    EXPECT_GE(MsSince(start), 95);
    // This socket was never told to listen, so the system refuses an accept at once. Accept must
    // still use up its time-out, or a caller that retries in a loop would burn the processor.
    CSocket idle("TCP");
    start = Clock::now();
    EXPECT_EQ(idle.Accept(nullptr, 120), nullptr);
    EXPECT_GE(MsSince(start), 115);
}

TEST(Socket, APortJustReleasedCanBeBoundAgain) {
    // Declared outside the block because the pair, with its listener, must be gone before the port
    // is bound again.
    int port;
    {
        Pair p;
        port = p.listener.port;
        const char hello[] = "hi";
        EXPECT_EQ(p.server->Send(hello, 2, 1000), 2);
        char buffer[4];
        EXPECT_EQ(p.client.Recv(buffer, sizeof buffer, 1000), 2);
        p.server.reset(); // the server closes first: its side waits in TIME_WAIT
    }
    // While the old connection sits in TIME_WAIT, a bind without address reuse would be refused,
    // and a restarted server could not take its port back.
    CSocket again("TCP");
    EXPECT_EQ(again.Bind(SocketAddress{0x7F000001, static_cast<uint16_t>(port)}), 0);
    EXPECT_EQ(again.Listen(5), 0);
}

TEST(Socket, SendingToAClosedPeerFailsWithoutKillingTheProcess) {
    Pair p;
    p.server.reset();
    std::vector<char> block(64 * 1024, 'x');
    int result = 0;
    // The first sends can still succeed, since they merely queue data before the peer's reset
    // arrives. The loop therefore repeats large blocks until one fails, at most 50 times.
    for (int i = 0; i < 50 && result >= 0; ++i)
        result = p.client.Send(block.data(), static_cast<int>(block.size()), 500);
    EXPECT_EQ(result, -1); // and the test is still running: no SIGPIPE
    EXPECT_EQ(p.client.SendExact("x", 1), 1);
}

TEST(Socket, ConnectFailures) {
    Listener l;
    // The port is noted before the listener closes, so the connect goes to a port where nobody
    // listens any more. A refused connection gives -1, an unresolvable name 1.
    int port = l.port;
    l.socket.Close();
    CSocket c("TCP");
    EXPECT_EQ(c.Connect("127.0.0.1", port), -1);
    CSocket d("TCP");
    EXPECT_EQ(d.Connect("no-such-host.invalid", 80), 1);
}

TEST(Socket, DatagramsCarryTheirSender) {
    DatagramPair pair;
    CSocket &a = pair.a, &b = pair.b;
    const SocketAddress aa = pair.aa, ba = pair.ba;
    EXPECT_EQ(b.SendTo("ping", 4, aa, 100), 4);
    char buffer[16];
    SocketAddress from;
    EXPECT_EQ(a.RecvFrom(buffer, sizeof buffer, &from, 1000), 4);
    EXPECT_EQ(from, ba);
    EXPECT_EQ(b.SendTo("x", -1, aa, 100), -1); // a negative length is refused, never sent
    EXPECT_EQ(b.Send("x", -1, 100), -1);
    // The exact forms answer 0 or 1 rather than a byte count, so their refusal is 1 where Send
    // gives -1.
    EXPECT_EQ(b.SendExact("x", -1), 1);
    EXPECT_EQ(a.RecvExact(buffer, -1), 1);
    EXPECT_EQ(a.SetBroadcast(1), 0);
    EXPECT_EQ(a.SetNonBlocking(1), 0);
}

TEST(Socket, ReceiveDatagramTakesWhatCameWithinItsWait) {
    DatagramPair pair;
    CSocket &a = pair.a, &b = pair.b;
    const SocketAddress aa = pair.aa, ba = pair.ba;
    char buffer[16];
    SocketAddress from;
    // Nothing queued: no wait at all, then a whole wait, then a shorter one (the socket's
    // own wait is set again).
    auto start = Clock::now();
    // The clock started before this call and covers the next one too, so the bound below checks
    // the 60 ms wait.
    EXPECT_EQ(a.ReceiveDatagram(buffer, sizeof buffer, &from, 0), 0);
    EXPECT_EQ(a.ReceiveDatagram(buffer, sizeof buffer, &from, 60), 0);
    EXPECT_GE(MsSince(start), 50);
    start = Clock::now();
    EXPECT_EQ(a.ReceiveDatagram(buffer, sizeof buffer, &from, 20), 0);
    EXPECT_GE(MsSince(start), 15);
    // Queued datagrams, taken with and without a wait, each with its sender.
    ASSERT_EQ(b.SendTo("one", 3, aa, 100), 3);
    ASSERT_EQ(b.SendTo("four", 4, aa, 100), 4);
    EXPECT_EQ(a.ReceiveDatagram(buffer, sizeof buffer, &from, 1000), 3);
    EXPECT_EQ(from, ba);
    EXPECT_EQ(a.ReceiveDatagram(buffer, sizeof buffer, &from, 0), 4);
    // The datagram carries no terminating zero; the returned count is what limits the text.
    EXPECT_EQ(std::string(buffer, 4), "four");
    // A datagram sent while the wait runs ends it.
    std::thread late([&] {
        // The pause lets the receiver enter its wait first. The 5000 ms there is just an upper
        // limit.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        b.SendTo("late", 4, aa, 100);
    });
    EXPECT_EQ(a.ReceiveDatagram(buffer, sizeof buffer, &from, 5000), 4);
    late.join();
    // An empty datagram is none; a socket made non-blocking still waits its time-out.
    ASSERT_EQ(b.SendTo("", 0, aa, 100), 0);
    EXPECT_EQ(a.ReceiveDatagram(buffer, sizeof buffer, &from, 1000), 0);
    // A receive time-out set on the socket itself has no effect in non-blocking mode, so the wait
    // has to come about in another way.
    ASSERT_EQ(a.SetNonBlocking(1), 0);
    start = Clock::now();
    EXPECT_EQ(a.ReceiveDatagram(buffer, sizeof buffer, &from, 60), 0);
    EXPECT_GE(MsSince(start), 50);
    CSocket closed(-1);
    EXPECT_EQ(closed.ReceiveDatagram(buffer, sizeof buffer, &from, 10), -1);
}

TEST(Socket, AFailedSocketFailsEveryOperation) {
    CSocket s(-1);
    EXPECT_FALSE(s.IsValid());
    char buffer[4];
    EXPECT_EQ(s.Recv(buffer, 4, 10), -1);
    EXPECT_EQ(s.Send("x", 1, 10), -1);
    EXPECT_EQ(s.Bind(0), -1);
    EXPECT_EQ(s.Accept(nullptr, 10), nullptr);
}

// ---- ICMP echo messages ----

std::vector<uint8_t> Reply(uint16_t id, uint16_t seq, uint32_t tick) {
    // An echo reply repeats the request with type 0 in place of 8. The checksum field must be zero
    // while the new sum is taken, or the old sum would be counted in. It is stored high byte
    // first.
    std::vector<uint8_t> m = icmp::EchoRequest(id, seq, tick);
    m[0] = 0;
    m[2] = m[3] = 0;
    uint16_t sum = icmp::Checksum(m.data(), m.size());
    m[2] = static_cast<uint8_t>(sum >> 8);
    m[3] = static_cast<uint8_t>(sum);
    return m;
}

TEST(Icmp, RequestLayoutAndChecksum) {
    // The 12 bytes are the 8-byte ICMP header and a 4-byte tick, with numbers high byte first.
    std::vector<uint8_t> m = icmp::EchoRequest(90, 1, 0x01020304);
    ASSERT_EQ(m.size(), 12u);
    EXPECT_EQ(m[0], 8);
    EXPECT_EQ(m[1], 0);
    EXPECT_EQ(m[4], 0);
    EXPECT_EQ(m[5], 90);
    EXPECT_EQ(m[7], 1);
    EXPECT_EQ(m[8], 1);
    EXPECT_EQ(m[11], 4);
    // The sum over a message with its checksum in place folds to all ones.
    uint32_t sum = 0;
    // The even size keeps m[i + 1] in range. Without the checksum the words 0800, 005A, 0001, 0102
    // and 0304 add up to 0C61; its complement F39E brings the sum to FFFF.
    for (size_t i = 0; i < m.size(); i += 2)
        sum += static_cast<uint32_t>(m[i] << 8 | m[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    EXPECT_EQ(sum, 0xFFFFu);
}

TEST(Icmp, OnlyTheOwnReplyIsAccepted) {
    const uint32_t target = 0x7F000001;
    uint32_t tick = 0;
    std::vector<uint8_t> good = Reply(700, 1, 1234);
    EXPECT_EQ(icmp::Classify(good.data(), good.size(), 700, 1, target, &tick), icmp::Reply::kEcho);
    EXPECT_EQ(tick, 1234u);

    // Each of these differs from the good reply in one respect, so a single missing check in the
    // classifier shows up.
    std::vector<uint8_t> otherId = Reply(701, 1, 1234), otherSeq = Reply(700, 2, 1234);
    std::vector<uint8_t> badSum = good;
    badSum[11] ^= 1;
    std::vector<uint8_t> longer = Reply(700, 1, 1234);
    // A trailing zero byte leaves the Internet checksum valid, so this message has to be turned
    // down for its length.
    longer.push_back(0);
    // On the loopback a raw socket also sees the outgoing request, which must not pass for its
    // answer.
    std::vector<uint8_t> request = icmp::EchoRequest(700, 1, 1234);
    for (auto* m : {&otherId, &otherSeq, &badSum, &longer, &request})
        EXPECT_EQ(icmp::Classify(m->data(), m->size(), 700, 1, target, &tick), icmp::Reply::kSkip);
    // Five bytes end in the middle of the identifier; the length has to be checked before the
    // fields are read.
    EXPECT_EQ(icmp::Classify(good.data(), 5, 700, 1, target, &tick), icmp::Reply::kSkip);
}

TEST(Icmp, TimeExceededForTheOwnRequestEndsThePing) {
    const uint32_t target = 0x0A000001;
    // A time-exceeded message has an 8-byte header, then quotes the IPv4 header of the lost packet
    // (20 bytes) and its first 8 bytes. The destination lies at offset 16 of the quoted header,
    // high octet first, so 0x0A000001 is written as 0A 00 00 01.
    auto build = [](uint32_t dst, uint16_t id) {
        std::vector<uint8_t> m(8 + 20 + 8, 0);
        m[0] = 11;
        m[8] = 0x45;  // IPv4, 20-byte header
        m[8 + 9] = 1; // ICMP
        for (int i = 0; i < 4; ++i)
            m[8 + 16 + i] = static_cast<uint8_t>(dst >> (24 - 8 * i));
        std::vector<uint8_t> inner = icmp::EchoRequest(id, 1, 5);
        // The eight quoted bytes reach up to the sequence number; the tick is cut off. Such a
        // message can be matched by identifier, sequence and destination but yields no round-trip
        // time.
        std::copy(inner.begin(), inner.begin() + 8, m.begin() + 28);
        uint16_t sum = icmp::Checksum(m.data(), m.size());
        m[2] = static_cast<uint8_t>(sum >> 8);
        m[3] = static_cast<uint8_t>(sum);
        return m;
    };
    uint32_t tick;
    auto own = build(target, 700), elsewhere = build(0x0A000002, 700), other = build(target, 9);
    EXPECT_EQ(icmp::Classify(own.data(), own.size(), 700, 1, target, &tick),
              icmp::Reply::kTimeExceeded);
    EXPECT_EQ(icmp::Classify(elsewhere.data(), elsewhere.size(), 700, 1, target, &tick),
              icmp::Reply::kSkip);
    EXPECT_EQ(icmp::Classify(other.data(), other.size(), 700, 1, target, &tick),
              icmp::Reply::kSkip);
}

TEST(Ping, LoopbackAnswersOrFailsCleanly) {
    LogCapture cap(kLevelWarning);
    int rtt = Ping("127.0.0.1");
    // Opening an ICMP socket may need privileges the test run lacks. Failure is accepted as long
    // as a warning gives that reason.
    if (rtt < 0) {
        auto lines = cap.Messages();
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find("no ICMP socket"), std::string::npos);
    } else {
        EXPECT_LT(rtt, 1000);
    }
    EXPECT_EQ(Ping("no-such-host.invalid"), -1);
}

// ---- CTimer ----

class TimerWrap : public ::testing::Test {
protected:
    // Places the tick 'before' ms short of its wrap, then moves it as if time passed.
    void PlaceBeforeWrap(uint32_t before) {
        // Taking off the current bias gives the raw tick, and the new bias makes the sum land at
        // 2^32 - before. With raw 1000 and before 296 the bias is 2^32 - 1296 and the tick reads
        // 4294967000.
        const uint32_t raw = vireo::platform::TickCount() - bias_;
        bias_ = 0u - before - raw;
        vireo::platform::SetTickBias(bias_);
    }
    void Pass(uint32_t ms) {
        bias_ += ms;
        vireo::platform::SetTickBias(bias_);
    }
    // The bias outlives the fixture object, while bias_ starts at 0 in the next one. Without this
    // reset the two would disagree.
    void TearDown() override { vireo::platform::SetTickBias(0); }
    uint32_t bias_ = 0;
};

TEST_F(TimerWrap, ExpiresAcrossTheWrap) {
    PlaceBeforeWrap(296);
    CTimer t(1000);
    EXPECT_GT(t.GetStart(), 0xFFFFFE00u);
    Pass(496); // 200 ms after the wrap
    EXPECT_LT(t.GetStart(), 0xFFFFFFFFu);
    // Unsigned subtraction carries the difference over the wrap: 200 - (2^32 - 296) is 496. The
    // upper bound leaves about 100 ms for a slow machine.
    EXPECT_GE(t.Elapsed(), 496u);
    EXPECT_LT(t.Elapsed(), 600u);
    EXPECT_EQ(t.Expired(), 0);
    EXPECT_GT(t.Remaining(), 400u);
    Pass(504); // 704 ms after the wrap
    EXPECT_EQ(t.Expired(), 1);
    // Real time may push the elapsed time past 1000, and an unclamped 1000 - elapsed would wrap to
    // a huge value.
    EXPECT_EQ(t.Remaining(), 0u);
}

TEST_F(TimerWrap, AdvanceKeepsThePhase) {
    CTimer t(1000);
    const uint32_t start = t.GetStart();
    Pass(2500);
    // One call moves the start by one time-out, not up to now. After 2500 ms the first call leaves
    // 1500 ms elapsed, still expired, and the second leaves 500. A late caller thus gets one
    // expiry per missed period.
    t.Advance();
    EXPECT_EQ(t.GetStart(), start + 1000);
    EXPECT_EQ(t.Expired(), 1);
    t.Advance();
    EXPECT_EQ(t.GetStart(), start + 2000);
    EXPECT_EQ(t.Expired(), 0);
    t.Advance(); // not expired: stays
    EXPECT_EQ(t.GetStart(), start + 2000);
}

TEST_F(TimerWrap, StartOnTickAndSetTimeout) {
    CTimer t;
    const uint32_t before = CTimer::Now();
    const uint32_t s = t.StartOnTick();
    // A start equal to the tick read just before could lie anywhere inside that tick.
    EXPECT_NE(s, before);
    EXPECT_EQ(t.GetStart(), s);
    t.SetTimeout(50);
    EXPECT_EQ(t.GetStart(), s); // the start stays
    EXPECT_EQ(t.GetTimeout(), 50u);
}

} // namespace
