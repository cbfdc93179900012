/*
 * Exercises the byte protocol over a serial line, a modem and UDP, and then the thread that runs
 * it. The transport tests drive an engine directly and play the host through a pseudo-terminal
 * pair, a fake port or a socket; HostFrame builds what the host sends, and protframe::VerifyAscii
 * checks ASCII answers. The thread tests write an ini file, start the thread from it and talk to
 * it from outside. Engines report their findings in the global gVars, which the common fixture
 * replaces for each test.
 */
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/cfgterm.h"
#include "core/vars.h"
#include "host/protserial.h"
#include "host/protudp.h"
#include "host/thpbyte.h"
#include "logcapture.h"
#include "modemport.h"
#include "serialfake.h"
#include "socatpair.h"
#include "tempdir.h"
#include "vireo/app/app.h"
#include "vireo/net/serwin32.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes HostFrame(int version, char command, const std::string& payload) {
    CProtFrame host(version, 1);
    const size_t n = host.Build(static_cast<uint8_t>(command), payload.data(), payload.size());
    // The bytes are copied out because the buffer belongs to the local frame object, which ends
    // with this function.
    return Bytes(host.FrameBuffer(), host.FrameBuffer() + n);
}

// The serial transport without its waits.
class QuickSerial : public CProtByteSerial {
public:
    using CProtByteSerial::CProtByteSerial;
    void Nap(int) override {}
};

