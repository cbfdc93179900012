/*
 * Checks the RS485 code at several levels: one station record on a fake sender, a whole line on an
 * in-memory port, and the firmware, monitor and reader code above them. FakeLine keeps each packet
 * and can answer from inside SendPacket, so a request and its acknowledgement run on one thread.
 * In the line tests Put supplies the bytes a station would send and Written decodes what the line
 * wrote, while Dispatch hands over a packet without using the wire. Installed serial ports are
 * shared through CSerial, so whoever installs one must uninstall it after the line using it is
 * gone.
 */
#include "bus/rs485.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bus/card485.h"
#include "bus/rs485bus.h"
#include "core/cfgterm.h"
#include "core/termcontext.h"
#include "logcapture.h"
#include "monitor/moncmd.h"
#include "readers/readerfactory.h"
#include "serialfake.h"
#include "tempdir.h"
#include "vireo/app/app.h"
#include "vireo/net/monitor.h"
#include "vireo/net/serwin32.h"

namespace {

// Part of a log line is enough for a match, so callers can leave out whatever the log puts around
// the text.
bool Logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

// Waits for a condition another thread makes true; false after ten seconds (a loaded machine
// may keep the other thread waiting).
bool Eventually(const std::function<bool()>& done) {
    const uint32_t start = CSys::GetTickCount();
    while (!done()) {
        // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFF00 to
        // 0x00000100 it gives 0x200, that is 512 ms.
        if (CSys::GetTickCount() - start > 10000) return false;
        std::this_thread::yield();
    }
    return true;
}

CRS485Packet Packet(uint8_t destination, uint8_t source, uint8_t flags, const std::string& data) {
    CRS485Packet p;
    p.destination = destination;
    p.source = source;
    p.flags = flags;
    p.SetData(data);
    return p;
}

// The length goes to the string explicitly because frames contain zero bytes, such as destination
// 0. A text BuildFrame refuses has length 0 and would come back as an empty string.
std::string FrameOf(const CRS485Packet& p) {
    uint8_t frame[rs485::kMaxFrame];
    const size_t n = rs485::BuildFrame(p, frame);
    return std::string(reinterpret_cast<char*>(frame), n);
}

// ---------------------------------------------------------------------------------------------
// A station record on a line that hands every packet to the test.

class FakeLine : public CRS485Sender {
public:
    // Each attempt is stored as a copy before the answer runs, so the tests can compare the flags
    // of the first sending with those of its repeats. The answer runs before this call returns, so
    // the acknowledgement reaches the device while it is still sending. A request must therefore
    // count as waiting before it is sent.
    void SendPacket(CRS485Packet& packet) override {
        sent.push_back(packet);
        if (answer) answer(packet);
    }
    uint8_t GetStationId() const override { return 0; }

    std::vector<CRS485Packet> sent;
    std::function<void(const CRS485Packet&)> answer;
};

// Swaps the two addresses and keeps the request's flags, because the sequence bit ties an
// acknowledgement to its request. Flipping kSequence turns flags 3 into 2, which makes an answer
// to some other request.
CRS485Packet AckOf(const CRS485Packet& request, char kind, uint8_t flip = 0) {
    return Packet(request.source, request.destination, request.flags ^ flip, std::string(1, kind));
}

class Rs485Device : public ::testing::Test {
protected:
    // Three is the total number of sendings, the first one included, not the number of repeats
    // after it.
    Rs485Device() : device_(line_, 0x81, 1) { device_.SetRetries(3); }
    std::vector<std::string> Texts() const {
        std::vector<std::string> out;
        for (const CRS485Packet& p : line_.sent)
            out.emplace_back(p.Data());
        return out;
    }

