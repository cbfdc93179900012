// The device port against a real peer: two pseudo-terminals joined by socat.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "logcapture.h"
#include "socatpair.h"
#include "vireo/platform/plserial.h"
#include "vireo/platform/plthread.h"
#include "vireo/platform/pltime.h"
#include "vireo/net/serwin32.h"

using vireo::platform::SerialLine;
using vireo::platform::SerialParity;
using vireo::platform::TickCount;

namespace {

// Port "com91" on one end of a socat pair; the far end is a bare platform device.
class DevicePortTest : public ::testing::Test {
protected:
    // Members are built in the order of their declaration, so pair_ already has its end A when the
    // body maps com91 to it. The mapping has to stand before SetUp installs the port, which is
    // expected to be open right after that.
    DevicePortTest() : a_("com91"), peer_(vireo::platform::MakeOsSerial()) {
        cap_.Log().SetNamePrefix(0);
        SetSerialDevicePath("com91", pair_.A().c_str());
    }
    // The body runs before the members are destroyed, so the port is uninstalled while a_ and its
    // pair still exist.
    ~DevicePortTest() override {
        CSerial::UninstallAll();
        SetSerialDevicePath("com91", "");
    }
    // The checks are here and not in the constructor because a fatal ASSERT in SetUp makes gtest
    // skip the test body; without the pair no test could mean anything.
    void SetUp() override {
        ASSERT_TRUE(pair_.Ready()) << "socat did not make its pseudo-terminals: " << pair_.Error();
        CSerial::Install(&a_);
        ASSERT_EQ(CSerial::GetSerial(0), &a_);
        // Installing is expected to open the port too: no test of this fixture opens a_ itself.
        ASSERT_EQ(a_.IsOpen(), 1);
        ASSERT_EQ(peer_->Open(pair_.B().c_str()), 0);
    }