class Transport : public ::testing::Test {
protected:
    Transport() {
        cap.Log().SetNamePrefix(0);
        // Engines write variables such as SERIAL and GSMPHONE through gVars, so each test gets its
        // own set and the former pointer is put back afterwards.
        saved = gVars;
        gVars = &vars;
    }
    ~Transport() override { gVars = saved; }
    bool Logged(const std::string& text) {
        for (const std::string& l : cap.Messages())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    LogCapture cap{kLevelVerbose};
    CVars vars;
    CVars* saved = nullptr;
};

TEST_F(Transport, SerialFramesOverAPtyPair) {
    SocatPair pair;
    ASSERT_TRUE(pair.Ready()) << pair.Error();
    // The made-up port names must point at the two ends of the pair before the ports are opened.
    SetSerialDevicePath("com81", pair.A().c_str());
    SetSerialDevicePath("com82", pair.B().c_str());
    SerialWin32 line("com81"), hostPort("com82");
    ASSERT_EQ(line.Open(), 0);
    ASSERT_EQ(hostPort.Open(), 0);
    hostPort.SetParams(9600, 'N', 8, 1);
    CProtByteSerial::Line settings;
    settings.mode = 1;
    QuickSerial engine(1, 1, CProtFrame::kDefaultKey, 0, "0.0.0.0", 0, &line, settings);
    engine.Configure(ProtSettings{});
    EXPECT_EQ(vars.GetInt("SERIAL"), 1);

    // Noise, then a partial frame cut by a "$" that starts the real one.
    const Bytes frame = HostFrame(1, 'R', "");
    // The cut frame has a proper start, command and id but no end, so the reader has to start
    // afresh at the second "$" instead of appending to the first.
    std::string noise = "xx$R01";
    hostPort.Write(noise.data(), static_cast<int>(noise.size()), 1000);
    hostPort.Write(frame.data(), static_cast<int>(frame.size()), 1000);
    int tunnelByte = -1;
    EXPECT_EQ(engine.Dispatch(false, tunnelByte), 0);
    // The answer: two preamble bytes, the frame, two more.
    std::string got;
    uint8_t byte;
    // The closing pair of 0x7F counts only once a carriage return has been seen, otherwise the
    // preamble could be taken for the end.
    while (hostPort.ReadByte(byte, 1000) == 0) {
        got += static_cast<char>(byte);
        if (got.size() >= 4 && got.compare(got.size() - 2, 2, "\x7F\x7F") == 0 &&
            got.find('\r') != std::string::npos)
            break;
    }
    ASSERT_GE(got.size(), 6u);
    EXPECT_EQ(got.substr(0, 2), "\x7F\x7F");
    EXPECT_EQ(got.substr(got.size() - 2), "\x7F\x7F");
    protframe::Frame f;
    // Cuts two bytes from each end; the size check above keeps the subtraction from wrapping below
    // zero.
    const std::string inner = got.substr(2, got.size() - 4);
    ASSERT_TRUE(
        protframe::VerifyAscii(1, reinterpret_cast<const uint8_t*>(inner.data()), inner.size(), f)
            .Good());
    EXPECT_EQ(f.command, 'R');

    // Version 4: binary framing; an escaped ETX inside the payload does not end the frame.
    engine.SwitchProtocol(4);
    // The payload also ends in 0x10 (DLE), which puts it right before the frame's own closing
    // bytes.
    const Bytes binary = HostFrame(4, 'D', std::string("a\x03z\x10", 4));
    hostPort.Write(binary.data(), static_cast<int>(binary.size()), 1000);
    uint8_t buffer[CProtFrame::kFrameSize];
    const int n = engine.Read(buffer, sizeof buffer, 3000);
    // Read hands over the frame exactly as it travelled, escapes included; the comparison is with
    // the built frame, not with the payload.
    EXPECT_EQ(Bytes(buffer, buffer + n), binary);
    SetSerialDevicePath("com81", "");
    SetSerialDevicePath("com82", "");
}

TEST_F(Transport, RtsIsOnlyUpWhileSending) {
    // The port takes ownership of the fake, so the test keeps a shared hold on its state to feed
    // input and read the recorded calls.
    auto state = std::make_shared<FakeSerialState>();
    SerialWin32 port("com83", std::make_unique<FakeSerial>(state));
    ASSERT_EQ(port.Open(), 0);
    CProtByteSerial::Line settings;
    settings.mode = 1;
    QuickSerial engine(1, 1, CProtFrame::kDefaultKey, 0, "0.0.0.0", 0, &port, settings);
    const Bytes frame = HostFrame(1, 'D', "");
    state->input.assign(frame.begin(), frame.end());
    // Calls made while opening the port and building the engine are thrown away, so the searches
    // below see only what Dispatch does.
    state->calls.clear();
    int tunnelByte = -1;
    EXPECT_EQ(engine.Dispatch(false, tunnelByte), 0);
    const std::vector<std::string>& c = state->calls;
    const auto up = std::find(c.begin(), c.end(), "rts1");
    const auto down = std::find(c.begin(), c.end(), "rts0");
    ASSERT_NE(up, c.end());
    ASSERT_NE(down, c.end());
    // Up before the first preamble byte, down after the drain that follows the last one.
    EXPECT_EQ(*(up + 1), "w7F");
    EXPECT_EQ(*(down - 1), "drain");
    EXPECT_EQ(*(down - 2), "w7F");
    EXPECT_EQ(*(down - 3), "w7F");
    for (auto it = c.begin(); it != up; ++it)
        EXPECT_NE(it->substr(0, 1), "w") << "byte written before RTS: " << *it;
}

// A serial frame may fill the whole 600-byte frame buffer, in either framing; it ends at its
// last byte (the next frame's bytes stay in the line), and one byte more drops the frame.
TEST_F(Transport, SerialFrameOfTheFullSixHundredBytesIsTaken) {
    struct Case {
        int version;
        size_t payload; // frame overhead: 7 bytes ASCII, 8 bytes binary (unstuffed payload)
        bool taken;
    } cases[] = {
        {1, CProtFrame::kFrameSize - 7, true},
        {1, CProtFrame::kFrameSize - 6, false},
        {4, CProtFrame::kFrameSize - 8, true},
        {4, CProtFrame::kFrameSize - 7, false},
    };
    // With the overheads above, version 1 gives 593 + 7 = 600 bytes, taken, and 594 + 7 = 601,
    // dropped; version 4 gives 592 + 8 = 600 and 593 + 8 = 601. The letter "a" needs no escaping,
    // so the binary overhead stays at 8.
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " payload " +
                     std::to_string(c.payload));
        auto state = std::make_shared<FakeSerialState>();
        SerialWin32 port("com83", std::make_unique<FakeSerial>(state));
        ASSERT_EQ(port.Open(), 0);
        CProtByteSerial::Line settings;
        settings.mode = 1;
        QuickSerial engine(1, c.version, CProtFrame::kDefaultKey, 0, "0.0.0.0", 0, &port, settings);
        const Bytes frame = HostFrame(c.version, 'D', std::string(c.payload, 'a'));
        const Bytes next = HostFrame(c.version, 'R', "");
        state->input.assign(frame.begin(), frame.end());
        // The second frame follows without a gap. After a frame that fits, it shows that Read
        // stops at the right byte; after one that is too long, it shows that the reader finds its
        // place again.
        state->input.insert(state->input.end(), next.begin(), next.end());
        uint8_t buffer[CProtFrame::kFrameSize];
        const int n = engine.Read(buffer, sizeof buffer, 1000);
        if (c.taken) {
            // Ties the overhead figures in the table to the real frame builder: if the framing
            // changed, this would fail before the limit was wrongly judged.
            ASSERT_EQ(frame.size(), CProtFrame::kFrameSize);
            EXPECT_EQ(Bytes(buffer, buffer + n), frame);
        } else {
            // The over-long frame is dropped; the next one is read whole.
            EXPECT_EQ(Bytes(buffer, buffer + n), next);
        }
    }
}