    LogCapture log_;
    // Must be declared before device_, which is constructed on this line.
    FakeLine line_;
    CRS485Device device_;
};

TEST_F(Rs485Device, AcknowledgementsDecideTheResult) {
    struct Case {
        char kind;
        uint8_t flip; // sequence bit of the acknowledgement wrong
        int result;
        CRS485Device::Ack outcome;
    };
    // 'Y' means accepted and gives 0; 'W' means refused for now and gives 1, yet both complete the
    // request. With the wrong sequence bit even a 'Y' is ignored, so the request runs out of
    // attempts and returns -1.
    const Case cases[] = {
        {'Y', 0, 0, CRS485Device::Ack::kCompleted},
        {'W', 0, 1, CRS485Device::Ack::kCompleted},
        {'Y', rs485::kSequence, -1, CRS485Device::Ack::kBadSequence},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + std::to_string(c.flip));
        std::vector<CRS485Device::Ack> outcomes;
        line_.answer = [&](const CRS485Packet& p) {
            outcomes.push_back(device_.TakeAck(AckOf(p, c.kind, c.flip)));
        };
        EXPECT_EQ(device_.Transact("Q"), c.result);
        ASSERT_FALSE(outcomes.empty());
        EXPECT_EQ(outcomes[0], c.outcome);
    }
    // No request waits now.
    EXPECT_EQ(device_.TakeAck(AckOf(line_.sent.back(), 'Y')), CRS485Device::Ack::kNotWaiting);
}

TEST_F(Rs485Device, SilentStationGetsEveryAttemptWithTheRetryBit) {
    // No answer is set, so every attempt times out. The figures count by request, not by frame:
    // three frames make one sent, two retries and one timeout. The sequence bit stays the same
    // through the repeats, which lets the station recognise them.
    EXPECT_EQ(device_.Transact("Q"), -1);
    ASSERT_EQ(line_.sent.size(), 3u);
    const uint8_t sequence = line_.sent[0].flags;
    EXPECT_EQ(sequence, rs485::kSequence);
    EXPECT_EQ(line_.sent[1].flags, sequence | rs485::kRetry);
    EXPECT_EQ(line_.sent[2].flags, sequence | rs485::kRetry);
    const CRS485Device::Figures f = device_.GetFigures();
    EXPECT_EQ(f.sent, 1u);
    EXPECT_EQ(f.txRetries, 2u);
    EXPECT_EQ(f.txTimeouts, 1u);
    EXPECT_EQ(f.waiting, 0);
    // The next request toggles the sequence bit.
    line_.sent.clear();
    device_.Transact("Q");
    EXPECT_EQ(line_.sent[0].flags, 0);
}

TEST_F(Rs485Device, LateAcknowledgementNeverCompletesTheNextRequest) {
    EXPECT_EQ(device_.Transact("K79000000"), -1);
    const CRS485Packet first = line_.sent.back();
    // It arrives once the request gave up: nobody waits for it.
    EXPECT_EQ(device_.TakeAck(AckOf(first, 'Y')), CRS485Device::Ack::kNotWaiting);
    // And again while the next request waits: its sequence bit gives it away.
    std::vector<CRS485Device::Ack> outcomes;
    // The stale answer carries sequence bit 1 from the first request, while this second request
    // uses 0. Without the alternating bit, the old 'Y' would pass for an answer to "Q".
    line_.answer = [&](const CRS485Packet&) {
        outcomes.push_back(device_.TakeAck(AckOf(first, 'Y')));
    };
    EXPECT_EQ(device_.Transact("Q"), -1);
    EXPECT_EQ(outcomes.front(), CRS485Device::Ack::kBadSequence);
    // A matching acknowledgement after a wrong one still ends the request.
    int calls = 0;
    // The first sending gets an answer with the wrong sequence bit and the second the right one.
    // The wrong answer neither ends the request nor uses up the remaining attempts, so two calls
    // are enough for result 0.
    line_.answer = [&](const CRS485Packet& p) {
        device_.TakeAck(AckOf(p, 'Y', ++calls == 1 ? rs485::kSequence : 0));
    };
    EXPECT_EQ(device_.Transact("Q"), 0);
    EXPECT_EQ(calls, 2);
}