    // Up to max bytes that arrive within timeout ms each.
    static std::string ReadAll(CSerial& port, size_t max, int timeout) {
        std::string out;
        uint8_t b;
        // The size is tested first, so a full count returns without one more read. With less input
        // the last read ends the loop: for "xyz" and max 5, three reads succeed and the fourth
        // runs into its time-out.
        while (out.size() < max && port.ReadByte(b, timeout) == 0)
            out += static_cast<char>(b);
        return out;
    }
    std::string PeerRead(size_t max, int timeout) {
        std::string out;
        char buffer[512];
        long n;
        // The size is tested between reads of up to 512 bytes, so the result can be longer than
        // max. Surplus bytes therefore show up in the caller's comparison instead of being cut
        // off.
        while (out.size() < max && (n = peer_->Read(buffer, sizeof buffer, timeout)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }
    // In one write, so that the bytes arrive together.
    bool PeerWrite(const std::string& bytes) {
        return peer_->Write(bytes.data(), bytes.size(), 1000) == long(bytes.size());
    }
    // Waits (at most 5 s) until the port has input.
    void AwaitInput() {
        // Running out of tries is not reported here; the caller's own RxEmpty check shows it.
        for (int i = 0; i < 500 && a_.RxEmpty(); i++)
            vireo::platform::SleepMs(10);
    }

    // The order matters: cap_ and pair_ come before the port, so they are destroyed after it and
    // outlast whatever it still does on its way out.
    LogCapture cap_;
    SocatPair pair_;
    SerialWin32 a_;
    std::unique_ptr<vireo::platform::OsSerial> peer_;
};

TEST_F(DevicePortTest, OpensTheMappedDeviceExclusive) {
    EXPECT_EQ(a_.GetDevicePath(), pair_.A());
    EXPECT_TRUE(a_.IsExclusive());
    // Nothing has called SetParams yet, so these are the settings a port built from its name alone
    // starts with.
    EXPECT_EQ(a_.GetSettings(), "com91:9600,N,8,1");
    // A pseudo-terminal has no modem lines: they read as absent.
    a_.SetRts(1);
    a_.SetDtr(1);
    EXPECT_EQ(a_.GetDsr(), 0);
    EXPECT_EQ(a_.GetDcd(), 0);
}

TEST_F(DevicePortTest, BytesGoBothWaysUnchanged) {
    // All 256 values include CR, LF, XON, XOFF and the interrupt character, which a terminal in
    // its usual mode would translate or act on instead of passing them.
    std::string all;
    for (int c = 0; c < 256; c++)
        all += static_cast<char>(c);
    ASSERT_EQ(a_.Write(all.data(), static_cast<int>(all.size()), 1000), 0);
    EXPECT_EQ(a_.WaitSent(), 0);
    EXPECT_EQ(PeerRead(all.size(), 1000), all) << "the line must be binary";

    ASSERT_TRUE(PeerWrite(all));
    EXPECT_EQ(ReadAll(a_, all.size(), 1000), all);
    EXPECT_EQ(a_.RxEmpty(), 1);

    ASSERT_EQ(a_.WriteRts("hello\r\n", 7, 1000), 0);
    EXPECT_EQ(PeerRead(7, 1000), "hello\r\n");
}

TEST_F(DevicePortTest, ReadsTimeOutAndShortInputEndsWithAFailure) {
    uint8_t b;
    // The unsigned difference stays right even if the tick wraps between the two readings.
    uint32_t start = TickCount();
    EXPECT_NE(a_.ReadByte(b, 60), 0);
    EXPECT_GE(TickCount() - start, 60u);

    ASSERT_TRUE(PeerWrite("xyz"));
    EXPECT_EQ(ReadAll(a_, 5, 300), "xyz");

    // Waiting input is seen, and flushed; what comes later is kept.
    ASSERT_TRUE(PeerWrite("old"));
    // The bytes travel through socat and are not there at once. A flush before they arrive would
    // remove nothing, and "old" would then turn up in front of "new".
    AwaitInput();
    EXPECT_EQ(a_.RxEmpty(), 0);
    a_.FlushInput();
    EXPECT_EQ(a_.RxEmpty(), 1);
    ASSERT_TRUE(PeerWrite("new"));
    EXPECT_EQ(ReadAll(a_, 5, 300), "new");
}

TEST_F(DevicePortTest, LineSettingsReachTheDevice) {
    // A pseudo-terminal keeps the rate and the stop bits (it forces 8 bits and no parity).
    for (unsigned baud : {300u, 1200u, 2400u, 4800u, 9600u, 19200u, 38400u, 57600u, 115200u,
                          230400u, 460800u, 921600u}) {
        for (int stop : {1, 2}) {
            // This loop tests the bare device, not the port: the line is set and then read back
            // whole, so parity and data bits must also return as they were given.
            SerialLine line{baud, SerialParity::kNone, 8, stop}, got;
            ASSERT_EQ(peer_->SetLine(line), 0) << baud;
            ASSERT_EQ(peer_->GetLine(got), 0);
            EXPECT_EQ(got, line) << baud << " " << stop;
        }
    }
    EXPECT_NE(peer_->SetLine(SerialLine{12345, SerialParity::kNone, 8, 1}), 0);
    EXPECT_TRUE(peer_->IsExclusive());

    EXPECT_EQ(a_.SetParams(57600, 'N', 8, 2), 0);
    EXPECT_EQ(a_.GetSettings(), "com91:57600,N,8,2");
    EXPECT_NE(a_.SetParams(12345, 'N', 8, 1), 0);
}

TEST_F(DevicePortTest, PeerGoneClosesThePortAndCallsWaitWithoutSpinning) {
    pair_.Stop();
    uint8_t b;
    auto self = vireo::platform::OsThread::ForCurrent();
    uint64_t cpu = self->CpuMicros();
    uint32_t start = TickCount();
    EXPECT_NE(a_.ReadByte(b, 60), 0);
    EXPECT_EQ(a_.IsOpen(), 0);
    for (int i = 0; i < 3; i++) {
        // The first read spends 60 ms and each of the three rounds 50 + 50 ms, which makes the 360
        // ms checked below.
        EXPECT_NE(a_.ReadByte(b, 50), 0);
        EXPECT_NE(a_.WriteByte('x', 50), 0);
    }
    uint32_t elapsed = TickCount() - start;
    EXPECT_GE(elapsed, 360u) << "each failed call takes its time-out";
    // The limit is a quarter of the elapsed time, in microseconds: 360 ms allow less than 90000 of
    // processor time for this thread.
    EXPECT_LT(self->CpuMicros() - cpu, uint64_t(elapsed) * 1000 / 4) << "waiting, not spinning";
    bool lost = false;
    for (const std::string& line : cap_.Messages())
        lost = lost || line.find("com91: " + pair_.A() + " lost") != std::string::npos;
    EXPECT_TRUE(lost);
    EXPECT_EQ(peer_->Read(&b, 1, 10), vireo::platform::OsSerial::kLost);
    EXPECT_FALSE(peer_->IsOpen());
}

TEST_F(DevicePortTest, PortFindsItsDeviceAgainWhenThePeerComesBack) {
    ASSERT_EQ(a_.SetParams(38400, 'N', 8, 2), 0);
    pair_.Stop();
    uint8_t b;
    EXPECT_NE(a_.ReadByte(b, 20), 0);
    EXPECT_EQ(a_.IsOpen(), 0);

    pair_.Start();
    ASSERT_TRUE(pair_.Ready()) << pair_.Error();
    // The bare device is reopened by hand. For the port, com91 is not mapped again, so it depends
    // on the restarted pair using the same path for end A.
    ASSERT_EQ(peer_->Open(pair_.B().c_str()), 0);
    ASSERT_TRUE(PeerWrite("back"));
    // The port looks for its device again once a second; the tick is moved instead of waiting.
    vireo::platform::SetTickBias(SerialWin32::kRetryMs);
    // "back" was written while the port was still closed, so this one call must reopen the device
    // and also deliver what was already waiting there.
    std::string got = ReadAll(a_, 4, 1000);
    vireo::platform::SetTickBias(0);
    EXPECT_EQ(got, "back");
    EXPECT_EQ(a_.IsOpen(), 1);
}

TEST(DevicePortOpenTest, SomethingNotATerminalIsRefused) {
    LogCapture cap;
    cap.Log().SetNamePrefix(0);
    const std::string file = testing::TempDir() + "not-a-tty";
    std::ofstream(file) << "x";
    // The first path exists but is an ordinary file, the second does not exist; both must fail in
    // the same way.
    for (const std::string& path : {file, testing::TempDir() + "no-such-device"}) {
        SetSerialDevicePath("com93", path.c_str());
        SerialWin32 port("com93");
        EXPECT_NE(port.Open(), 0) << path;
        EXPECT_EQ(port.IsOpen(), 0);
        const std::vector<std::string> log = cap.Messages();
        // Fatal on purpose: log[0] below needs an element.
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find("(" + path + ")"), std::string::npos) << log[0];
        uint8_t b;
        uint32_t start = TickCount();
        // A port that never opened still takes the time-out on a read, so a caller that keeps
        // asking does not spin.
        EXPECT_NE(port.ReadByte(b, 30), 0);
        EXPECT_GE(TickCount() - start, 30u);
    }
    SetSerialDevicePath("com93", "");
    std::remove(file.c_str());
}

} // namespace
