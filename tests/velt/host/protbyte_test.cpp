/*
 * Exercises the terminal's end of the host protocol: receiving a command, sending frames,
 * switching versions and keeping the cipher streams in step. FakeLink replaces the transport with
 * queues, and a separate CProtFrame plays the host, building frames for the terminal and verifying
 * what it wrote. In version 5 both ends hold running key streams, so frames must be built and
 * consumed in the same order. Much of the behaviour shows only in the log, so the fixture captures
 * it. Constructing a link already logs a line, which is why many tests empty the capture before
 * they act.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "host/protbyte.h"
#include "logcapture.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// An engine whose transport is two queues: what the host sends and what the terminal wrote.
// An empty incoming entry stands for a read that timed out.
class FakeLink : public CProtByte {
public:
    // Takes the id first and then the version, while CProtFrame takes the version first:
    // FakeLink(1, 4) talks to CProtFrame(4, 1).
    FakeLink(int id, int version, const char* key = CProtFrame::kDefaultKey)
        : CProtByte(id, version, key) {}

    int Read(void* buffer, int size, int timeoutMs) override {
        lastTimeout = timeoutMs;
        ++reads;
        // An empty queue also reads as a timeout, so a call that runs out of frames ends instead
        // of blocking.
        if (incoming.empty()) return 0;
        Bytes next = std::move(incoming.front());
        incoming.pop_front();
        // One entry is one read. Bytes beyond the caller's size are dropped, not kept for the next
        // read.
        const int n = std::min(static_cast<int>(next.size()), size);
        std::copy(next.begin(), next.begin() + n, static_cast<uint8_t*>(buffer));
        return n;
    }
    int Write(const void* buffer, int length) override {
        const uint8_t* p = static_cast<const uint8_t*>(buffer);
        written.emplace_back(p, p + length);
        return 0;
    }
    using CProtByte::Codec;

    std::deque<Bytes> incoming;
    std::vector<Bytes> written;
    int reads = 0;
    int lastTimeout = 0;
};

// The host's end: its own codec and key streams.
Bytes HostFrame(CProtFrame& host, char command, const std::string& payload) {
    // Each call moves the host's send stream in version 5, even when the result is thrown away.
    // The payload goes by size, so a NUL inside it survives.
    const size_t n = host.Build(static_cast<uint8_t>(command), payload.data(), payload.size());
    // Copied out of the host's own buffer, so that several frames can be queued.
    return Bytes(host.FrameBuffer(), host.FrameBuffer() + n);
}

bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class ProtByteTest : public ::testing::Test {
protected:
    ProtByteTest() { cap.Log().SetNamePrefix(0); }
    LogCapture cap{kLevelVerbose};
};

TEST_F(ProtByteTest, ConstructionSwitchesToTheConfiguredVersion) {
    FakeLink link(1, 4);
    EXPECT_EQ(link.GetVersion(), 4);
    EXPECT_EQ(cap.Messages(), std::vector<std::string>{"CProtByte: Switch protocol to 4"});
}

TEST_F(ProtByteTest, ReceivesACommandForThisTerminal) {
    FakeLink link(1, 1);
    int online = 0;
    link.SetOnlineHook([&] { ++online; });
    // '$', command 2, id 01, twelve characters of payload, two check characters and the CR. The
    // payload alone reaches the caller, with a NUL after it.
    link.incoming.push_back(B("$20106123123595986\r"));
    cap.Take();
    char payload[300];
    int length = -1;
    ASSERT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), '2');
    EXPECT_STREQ(payload, "061231235959");
    EXPECT_EQ(length, 12);
    // The hook fires once for the accepted frame; frames for another terminal do not fire it.
    EXPECT_EQ(online, 1);
    EXPECT_EQ(link.lastTimeout, 10000);
    EXPECT_TRUE(Contains(cap.Messages(), "CMD 2 LEN=12 061231235959"));
}

TEST_F(ProtByteTest, GivesUpAfterThreeReadsWithoutAGoodFrame) {
    FakeLink link(1, 1);
    // A wrong check character, a timeout and a text without '$' each use up one of the three
    // reads.
    link.incoming = {B("$9018E\r"), {}, B("garbage"), B("$9018D\r")};
    cap.Take();
    char payload[300];
    int length = 0;
    EXPECT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), 0);
    EXPECT_EQ(link.reads, 3);
    EXPECT_EQ(link.incoming.size(), 1u) << "the fourth frame waits for the next call";
    const auto lines = cap.Messages();
    EXPECT_TRUE(Contains(lines, "Bad crcbcd chksum"));
    EXPECT_TRUE(Contains(lines, "no stx len = 7"));
    // The count of reads starts again with each call, so the waiting frame is now accepted.
    EXPECT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), '9');
}

TEST_F(ProtByteTest, AnotherTerminalsFrameIsReportedOnceAndCountsAsARead) {
    FakeLink link(1, 1);
    CProtFrame other(1, 2);
    const Bytes forTwo = HostFrame(other, '9', "");
    // Four frames over two calls: the first call takes three, the second takes the last and then
    // meets an empty queue. The single log line shows that the reminder is remembered between
    // calls.
    link.incoming = {forTwo, forTwo, forTwo, forTwo};
    int online = 0;
    link.SetOnlineHook([&] { ++online; });
    cap.Take();
    char payload[300];
    int length = 0;
    EXPECT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), 0);
    EXPECT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), 0);
    EXPECT_EQ(online, 0);
    const auto lines = cap.Messages();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "CProtByte: Configured id 1, received 2"), 1);
}

TEST_F(ProtByteTest, ANonDigitIdIsReportedAsAnotherTerminal) {
    FakeLink link(1, 0);
    // "AB" reads as id ('A' - '0') * 10 + ('B' - '0') = 188; the Luhn character skips letters.
    link.incoming = {B("$9AB0\r")};
    cap.Take();
    char payload[300];
    int length = 0;
    EXPECT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), 0);
    EXPECT_TRUE(Contains(cap.Messages(), "Configured id 1, received 188"));
}

TEST_F(ProtByteTest, ControlBytesOfAPayloadStayOutOfTheLog) {
    FakeLink link(1, 4);
    CProtFrame host(4, 1);
    // The length 9 is given because the payload holds a NUL, at which a plain literal would end.
    link.incoming = {HostFrame(host, 'D', std::string("a\x1b[2Jb\n\x00z", 9))};
    cap.Take();
    char payload[300];
    int length = 0;
    ASSERT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), 'D');
    EXPECT_EQ(length, 9);
    // Ten bytes are compared, so the terminating NUL behind the payload is checked as well.
    EXPECT_EQ(std::memcmp(payload, "a\x1b[2Jb\n\x00z", 10), 0);
    // Each control byte becomes a dot in the log, so an escape sequence from the host cannot act
    // on a terminal that shows it.
    EXPECT_TRUE(Contains(cap.Messages(), "CMD D LEN=9 a.[2Jb..z"));
}

TEST_F(ProtByteTest, AShortFrameIsRefusedBeforeAnyCopy) {
    FakeLink link(1, 1);
    // Command, two id digits and two check characters make five bytes between '$' and CR in
    // version 1; "9106" has four. The refused frame costs one read and the same call goes on to
    // the next.
    link.incoming = {B("$9106\r"), B("$9018D\r")};
    cap.Take();
    char payload[8];
    std::fill(std::begin(payload), std::end(payload), '#');
    int length = -1;
    EXPECT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), '9');
    EXPECT_EQ(length, 0);
    EXPECT_TRUE(Contains(cap.Messages(), "len ETX-STX < 5"));
}

TEST_F(ProtByteTest, APayloadLargerThanTheCallersBufferIsRefused) {
    for (int version : {1, 5}) {
        SCOPED_TRACE(version);
        FakeLink link(1, version);
        CProtFrame host(version, 1);
        // 128 characters do not fit a 128-byte buffer with its NUL; 127 do. In version 5 the
        // refused frame still moves the receive stream, as the host's send stream moved.
        link.incoming = {HostFrame(host, 'x', std::string(128, 'a')),
                         HostFrame(host, 'y', std::string(127, 'b'))};
        cap.Take();
        char payload[128];
        int length = 0;
        // One call refuses 'x' and returns 'y'. In version 5 that works only because the refused
        // frame was still run through the receive stream.
        EXPECT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), 'y');
        EXPECT_EQ(length, 127);
        EXPECT_EQ(std::string(payload), std::string(127, 'b'));
        EXPECT_TRUE(Contains(cap.Messages(), "Cmd 'x' payload of 128 bytes refused, room 127"));
    }
}

TEST_F(ProtByteTest, SendsTheWorkedExamples) {
    FakeLink v1(1, 1);
    FakeLink v0(1, 0);
    v1.SendCode('9');
    v0.SendText('9', "");
    // Both frames are '$', '9', "01", then the check: "8D" in version 1 and a lone "8" in version
    // 0.
    EXPECT_EQ(v1.written.at(0), (Bytes{0x24, 0x39, 0x30, 0x31, 0x38, 0x44, 0x0D}));
    EXPECT_EQ(v0.written.at(0), (Bytes{0x24, 0x39, 0x30, 0x31, 0x38, 0x0D}));
}

TEST_F(ProtByteTest, SendLineSplitsCommandAndPayload) {
    FakeLink link(7, 1);
    CProtFrame host(1, 7);
    // The first character is the command and the rest the payload, so "RVELT 12.1" is command R
    // with "VELT 12.1".
    EXPECT_EQ(link.SendLine("R"
                            "VELT 12.1"),
              0);
    protframe::Frame frame;
    ASSERT_TRUE(host.Verify(link.written.at(0).data(), link.written.at(0).size(), frame).Good());
    EXPECT_EQ(frame.command, 'R');
    // Built with the length, as a verified frame's payload is described by pointer and length.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.length), "VELT 12.1");
    // An empty line has no command character: it returns 1 and nothing is written.
    EXPECT_EQ(link.SendLine(""), 1);
    EXPECT_EQ(link.written.size(), 1u);
}

TEST_F(ProtByteTest, AFrameThatCannotBeBuiltIsReportedAndNotWritten) {
    FakeLink link(1, 1);
    cap.Take();
    const std::string big(600, 'z');
    EXPECT_EQ(link.SendText('5', big.c_str()), 1);
    // A negative length is refused in the same way as one that is too long.
    EXPECT_EQ(link.SendFrame('5', "x", -1), 1);
    EXPECT_TRUE(link.written.empty());
    EXPECT_TRUE(Contains(cap.Messages(), "Frame '5' not sent: frame too long (len 600)"));
}

TEST_F(ProtByteTest, ASecretInAConfigurationWriteStaysOutOfTheLog) {
    FakeLink link(1, 1);
    CProtFrame host(1, 1);
    link.incoming = {HostFrame(host, '*', "WPROTBYTE:CRYPT:NewSecret")};
    cap.Take();
    char payload[300];
    int length = 0;
    ASSERT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), '*');
    EXPECT_STREQ(payload, "WPROTBYTE:CRYPT:NewSecret");
    const auto lines = cap.Messages();
    // The caller gets the full text; the log masks the value but still gives the true length, 25.
    EXPECT_TRUE(Contains(lines, "CMD * LEN=25 WPROTBYTE:CRYPT:***"));
    EXPECT_FALSE(Contains(lines, "NewSecret"));
}

TEST_F(ProtByteTest, SwitchAndResetFollowTheConfiguredVersion) {
    FakeLink link(1, 1);
    std::vector<int> crypt;
    ProtTargets targets;
    targets.crypt = [&](int on) { crypt.push_back(on); };
    link.SetTargets(targets);
    // A new target learns the present state without waiting for a switch: version 1 reports 0,
    // version 5 reports 1.
    EXPECT_EQ(crypt, std::vector<int>{0}) << "told the current state at once";
    cap.Take();
    link.SwitchProtocol(5);
    EXPECT_EQ(crypt.back(), 1);
    EXPECT_EQ(link.GetVersion(), 5);
    // An unknown version leaves both the version and the callback as they were.
    link.SwitchProtocol(7);
    EXPECT_EQ(link.GetVersion(), 5);
    link.ResetProtocol();
    EXPECT_EQ(link.GetVersion(), 1);
    EXPECT_EQ(crypt, (std::vector<int>{0, 1, 0})) << "a refused switch tells nothing";
    link.ResetProtocol(); // already there: nothing to report
    EXPECT_EQ(crypt.size(), 3u);
    // A reset that changes the version goes through the switch, so it logs two lines; the second
    // reset logs none.
    EXPECT_EQ(cap.Messages(), (std::vector<std::string>{
                                  "CProtByte: Switch protocol to 5",
                                  "CProtByte: Switch protocol to 7 refused",
                                  "CProtByte: Reset protocol to 1",
                                  "CProtByte: Switch protocol to 1",
                              }));
}

TEST_F(ProtByteTest, EachEngineTellsItsOwnCryptCallback) {
    FakeLink one(1, 5), two(2, 1);
    // -1 marks a callback that has not been called yet.
    int cryptOne = -1, cryptTwo = -1;
    ProtTargets t1, t2;
    t1.crypt = [&](int on) { cryptOne = on; };
    t2.crypt = [&](int on) { cryptTwo = on; };
    one.SetTargets(t1);
    two.SetTargets(t2);
    EXPECT_EQ(cryptOne, 1);
    EXPECT_EQ(cryptTwo, 0);
    two.SwitchProtocol(5);
    EXPECT_EQ(cryptTwo, 1);
    // Going to version 0 turns encryption off for this engine, while the other one keeps its 1.
    one.SwitchProtocol(0);
    EXPECT_EQ(cryptOne, 0);
    EXPECT_EQ(cryptTwo, 1);
}

TEST_F(ProtByteTest, VersionFiveConversationAndResetAfterALostStream) {
    FakeLink link(3, 5, "Sesame");
    CProtFrame host(5, 3, "Sesame");
    char payload[300];
    int length = 0;
    // Several exchanges: both pairs of key streams run on from frame to frame.
    for (int turn = 0; turn < 5; ++turn) {
        const std::string text = "turn " + std::to_string(turn);
        link.incoming.push_back(HostFrame(host, '2', text));
        ASSERT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), '2');
        EXPECT_EQ(std::string(payload), text);
        link.SendText('5', payload);
        protframe::Frame frame;
        ASSERT_TRUE(
            host.Verify(link.written.back().data(), link.written.back().size(), frame).Good());
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload), frame.length), text);
    }
    // A frame the terminal never saw puts the streams out of step.
    HostFrame(host, '9', "");
    link.incoming.push_back(HostFrame(host, '9', ""));
    cap.Take();
    EXPECT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), 0);
    EXPECT_TRUE(Contains(cap.Messages(), "Crypt lost syncro"));
    // After the host's silence both ends start their streams again.
    link.ResetProtocol();
    host.RestartCiphers();
    link.incoming.push_back(HostFrame(host, '9', ""));
    EXPECT_EQ(link.ReceiveCommand(payload, sizeof payload, &length), '9');
}

TEST_F(ProtByteTest, DumpShowsTheVersions) {
    FakeLink link(1, 4);
    // A switch changes the version in use and leaves the configured one, which ResetProtocol
    // returns to.
    link.SwitchProtocol(5);
    cap.Take();
    link.Dump();
    const auto lines = cap.Messages();
    EXPECT_TRUE(Contains(lines, "CProtByte::Version      = 5"));
    EXPECT_TRUE(Contains(lines, "CProtByte::Configured   = 4"));
}

TEST_F(ProtByteTest, UnknownConfiguredVersionFallsBackToOne) {
    FakeLink link(1, 8);
    EXPECT_EQ(link.GetVersion(), 1);
    // The configured version is replaced too, so a later reset goes to 1 and not back to 8.
    EXPECT_EQ(link.GetConfiguredVersion(), 1);
    EXPECT_TRUE(Contains(cap.Messages(), "Unknown protocol version 8, using 1"));
}

} // namespace