TEST_F(Rs485Device, TextsNoFrameCanCarryAreRefusedUnsent) {
    // One text for each limit: an empty one, one a character over the 129 a frame can hold, and
    // one with the brackets that delimit a frame. The device refuses them before anything reaches
    // the line.
    for (const std::string& text : {std::string(), std::string(130, 'x'), std::string("K8(a)")})
        EXPECT_EQ(device_.Transact(text), -1);
    EXPECT_TRUE(line_.sent.empty());
}

TEST_F(Rs485Device, TimeIsSentInHexadecimal) {
    line_.answer = [&](const CRS485Packet& p) { device_.TakeAck(AckOf(p, 'Y')); };
    EXPECT_EQ(device_.SendTime(), 0);
    // "K79" followed by six hexadecimal digits makes nine characters. The station's answer becomes
    // the result of SendTime, so 'W' gives 1 below.
    const std::string text = Texts().at(0);
    EXPECT_EQ(text.size(), 9u);
    EXPECT_EQ(text.substr(0, 3), "K79");
    EXPECT_EQ(text.find_first_not_of("0123456789ABCDEF", 3), std::string::npos) << text;
    line_.answer = [&](const CRS485Packet& p) { device_.TakeAck(AckOf(p, 'W')); };
    EXPECT_EQ(device_.SendTime(), 1);
}

TEST_F(Rs485Device, DownloadSendsEachLineWithoutItsEnd) {
    TempDir dir;
    struct Case {
        std::string content;
        int result;
        std::vector<std::string> requests;
    };
    // K90 opens the download, K91 carries one line and K99 closes it. An empty line is still sent,
    // as a bare K91, and a last line needs no line end. In the third case "K91" plus 127
    // characters makes 130, one too many for a frame, so the download stops with 1 and K99 is
    // never sent. The bracket in the fourth case stops it in the same way.
    const Case cases[] = {
        {"abc\r\ndef\nghi", 0, {"K90", "K91abc", "K91def", "K91ghi", "K99"}},
        {"\n", 0, {"K90", "K91", "K99"}},
        {":10\n" + std::string(127, 'A') + "\n", 1, {"K90", "K91:10"}},
        {"a)b\n", 1, {"K90"}},
    };
    device_.SetSettleMs(0);
    line_.answer = [&](const CRS485Packet& p) { device_.TakeAck(AckOf(p, 'Y')); };
    const std::string file = dir / std::string("fw.hex");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        // Binary mode keeps "\r\n" as written on every platform. The temporary stream closes at
        // the end of the statement, so the content is on disk before Download opens the file.
        std::ofstream(file, std::ios::binary) << c.content;
        line_.sent.clear();
        EXPECT_EQ(device_.Download(file.c_str()), c.result);
        EXPECT_EQ(Texts(), c.requests);
    }
    line_.sent.clear();
    // A missing file is reported with 1, but the station has already had its K90 by then.
    EXPECT_EQ(device_.Download((dir / std::string("missing.hex")).c_str()), 1);
    EXPECT_EQ(Texts(), std::vector<std::string>{"K90"});
}

TEST_F(Rs485Device, BusyStationGetsTheSameLineAgain) {
    TempDir dir;
    const std::string file = dir / std::string("fw.hex");
    std::ofstream(file) << "L1\n";
    device_.SetSettleMs(0);
    int busy = 1;
    line_.answer = [&](const CRS485Packet& p) {
        // The counter is touched only for the K91 line, because && stops at any other text. The
        // first K91L1 finds 1 and is refused; the second finds 0 and is accepted.
        const bool refuse = p.Data() == "K91L1" && busy-- > 0;
        device_.TakeAck(AckOf(p, refuse ? 'W' : 'Y'));
    };
    EXPECT_EQ(device_.Download(file.c_str()), 0);
    EXPECT_EQ(Texts(), (std::vector<std::string>{"K90", "K91L1", "K91L1", "K99"}));
    EXPECT_TRUE(Logged(log_.Messages(), "Download 81 busy"));
}