TEST_F(Transport, ModemStateMachineAndIdentification) {
    ModemPort port;
    // The replies are matched to the commands the engine sends while identifying the modem; the
    // checks further down look for the parts it picks out of them.
    port.answers = {{"AT+GCAP=?", "OK"},
                    {"AT+GCAP", "+GCAP: +CGSM,+DS"},
                    {"AT+GMM", "PHONE 7"},
                    {"AT+COPS?", "+COPS: 0,0,\"CARRIER\""},
                    {"AT+CSQ", "+CSQ: 17,99"}};
    port.dsr = 1; // detection: DSR present at start makes it a modem
    CProtByteSerial::Line settings;
    // Mode 0 leaves the choice to detection, which settles on mode 2 here because DSR is up while
    // the engine is being built.
    settings.mode = 0;
    settings.modemQuietMs = 0;
    QuickSerial engine(1, 1, CProtFrame::kDefaultKey, 0, "0.0.0.0", 0, &port, settings);
    EXPECT_EQ(engine.GetMode(), 2);
    EXPECT_EQ(vars.GetInt("SERIAL"), 2);
    // DSR goes down again so that the engine has to pass through its wait for the modem.
    port.dsr = 0;
    uint8_t buffer[CProtFrame::kFrameSize];
    // Each Read below works on the connection first and returns 0 until a frame can be read. The
    // states seen are 1 after the DTR reset, 2 while DSR is missing, 3 once the modem is
    // initialised, 4 with a carrier, and 0 after the carrier is lost.
    EXPECT_EQ(engine.Read(buffer, sizeof buffer, 100), 0); // reset DTR
    EXPECT_EQ(engine.GetModemState(), 1);
    EXPECT_EQ(engine.Read(buffer, sizeof buffer, 100), 0); // DTR on, wait DSR
    EXPECT_EQ(port.dtr, 1);
    EXPECT_EQ(engine.Read(buffer, sizeof buffer, 50), 0); // no DSR: not connected
    EXPECT_EQ(engine.GetModemState(), 2);
    port.dsr = 1;
    EXPECT_EQ(engine.Read(buffer, sizeof buffer, 100), 0); // identification, init text
    EXPECT_EQ(engine.GetModemState(), 3);
    // The three commands must appear as one unbroken run: reset, echo off, and automatic answer
    // after one ring.
    EXPECT_NE(port.written.find("ATZ\rATE0\rATS0=1\r"), std::string::npos);
    std::string value;
    EXPECT_TRUE(vars.Get("GSMPHONE", value));
    EXPECT_EQ(value, "PHONE 7");
    EXPECT_TRUE(vars.Get("GSMOPERATOR", value));
    // The operator is the quoted part of the +COPS reply, without its quotes; the power checked
    // next is the first number of "+CSQ: 17,99".
    EXPECT_EQ(value, "CARRIER");
    EXPECT_EQ(vars.GetInt("GSMPOWER"), 17);
    EXPECT_EQ(engine.Read(buffer, sizeof buffer, 50), 0); // no carrier yet
    port.dcd = 1;
    // The Read that notices the carrier only changes the state; the frame is pushed afterwards and
    // read by the next call.
    EXPECT_EQ(engine.Read(buffer, sizeof buffer, 100), 0);
    EXPECT_EQ(engine.GetModemState(), 4);
    const Bytes frame = HostFrame(1, 'D', "");
    port.Push(frame);
    const int n = engine.Read(buffer, sizeof buffer, 1000);
    EXPECT_EQ(Bytes(buffer, buffer + n), frame);
    port.dcd = 0;
    // Losing the carrier is no error to the caller: Read returns 0 as it does for silence, and
    // only the state and the log tell.
    EXPECT_EQ(engine.Read(buffer, sizeof buffer, 100), 0);
    EXPECT_EQ(engine.GetModemState(), 0);
    EXPECT_TRUE(Logged("DCD Lost"));
}