// ---------------------------------------------------------------------------------------------
// The line on an in-memory port.

class Rs485Line : public ::testing::Test {
protected:
    // The port stays owned by the fixture, and the line finds it by the number returned here. Each
    // test's line is a local variable, so it is gone before the destructor uninstalls the port.
    Rs485Line() { number_ = CSerial::Install(&port_); }
    ~Rs485Line() override { CSerial::UninstallAll(); }

    void Put(const std::string& bytes) {
        for (char c : bytes)
            port_.PutChar(static_cast<uint8_t>(c));
    }
    // The frames the line wrote so far.
    std::vector<CRS485Packet> Written() {
        // Reading takes the bytes out of the port, so a frame is returned by one call only. A test
        // that needs the frames twice must keep the result.
        std::vector<CRS485Packet> out;
        uint8_t byte;
        while (port_.GetChar(byte) == 0)
            if (rx_.Feed(byte) == rs485::CFrameReceiver::Step::kPacket) out.push_back(rx_.Packet());
        return out;
    }

    LogCapture log_;
    VSerial port_{"rs485", 8192, 8192};
    int number_ = 0;
    rs485::CFrameReceiver rx_;
};

TEST_F(Rs485Line, StationsHaveAPlaceOnlyAtTheirAddresses) {
    // The first argument is the terminal's own address, which is why station 0 is refused below.
    // Address 32 is refused for lying between the two valid ranges, and a second 0x81 because the
    // place is taken.
    CRS485Line line(0, number_, 38400, 0, "", 514);
    EXPECT_EQ(line.GetDefaultTimeout(), CRS485Line::kDefaultTimeout);
    EXPECT_EQ(line.FindDevice(32), nullptr);
    EXPECT_EQ(line.AddDevice(32), nullptr);
    EXPECT_EQ(line.AddDevice(0), nullptr);
    ASSERT_NE(line.AddDevice(0x81), nullptr);
    EXPECT_EQ(line.AddDevice(0x81), nullptr);
    EXPECT_EQ(line.Device(0x81), line.FindDevice(0x81));
    EXPECT_EQ(line.FindDevice(0x81)->GetTimeout(), CRS485Line::kDefaultTimeout);
    const auto lines = log_.Messages();
    EXPECT_TRUE(Logged(lines, "Unsupported device 32"));
    EXPECT_TRUE(Logged(lines, "AddDevice 00 duplicato con la linea"));
    EXPECT_TRUE(Logged(lines, "AddDevice: 81 id gia usato"));
    EXPECT_FALSE(line.HasLogServer());
}

TEST_F(Rs485Line, RepeatedDataIsAcknowledgedTwiceAndQueuedOnce) {
    CRS485Line line(0, number_, 38400, 0, "", 514);
    CRS485Device* station = line.AddDevice(0x81);
    station->SetQueueing(true);
    const CRS485Packet badge = Packet(0, 0x81, rs485::kSequence, ">0012345");
    line.Dispatch(std::make_unique<CRS485Packet>(badge));
    CRS485Packet again = badge;
    // The retry bit together with an unchanged sequence bit marks a repeat. It must be
    // acknowledged again, since a station that missed the first 'Y' would go on repeating, but
    // queueing it again would report one badge twice.
    again.flags |= rs485::kRetry;
    line.Dispatch(std::make_unique<CRS485Packet>(again));
    const std::vector<CRS485Packet> acks = Written();
    ASSERT_EQ(acks.size(), 2u);
    for (const CRS485Packet& ack : acks) {
        EXPECT_EQ(ack.destination, 0x81);
        EXPECT_EQ(ack.Data(), "Y");
        EXPECT_EQ(ack.flags & rs485::kSequence, rs485::kSequence);
    }
    EXPECT_EQ(station->PacketCount(), 1);
    std::string text;
    EXPECT_EQ(station->GetPacket(0, text), 0);
    EXPECT_EQ(text, ">0012345");
    // The queue is empty after the first read, and GetPacket says so with 1.
    EXPECT_EQ(station->GetPacket(0, text), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "Duplicate Packet > from 129"));
}

TEST_F(Rs485Line, FirstPacketWithRetryAndSequenceZeroIsTakenForARepeat) {
    CRS485Line line(0, number_, 38400, 0, "", 514);
    CRS485Device* station = line.AddDevice(0x81);
    station->SetQueueing(true);
    // A new station record behaves as if the last sequence bit it received was 0, so this packet
    // looks like one already handled. It is acknowledged but its data is not queued.
    line.Dispatch(std::make_unique<CRS485Packet>(Packet(0, 0x81, rs485::kRetry, "P1")));
    EXPECT_EQ(Written().size(), 1u);
    EXPECT_EQ(station->PacketCount(), 0);
}

TEST_F(Rs485Line, UnknownStationsAreCountedNotAnswered) {
    CRS485Line line(0, number_, 38400, 0, "", 514);
    // The log gives the address in decimal: 0x85 is 133. The packet is counted as discarded, and
    // nothing is written back.
    line.Dispatch(std::make_unique<CRS485Packet>(Packet(0, 0x85, 0, ">1")));
    EXPECT_TRUE(Written().empty());
    EXPECT_EQ(line.GetFigures().discarded, 1u);
    EXPECT_TRUE(Logged(log_.Messages(), "Packet > from unknown device 133"));
}

TEST_F(Rs485Line, ReceiveKeepsOnlyGoodFramesForThisTerminal) {
    CRS485Line line(0, number_, 38400, 0, "", 514);
    std::string bad = FrameOf(Packet(0, 0x81, 0, "Q"));
    // The frame ends with two checksum characters and a 0x7F, so this changes the low half of the
    // checksum. For this frame it turns "NB" (0xD1) into "NC" (0xD2).
    bad[bad.size() - 2] ^= 1;
    Put(bad);
    EXPECT_EQ(line.ReceivePacket(), nullptr);
    // Two address bytes with neither flags nor data give a body of length 2, which is reported as
    // malformed. The explicit count of 7 keeps the zero byte from ending the string.
    Put(std::string("(\x00\x81)AA\x7F", 7));
    EXPECT_EQ(line.ReceivePacket(), nullptr);
    Put(FrameOf(Packet(5, 0x81, 0, "Q")));
    EXPECT_EQ(line.ReceivePacket(), nullptr);
    Put(FrameOf(Packet(0, 0x81, rs485::kRetry, "Q")));
    std::unique_ptr<CRS485Packet> p = line.ReceivePacket();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Data(), "Q");
    // Only the last frame counts as received; the damaged ones and the one for station 5 do not.
    const CRS485Line::Figures f = line.GetFigures();
    EXPECT_EQ(f.received, 1u);
    EXPECT_EQ(f.receivedRetry, 1u);
    const auto lines = log_.Messages();
    EXPECT_TRUE(Logged(lines, "Chksum errata"));
    EXPECT_TRUE(Logged(lines, "Pacchetto malformato len = 2"));
    line.UpdateStatistics();
    EXPECT_GT(line.GetFigures().receivedBytes, 0u);
}

// The tests with the line's thread or a second thread also run under the thread sanitizer.
class Rs485LineConcurrency : public Rs485Line {};

TEST_F(Rs485LineConcurrency, RequestAnsweredByAStationOnTheWire) {
    CRS485Line line(0, number_, 38400, 0, "", 514);
    CRS485Device* station = line.AddDevice(0x81);
    std::atomic<bool> stop{false};
    // The station: acknowledges every frame addressed to it.
    std::thread peer([&] {
        rs485::CFrameReceiver rx;
        uint8_t byte;
        while (!stop) {
            // The wait is limited so that the loop comes back to look at stop; otherwise the join
            // below could hang once the line falls silent.
            if (port_.GetCharWait(byte, 100) != 0) continue;
            if (rx.Feed(byte) != rs485::CFrameReceiver::Step::kPacket) continue;
            if (rx.Packet().destination == 0x81) Put(FrameOf(AckOf(rx.Packet(), 'Y')));
        }
    });
    // Ping waits for an acknowledgement that the line's own thread has to read, so the thread must
    // be running first. The longer timeout leaves room for a slow machine: a repeat would add to
    // the traffic the test counts.
    line.Resume();
    station->SetTimeout(500);
    EXPECT_EQ(station->Ping(), 1);
    stop = true;
    peer.join();
    line.Stop();
    EXPECT_EQ(line.GetFigures().sent, 1u);
    EXPECT_EQ(station->GetFigures().received, 1u);
}