TEST_F(Transport, DatagramsFillTheWholeBufferAndDropScratch) {
    // The last argument, port 0, lets the system choose a free port, which GetLocalPort then tells
    // the sending side.
    CProtByteUdp engine(1, 1, CProtFrame::kDefaultKey, 0, "0.0.0.0", 0);
    ASSERT_TRUE(engine.IsBound());
    SocketAddress to;
    MakeAddress("127.0.0.1", engine.GetLocalPort(), &to);
    CSocket host("UDP");
    ASSERT_EQ(host.Bind(0), 0);
    // A datagram as long as the buffer is taken whole.
    host.SendTo("ABCDEFGH", 8, to, 1000);
    // One byte longer than the read, so the zero at the end survives and the text can be compared
    // as a C string.
    char small[9] = {};
    EXPECT_EQ(engine.Read(small, 8, 1000), 8);
    EXPECT_STREQ(small, "ABCDEFGH");
    // A datagram that waits while an answer goes out is dropped and reported.
    host.SendTo("late", 4, to, 1000);
    // Gives the datagram time to reach the engine's socket; the Write below can drop only what is
    // already waiting there.
    CSys::Sleep(50);
    cap.Take();
    EXPECT_EQ(engine.Write("$x\r", 3), 0);
    EXPECT_TRUE(Logged("Recv Scratch len = 4"));
    char answer[16] = {};
    EXPECT_EQ(host.Recv(answer, sizeof answer, 1000), 3); // to the sender of the last read
    // The no-wait read of the scratch never blocks when nothing waits.
    const uint32_t start = CSys::GetTickCount();
    EXPECT_EQ(engine.Write("$y\r", 3), 0);
    // The unsigned difference stays right even if the tick counter wraps between the two readings.
    EXPECT_LT(CSys::GetTickCount() - start, 500u);
}