TEST_F(Rs485LineConcurrency, SenderWaitsForABusyBusAndSaysSo) {
    CRS485Line line(3, number_, 38400, 0, "", 514);
    // The frame stays open until the test ends it, however slowly the test runs.
    line.SetFrameByteMs(10000);
    std::thread reader([&] { line.ReceivePacket(); });
    // Opens a frame for station 5 and leaves it unfinished. The line is busy as long as that frame
    // stays open.
    Put(std::string("\x7F(\x05", 3));
    ASSERT_TRUE(Eventually([&] { return line.IsBusy(); }));
    CRS485Packet request = Packet(0x81, 3, rs485::kSequence, "Q");
    std::thread sender([&] { line.SendPacket(request); });
    // Waiting for the first collision proves that the sender met the busy bus before the frame is
    // closed. Otherwise it might send afterwards without the busy bit.
    ASSERT_TRUE(Eventually([&] { return line.GetFigures().collisions > 0; }));
    // Completes the open frame with source 3, flags 0 and "Q". The checksum does not matter here,
    // only that the frame ends and ReceivePacket returns.
    Put(std::string("\x03\x00Q)", 4) + "AA");
    reader.join();
    sender.join();
    EXPECT_FALSE(line.IsBusy());
    const std::vector<CRS485Packet> sent = Written();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].flags, rs485::kSequence | rs485::kBusy);
    EXPECT_EQ(line.GetFigures().collisionDrops, 0u);
}

// A bus that stays busy past the collision time drops the frame, counted. The terminal at ID 0
// has no pause of its own, yet it still sleeps between its looks at the bus: each look takes
// a millisecond at least, so there are never more looks than milliseconds waited.
TEST_F(Rs485LineConcurrency, BusBusyTooLongDropsTheFrameWithoutSpinning) {
    CRS485Line line(0, number_, 38400, 0, "", 514);
    // The gap allowed between bytes must outlast the collision time. If the open frame were given
    // up sooner, the bus would become free and the packet would go out.
    line.SetFrameByteMs(20000);
    std::thread reader([&] { line.ReceivePacket(); });
    Put(std::string("\x7F(\x05", 3));
    ASSERT_TRUE(Eventually([&] { return line.IsBusy(); }));
    CRS485Packet request = Packet(0x81, 0, rs485::kSequence, "Q");
    const uint32_t start = CSys::GetTickCount();
    line.SendPacket(request);
    const uint32_t waited = CSys::GetTickCount() - start;
    Put(std::string("\x00\x00Q)", 4) + "AA");
    reader.join();
    const CRS485Line::Figures f = line.GetFigures();
    EXPECT_GE(waited, CRS485Line::kCollisionMs);
    EXPECT_EQ(f.collisionDrops, 1u);
    EXPECT_EQ(f.sent, 0u);
    EXPECT_GE(f.collisions, 1u);
    // The extra one allows for a look made before any time has passed.
    EXPECT_LE(f.collisions, waited + 1) << "looked at the bus without pausing";
    EXPECT_TRUE(Written().empty());
}

// Frames leave with RTS raised before the first byte and lowered after the last has gone.
TEST(Rs485Rts, RaisedOnlyAroundTheFrame) {
    LogCapture log;
    // The state is shared with the fake port, so the test can read the recorded calls after the
    // line has gone.
    auto state = std::make_shared<FakeSerialState>();
    SerialWin32 port("rs485rts", std::make_unique<FakeSerial>(state));
    const int number = CSerial::Install(&port);
    {
        CRS485Line line(0, number, 38400, 0, "", 514);
        EXPECT_EQ(state->line.baud, 38400u);
        ASSERT_FALSE(state->calls.empty());
        EXPECT_EQ(state->calls.back(), "rts0");
        // Drops the calls made while the port was being opened, so that the first one left must be
        // the RTS raised for the frame.
        state->calls.clear();
        CRS485Packet p = Packet(0x81, 0, 1, "Q");
        line.SendPacket(p);
    }
    CSerial::UninstallAll();
    const std::vector<std::string>& calls = state->calls;
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ(calls.front(), "rts1");
    EXPECT_EQ(calls[calls.size() - 2], "drain");
    EXPECT_EQ(calls.back(), "rts0");
    std::string written;
    // Each written byte is recorded as 'w' and its hexadecimal value, so "w51" gives back 'Q'.
    for (const std::string& c : calls)
        if (c[0] == 'w') written += static_cast<char>(std::stoi(c.substr(1), nullptr, 16));
    EXPECT_EQ(written, FrameOf(Packet(0x81, 0, 1, "Q")));
}

// ---------------------------------------------------------------------------------------------

TEST(Card485Firmware, ChecksumAndSavedValue) {
    const std::string content = "ABCDEFGHIJ";
    // The content is folded in as 32-bit words, low byte first: "ABCD" is 0x44434241 and "EFGH" is
    // 0x48474645. The two bytes left over, "IJ", do not change the sum.
    EXPECT_EQ(Card485::FirmwareSum(content), Card485::kFirmwareSeed ^ 0x44434241u ^ 0x48474645u);
    EXPECT_EQ(Card485::FirmwareSum(""), Card485::kFirmwareSeed);
    uint32_t saved = 0;
    // The value follows the seven characters "K960004". At most eight hexadecimal digits are read,
    // in either case, and reading stops at the first other character, so "ff-" gives 0xFF. With no
    // digit at all the call fails.
    EXPECT_TRUE(Card485::SavedSum("K9600041A2B3C4Dxx", saved));
    EXPECT_EQ(saved, 0x1A2B3C4Du);
    EXPECT_TRUE(Card485::SavedSum("K960004ff-", saved));
    EXPECT_EQ(saved, 0xFFu);
    EXPECT_FALSE(Card485::SavedSum("K960004", saved));
}

TEST_F(Rs485Line, MonitorListsTheLineAndItsStations) {
    TempDir dir;
    CConfigFileTerm config((dir / "config.ini").c_str());
    TermContext context(config);
    Rs485Settings settings;
    settings.port = number_;
    CRS485Bus bus(settings);
    bus.Line().AddDevice(0x83);
    CMonitorConsole console;
    AddTerminalCommands(console, context);
    EXPECT_EQ(console.RunLine("rs485dump", 0), "RS485 non configurata\n");
    context.rs485 = &bus;
    const std::string out = console.RunLine("rs485dump", 0);
    char expected[64];
    std::snprintf(expected, sizeof expected, "Default timeout                   %10lu\n", 50ul);
    EXPECT_NE(out.find(expected), std::string::npos) << out;
    EXPECT_NE(out.find("\n ID      NUMTX      NUMRX  TX TTMOUT   TX RETRY   RX RETRY SS TOUT\n"),
              std::string::npos);
    // Station 0x83 is listed as D03: the D stands for the upper address range, and 03 is its place
    // within it.
    EXPECT_NE(out.find("D03          0          0          0          0          0 00   50\n"),
              std::string::npos)
        << out;
    // The bus is declared after the context and is destroyed first, so the pointer to it is
    // cleared before that.
    context.rs485 = nullptr;
}

// A station reader with its set-up in reach.
class Card485Peer : public Card485 {
public:
    using Card485::Card485;
    using Card485::Setup;
};