// PROTBYTE:SERVER as the datagram transport takes it: who is heard, and whether the link says
// it hears one host alone (what lets the remote administration through). A server that does
// not resolve is heard by nobody.
TEST_F(Transport, TheServerDecidesWhoIsHeardAndWhetherOneHostAlone) {
    struct Case {
        const char* server;
        bool heard; // a datagram from 127.0.0.1
        bool oneHost;
    } cases[] = {
        {"0.0.0.0", true, false},
        {"", true, false},
        {"127.0.0.1", true, true},
        {"127.0.0.2", false, true},
        {"no-such-host.invalid", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        cap.Take();
        CProtByteUdp engine(1, 1, CProtFrame::kDefaultKey, 0, c.server, 0);
        ASSERT_TRUE(engine.IsBound());
        EXPECT_EQ(engine.ServesOneHost(), c.oneHost);
        SocketAddress to;
        MakeAddress("127.0.0.1", engine.GetLocalPort(), &to);
        CSocket host("UDP");
        ASSERT_EQ(host.Bind(0), 0);
        host.SendTo("ABCD", 4, to, 1000);
        char got[8] = {};
        // A refused datagram looks like silence to the caller, so Read runs out its 300 ms.
        EXPECT_EQ(engine.Read(got, 4, 300) == 4, c.heard);
        // One datagram is sent per case, so the counter is 1 exactly where it was refused.
        EXPECT_EQ(engine.GetDropped(), c.heard ? 0 : 1);
        // The .invalid domain is reserved for names that must not resolve.
        if (std::string(c.server) == "no-such-host.invalid") {
            EXPECT_TRUE(Logged("Server no-such-host.invalid not resolved: nobody is answered"));
        }
    }
}

TEST_F(Transport, DatagramFrameOfTheFullSixHundredBytesIsTaken) {
    CProtByteUdp engine(1, 1, CProtFrame::kDefaultKey, 0, "0.0.0.0", 0);
    ASSERT_TRUE(engine.IsBound());
    SocketAddress to;
    MakeAddress("127.0.0.1", engine.GetLocalPort(), &to);
    CSocket host("UDP");
    ASSERT_EQ(host.Bind(0), 0);
    // "$", command, two id digits, payload, two check characters, carriage return: 600.
    const std::string payload(CProtFrame::kFrameSize - 7, 'a');
    const Bytes frame = HostFrame(1, 'D', payload);
    ASSERT_EQ(frame.size(), CProtFrame::kFrameSize);
    ASSERT_EQ(host.SendTo(frame.data(), static_cast<int>(frame.size()), to, 1000),
              static_cast<int>(frame.size()));
    char received[CProtFrame::kFrameSize] = {};
    int length = 0;
    EXPECT_EQ(engine.ReceiveCommand(received, sizeof received, &length), 'D');
    // Only the payload is handed over: 593 bytes, with the start, id, check characters and
    // carriage return removed.
    EXPECT_EQ(length, static_cast<int>(payload.size()));
    EXPECT_EQ(std::string(received, static_cast<size_t>(length)), payload);
}

// ---- The thread ------------------------------------------------------------------------------

class ThreadTest : public Transport {
protected:
    void SetUp() override {
        ResetGroup();
        port = 0;
        {
            // Borrows a free port number from the system. The socket closes at the end of the
            // block, so that the thread can bind the same number.
            CSocket s("UDP");
            ASSERT_EQ(s.Bind(0), 0);
            SocketAddress a;
            s.GetSockName(&a);
            port = a.port;
        }
        const std::string ini = dir / std::string("config.ini");
        FILE* f = std::fopen(ini.c_str(), "w");
        // The extra settings come last, so that they still fall into section PROTBYTE. They are
        // asked for here and not in a constructor, where a derived fixture's override would not
        // yet apply.
        std::fprintf(f, "[PROTBYTE]\nPORT=%d\nTIMERONLINE=300\nDELAYNOTIMB=10\n%s", port,
                     ExtraSettings().c_str());
        std::fclose(f);
        config = std::make_unique<CConfigFileTerm>(ini.c_str());
        thread = std::make_unique<CThreadProtByte>(*config, ProtTargets{});
        // The thread has to run before its initialisation can be waited for, and it is let into
        // its work only after that.
        thread->Resume();
        thread->WaitInitialized();
        thread->Start();
        ASSERT_EQ(host.Bind(0), 0);
        MakeAddress("127.0.0.1", port, &term);
    }
    // Further lines of section PROTBYTE.
    virtual std::string ExtraSettings() const { return std::string(); }
    void TearDown() override {
        // The thread is told to stop and is released before its object is destroyed; the group is
        // then reset so that the next test does not inherit the shutdown.
        RequestShutdown(0);
        ReleaseTerminated();
        thread.reset();
        ResetGroup();
    }
    // Sends until an answer comes: its letter, or 0.
    char Ask(char command, int tries = 20) {
        // A datagram may get lost or come before the thread listens, so the question is repeated:
        // 20 tries of up to 500 ms each make about 10 seconds. An answer that fails its check
        // counts as none.
        for (int i = 0; i < tries; ++i) {
            const Bytes frame = HostFrame(1, command, "");
            host.SendTo(frame.data(), static_cast<int>(frame.size()), term, 1000);
            uint8_t buffer[600];
            const int n = host.RecvFrom(buffer, sizeof buffer, nullptr, 500);
            protframe::Frame f;
            if (n > 0 && protframe::VerifyAscii(1, buffer, static_cast<size_t>(n), f).Good())
                return static_cast<char>(f.command);
        }
        return 0;
    }

    TempDir dir;
    int port = 0;
    // Declared before the thread, which was given a reference to it, so it is destroyed after the
    // thread.
    std::unique_ptr<CConfigFileTerm> config;
    std::unique_ptr<CThreadProtByte> thread;
    CSocket host{"UDP"};
    SocketAddress term;
};

bool Eventually(const std::function<bool()>& done, int limitMs = 5000) {
    for (int waited = 0; waited < limitMs; waited += 20) {
        if (done()) return true;
        CSys::Sleep(20);
    }
    // A last look, for a condition that came true during the final sleep.
    return done();
}

TEST_F(ThreadTest, AnswersTracksSilenceAndFollowsThePause) {
    EXPECT_EQ(Ask('R'), 'R');
    // Has to follow the answer closely, since the flag falls after 300 ms without traffic.
    EXPECT_TRUE(thread->IsConnected());
    // TIMERONLINE 300 ms of silence clears the flag, whoever asks.
    EXPECT_TRUE(Eventually([&] { return !thread->IsConnected(); }, 2000));
    SetPause(1); // returns once the thread has acknowledged
    EXPECT_EQ(GetPausedThreads(), 1);
    // A paused thread still answers the host, but with '6' in place of the command's own letter.
    EXPECT_EQ(Ask('R'), '6');
    SetPause(0);
    // The end of the pause is waited for, since the thread may need a moment to leave it after
    // SetPause returns.
    EXPECT_TRUE(Eventually([&] { return GetPausedThreads() == 0; }));
    EXPECT_EQ(Ask('R'), 'R');
    EXPECT_EQ(Ask('9'), '2');
    EXPECT_EQ(thread->OnlineCheck(*std::make_unique<TimbRecord>()), -1); // no punch store
}

TEST(ProtSerialIndex, CountsPortsFromOne) {
    // Port numbers start at 1 and indexes at 0; numbers below 1 give -1, so they can never pick a
    // port.
    const std::pair<int, int> cases[] = {{1, 0}, {2, 1}, {3, 2}, {0, -1}, {-1, -1}};
    for (const auto& [comPort, index] : cases)
        EXPECT_EQ(ProtSerialIndex(comPort), index) << comPort;
}

// The thread on the serial line with COMPORT left at its default, in a process that installed
// the two ports start-up installs: the host is answered on "com2", a pseudo-terminal here.
class SerialThreadTest : public ThreadTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair.Ready()) << pair.Error();
        // Static because the registry goes on using these ports after the test has ended.
        static SerialWin32 com1("com1"), com2("com2");
        // Runs once per process, so a further test of this fixture would not install the ports
        // twice. Install returns the index it gave, so com1 must get 0 and com2 must get 1.
        static const bool installed = CSerial::GetCount() == 0 && CSerial::Install(&com1) == 0 &&
                                      CSerial::Install(&com2) == 1;
        ASSERT_TRUE(installed) << "the registry must hold the application's ports first";
        // The device paths are set before the base SetUp, because that starts the thread which
        // uses com2.
        SetSerialDevicePath("com2", pair.A().c_str());
        SetSerialDevicePath("com85", pair.B().c_str());
        ThreadTest::SetUp();
    }
    void TearDown() override {
        // The thread ends first, so the port is not closed while it is still in use.
        ThreadTest::TearDown();
        CSerial::GetAt(1)->Close();
        SetSerialDevicePath("com2", "");
        SetSerialDevicePath("com85", "");
    }
    // COMPORT is left out on purpose: its default must lead to index 1 of the registry, which is
    // com2.
    std::string ExtraSettings() const override { return "SERIAL=1\n"; }
    SocatPair pair;
};