// Reader kind 4 is a station of the line: its address is the low byte of PORTn, its kind the
// low byte of CODEn; a station the line has no place for (the terminal's own address, one
// outside 0..31 and 128..159) makes a reader that refuses to run.
TEST_F(Rs485Line, StationReadersTakeTheirPlaceOnTheLine) {
    TempDir dir;
    CConfigFileTerm config((dir / "config.ini").c_str());
    TermContext context(config);
    Rs485Settings settings;
    settings.port = number_;
    CRS485Bus bus(settings);
    context.rs485 = &bus;
    config.SetInt("READER", "TYPE2", 4);
    // Both values have a bit set above the low byte to show that it is ignored: 0x181 becomes
    // address 0x81 and 0x103 becomes kind 3.
    config.SetInt("READER", "PORT2", 0x181);
    config.SetInt("READER", "CODE2", 0x103);
    std::unique_ptr<CardReader> reader = CreateReader(2, context);
    ASSERT_NE(reader, nullptr);
    EXPECT_STREQ(reader->GetClass(), "Card485");
    const auto* station = static_cast<const Card485*>(reader.get());
    EXPECT_EQ(station->GetAddress(), 0x81);
    EXPECT_EQ(station->GetKind(), 3);

    Card485Peer good(2, context, bus.Line());
    EXPECT_EQ(good.Setup(), 0);
    EXPECT_NE(bus.Line().FindDevice(0x81), nullptr);
    // No "rd129.scr" here: the kind's script.
    EXPECT_EQ(good.GetScript(), "drd3.scr");
    // Address 0 belongs to the terminal itself, and 0x40, which is 64, lies between the two
    // station ranges.
    for (int port : {0, 0x40}) {
        SCOPED_TRACE(port);
        config.SetInt("READER", "PORT3", port);
        Card485Peer refused(3, context, bus.Line());
        EXPECT_EQ(refused.Setup(), 1);
    }
    EXPECT_TRUE(Logged(log_.Messages(), "Reader # 3: station 64 cannot be on the RS485 bus"));
    context.rs485 = nullptr;
}

} // namespace

namespace {

// Every packet, sent or received, is copied to the log server, keys masked; no server, no copy.
TEST_F(Rs485Line, CopiesGoToTheLogServerWithKeysMasked) {
    CSocket server("UDP");
    SocketAddress address;
    // Port 0 lets the system choose a free port. GetSockName then reads back the chosen one, which
    // the line needs as its destination.
    ASSERT_EQ(MakeAddress("127.0.0.1", 0, &address), 0);
    ASSERT_EQ(server.Bind(address), 0);
    ASSERT_EQ(server.GetSockName(&address), 0);
    CRS485Line line(0, number_, 38400, 0, "127.0.0.1", address.port);
    ASSERT_TRUE(line.HasLogServer());
    line.AddDevice(0x81)->SetQueueing(true);
    line.Dispatch(std::make_unique<CRS485Packet>(Packet(0, 0x81, rs485::kSequence, "P1234")));
    char text[256] = {};
    ASSERT_GT(server.RecvFrom(text, sizeof text - 1, nullptr, 2000), 0);
    // The acknowledgement the line sent; the packet itself came by Dispatch, not the wire.
    EXPECT_STREQ(text, "<13>    0 00 81 01 01 1 - - Y");
    Put(FrameOf(Packet(0, 0x81, 0, "P42")));
    ASSERT_NE(line.ReceivePacket(), nullptr);
    // The buffer is cleared because the second copy can be shorter than the first and would
    // otherwise keep the end of the old text.
    std::fill(std::begin(text), std::end(text), '\0');
    ASSERT_GT(server.RecvFrom(text, sizeof text - 1, nullptr, 2000), 0);
    // Skips the nine characters of "<13>" and the five-place number, which is not fixed here.
    // Source and destination follow, then flags and length, and the key "P42" shows only its first
    // letter.
    EXPECT_EQ(std::string(text).substr(9), " 81 00 00 03 0 - - P**");
}

} // namespace