TEST_F(SerialThreadTest, DefaultComPortIsTheSecondInstalledPort) {
    SerialWin32 hostPort("com85");
    ASSERT_EQ(hostPort.Open(), 0);
    hostPort.SetParams(9600, 'N', 8, 1);
    const Bytes frame = HostFrame(1, 'R', "");
    std::string got;
    // The frame is sent again until a carriage return arrives, ten times at most. Bytes are
    // collected across the attempts, and a silence of 500 ms ends each one.
    for (int attempt = 0; attempt < 10 && got.find('\r') == std::string::npos; ++attempt) {
        hostPort.Write(frame.data(), static_cast<int>(frame.size()), 1000);
        uint8_t byte;
        while (hostPort.ReadByte(byte, 500) == 0)
            got += static_cast<char>(byte);
    }
    // The answer begins with 0x7F preamble bytes, so the check starts at the "$".
    const size_t start = got.find('$');
    ASSERT_NE(start, std::string::npos) << "no answer on the serial line";
    protframe::Frame f;
    ASSERT_TRUE(protframe::VerifyAscii(1, reinterpret_cast<const uint8_t*>(got.data()) + start,
                                       got.size() - start, f)
                    .Good());
    EXPECT_EQ(f.command, 'R');
    EXPECT_FALSE(Logged("No serial port"));
}

} // namespace
