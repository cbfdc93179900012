/*
 * Checks serial ports without hardware, at three levels. BarePort implements only the byte
 * operations, to show what CSerial builds on them; SerialWin32 runs on a fake device whose shared
 * state the test can read and change; VSerial is a port whose far end the test plays itself. Ports
 * are installed in a registry common to the process, where GetSerial() opens a port on first use
 * and GetAt() only looks it up. The fixture empties that registry after each test. Time-outs are
 * measured with TickCount(), and longer waits are skipped by biasing that clock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "logcapture.h"
#include "serialfake.h"
#include "vireo/platform/pltime.h"
#include "vireo/net/serial.h"
#include "vireo/net/serwin32.h"

using vireo::platform::SerialLine;
using vireo::platform::SerialParity;
using vireo::platform::TickCount;

namespace {

// A port with nothing behind it but what the test sets: for the base class's own behaviour.
class BarePort : public CSerial {
public:
    explicit BarePort(const char* name) : CSerial(name) {}
    int Open() override {
        opens++;
        return 0;
    }
    // Ignores the time-out and fails at once when empty, so any waiting seen in a test comes from
    // the base class.
    int ReadByte(uint8_t& byte, int) override {
        if (input.empty()) return 1;
        byte = input.front();
        input.erase(input.begin());
        return 0;
    }
    int WriteByte(uint8_t byte, int) override {
        // The limit is on all bytes written since construction, not on one call.
        if (written.size() >= failAfter) return 1;
        written.push_back(byte);
        return 0;
    }
    int RxEmpty() override { return input.empty() ? 1 : 0; }
    int WaitSent() override { return 0; }
    int IsOpen() override { return open; }
    void SetRts(int on) override { rts.push_back(on); }

    // Every value passed to SetRts(), in order, so a test can see that a raise was followed by a
    // drop.
    std::vector<int> rts;
    int opens = 0;
    int open = 1;
    size_t failAfter = 1000;
    std::vector<uint8_t> input, written;
};

class SerialTest : public ::testing::Test {
protected:
    SerialTest() { cap_.Log().SetNamePrefix(0); }
    // The body runs before the members are destroyed, so the registry lets go of the fixture's
    // ports while they still exist.
    ~SerialTest() override { CSerial::UninstallAll(); }

    // A device port on a fake device, installed; the state stays with the test.
    SerialWin32* AddFake(const char* name, std::shared_ptr<FakeSerialState>& state) {
        state = std::make_shared<FakeSerialState>();
        ports_.push_back(std::make_unique<SerialWin32>(name, std::make_unique<FakeSerial>(state)));
        auto* port = static_cast<SerialWin32*>(ports_.back().get());
        CSerial::Install(port);
        return port;
    }

    // Declared before ports_ and so destroyed after it: messages logged while the ports go away
    // are still captured.
    LogCapture cap_;
    std::vector<std::unique_ptr<CSerial>> ports_;
};

TEST_F(SerialTest, RegistryNumbersPortsAndOpensOnFirstUse) {
    std::shared_ptr<FakeSerialState> s1, s2;
    AddFake("com1", s1);
    AddFake("com2", s2);
    EXPECT_EQ(CSerial::GetCount(), 2);
    EXPECT_EQ(cap_.Messages(),
              (std::vector<std::string>{"SerialWin32: Serial #0 installed as com1",
                                        "SerialWin32: Serial #1 installed as com2"}));

    EXPECT_EQ(CSerial::GetSerial(-1), nullptr);
    EXPECT_EQ(CSerial::GetSerial(2), nullptr);
    EXPECT_EQ(CSerial::GetAt(2), nullptr);

    // GetAt() finds the port without opening it, which is why the fake has counted no open and
    // Describe() has no settings to show yet.
    CSerial* p = CSerial::GetAt(0);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->IsOpened());
    EXPECT_EQ(s1->opens, 0);
    EXPECT_EQ(CSerial::Describe(0), "Serial # 00 com1");

    EXPECT_EQ(CSerial::GetSerial(0), p);
    EXPECT_TRUE(p->IsOpened());
    EXPECT_EQ(s1->opens, 1);
    EXPECT_EQ(s1->path, "/dev/ttyS0");
    EXPECT_EQ(s1->line, (SerialLine{9600, SerialParity::kNone, 8, 1}));
    EXPECT_EQ(p->GetSettings(), "com1:9600,N,8,1");
    EXPECT_EQ(CSerial::Describe(0), "Serial # 00 com1(com1:9600,N,8,1)");
    // Only the two new lines are expected: the earlier Messages() call has already taken the
    // installation lines.
    EXPECT_EQ(cap_.Messages(), (std::vector<std::string>{"SerialWin32: com1:9600,N,8,1",
                                                         "SerialWin32: Get serial # 0 as com1"}));

    EXPECT_EQ(CSerial::GetSerial(0), p);
    EXPECT_EQ(s1->opens, 1) << "an opened port is not opened again";
    EXPECT_EQ(s2->opens, 0);
}

TEST_F(SerialTest, CloseClearsTheFlagAndTheNextUseOpensAgain) {
    std::shared_ptr<FakeSerialState> s;
    AddFake("com1", s);
    CSerial* p = CSerial::GetSerial(0);
    cap_.Take();
    p->Close();
    // IsOpened() is the port's own flag and IsOpen() asks about the device. Close() must clear
    // both, or the next GetSerial() would not open the port again.
    EXPECT_FALSE(p->IsOpened());
    EXPECT_EQ(p->IsOpen(), 0) << "the device is given back";
    p->Close();
    // Two calls to Close() but one message: closing a closed port does nothing.
    EXPECT_EQ(cap_.Messages(), (std::vector<std::string>{"SerialWin32: com1 closed"}));
    EXPECT_EQ(CSerial::GetSerial(0), p);
    EXPECT_EQ(s->opens, 2);
    EXPECT_EQ(p->IsOpen(), 1);
}

TEST(SerialLineTest, LettersAndSizesMakeTheLine) {
    const SerialLine even{4800, SerialParity::kEven, 7, 2};
    const SerialLine odd{4800, SerialParity::kOdd, 7, 1};
    // The table holds these rules: letters count in either case, an unknown letter keeps the
    // current parity, and any stop value other than 2 gives 1. Data sizes 4 and 9 and rates 0 and
    // 12345 are refused with 1. For example, even parity with 'X' at 1200 stays even, and 3 stop
    // bits become 1.
    struct Case {
        SerialLine current;
        unsigned baud;
        char parity;
        int data, stop;
        int result;
        SerialLine next;
    } cases[] = {
        {even, 9600, 'N', 8, 1, 0, {9600, SerialParity::kNone, 8, 1}},
        {even, 9600, 'n', 8, 1, 0, {9600, SerialParity::kNone, 8, 1}},
        {odd, 38400, 'E', 8, 2, 0, {38400, SerialParity::kEven, 8, 2}},
        {odd, 38400, 'e', 8, 2, 0, {38400, SerialParity::kEven, 8, 2}},
        {even, 57600, 'O', 7, 1, 0, {57600, SerialParity::kOdd, 7, 1}},
        {even, 57600, 'o', 5, 1, 0, {57600, SerialParity::kOdd, 5, 1}},
        {even, 1200, 'X', 8, 1, 0, {1200, SerialParity::kEven, 8, 1}},
        {odd, 1200, 'X', 8, 1, 0, {1200, SerialParity::kOdd, 8, 1}},
        {odd, 115200, 'N', 6, 3, 0, {115200, SerialParity::kNone, 6, 1}},
        {odd, 115200, 'N', 8, 0, 0, {115200, SerialParity::kNone, 8, 1}},
        {odd, 12345, 'N', 8, 1, 1, odd},
        {odd, 0, 'N', 8, 1, 1, odd},
        {odd, 9600, 'N', 4, 1, 1, odd},
        {odd, 9600, 'N', 9, 1, 1, odd},
    };
    for (const Case& c : cases) {
        // Starts as the current line, so the refused cases show that MakeLine() leaves next
        // untouched.
        SerialLine next = c.current;
        EXPECT_EQ(SerialWin32::MakeLine(c.current, c.baud, c.parity, c.data, c.stop, next),
                  c.result)
            << c.baud << c.parity << c.data << c.stop;
        EXPECT_EQ(next, c.next) << c.baud << c.parity << c.data << c.stop;
    }
}

TEST_F(SerialTest, SetParamsKeepsTheDeviceParityForAnUnknownLetter) {
    std::shared_ptr<FakeSerialState> s;
    CSerial* p = AddFake("com1", s);
    CSerial::GetSerial(0);
    EXPECT_EQ(p->SetParams(38400, 'e', 8, 2), 0);
    EXPECT_EQ(s->line, (SerialLine{38400, SerialParity::kEven, 8, 2}));
    EXPECT_EQ(p->SetParams(19200, 'X', 8, 1), 0);
    EXPECT_EQ(s->line, (SerialLine{19200, SerialParity::kEven, 8, 1}));
    // The settings text repeats the letter as it was given, while the line itself still has the
    // even parity set by the call before.
    EXPECT_EQ(p->GetSettings(), "com1:19200,X,8,1");
    // A rate no device has changes nothing on the line.
    EXPECT_NE(p->SetParams(12345, 'N', 8, 1), 0);
    EXPECT_EQ(s->line, (SerialLine{19200, SerialParity::kEven, 8, 1}));
}

TEST_F(SerialTest, ReadTimeOutZeroAsksTheDeviceForOneMillisecond) {
    std::shared_ptr<FakeSerialState> s;
    CSerial* p = AddFake("com1", s);
    CSerial::GetSerial(0);
    uint8_t b = 0;
    EXPECT_NE(p->ReadByte(b, 0), 0);
    s->input = {0x41, 0x42};
    EXPECT_EQ(p->RxEmpty(), 0);
    EXPECT_EQ(p->ReadByte(b, 250), 0);
    EXPECT_EQ(b, 0x41);
    // The device saw 1 for the first read, although 0 was asked, and 250 unchanged for the second.
    // RxEmpty() in between adds no read.
    EXPECT_EQ(s->readTimeouts, (std::vector<int>{1, 250}));
    p->FlushInput();
    EXPECT_TRUE(s->input.empty());
    EXPECT_EQ(p->RxEmpty(), 1);
}

TEST_F(SerialTest, ModemLinesFollowTheDevice) {
    std::shared_ptr<FakeSerialState> s;
    CSerial* p = AddFake("com1", s);
    CSerial::GetSerial(0);
    p->SetRts(1);
    p->SetDtr(1);
    EXPECT_EQ(s->modem, vireo::platform::kLineRts | vireo::platform::kLineDtr);
    p->SetRts(0);
    // Dropping RTS clears its own bit only, so DTR is still up.
    EXPECT_EQ(s->modem, unsigned(vireo::platform::kLineDtr));
    EXPECT_EQ(p->GetDsr(), 0);
    EXPECT_EQ(p->GetDcd(), 0);
    s->modem |= vireo::platform::kLineDsr;
    EXPECT_EQ(p->GetDsr(), 1);
    EXPECT_EQ(p->GetDcd(), 0);
    s->modem |= vireo::platform::kLineDcd;
    EXPECT_EQ(p->GetDcd(), 1);

    // A device without modem lines reads them as absent, and the port goes on working.
    s->hasModemLines = false;
    p->SetRts(1);
    EXPECT_EQ(p->GetDsr(), 0);
    EXPECT_EQ(p->GetDcd(), 0);
    EXPECT_EQ(p->WriteString("A", 100), 0);
}

TEST_F(SerialTest, WriteRtsRaisesRtsAroundTheWholeSend) {
    std::shared_ptr<FakeSerialState> s;
    CSerial* p = AddFake("com1", s);
    CSerial::GetSerial(0);
    const uint8_t frame[] = {0x02, 0x41, 0x03};
    EXPECT_EQ(p->WriteRts(frame, 3, 1000), 0);
    // The drain must come before RTS drops. On a line where RTS switches the transmitter, dropping
    // it while bytes are still in the device would cut off the end of the frame.
    EXPECT_EQ(s->calls, (std::vector<std::string>{"rts1", "w02", "w41", "w03", "drain", "rts0"}));
}

TEST_F(SerialTest, BaseWriteStopsAtTheFirstFailureAndRtsStillDrops) {
    BarePort p("bare");
    EXPECT_EQ(p.WriteString("abc", 10), 0);
    EXPECT_EQ(p.written, (std::vector<uint8_t>{'a', 'b', 'c'}));
    // Three bytes are already written, so x is the fourth and last accepted and y fails. Write()
    // must stop there and not go on to z.
    p.failAfter = 4;
    EXPECT_NE(p.Write("xyz", 3, 10), 0);
    EXPECT_EQ(p.written.size(), 4u);
    EXPECT_NE(p.WriteRts("q", 1, 10), 0);
    // Even though the first byte of "q" is refused, RTS comes down again; left up, it would keep
    // the line taken.
    EXPECT_EQ(p.rts, (std::vector<int>{1, 0}));
    // The base has no lines and no status inputs.
    EXPECT_EQ(p.GetDsr(), 0);
    EXPECT_EQ(p.GetDcd(), 0);
    EXPECT_EQ(p.GetStatus(), 0);
    p.input = {1, 2, 3};
    // BarePort does not override FlushInput(), so the base can empty the queue only through the
    // port's own read operations.
    p.FlushInput();
    EXPECT_TRUE(p.input.empty());
}

TEST_F(SerialTest, WriteOnAClosedPortWaitsItsTimeOutAndFails) {
    BarePort p("bare");
    p.open = 0;
    for (int timeout : {0, 30}) {
        uint32_t start = TickCount();
        EXPECT_NE(p.WriteString("abc", timeout), 0);
        // The unsigned difference stays right when the tick counter wraps. A time-out of 0 still
        // waits at least 1 ms, so a caller that retries in a loop does not spin.
        EXPECT_GE(TickCount() - start, uint32_t(timeout == 0 ? 1 : timeout));
    }
    EXPECT_TRUE(p.written.empty());
}

TEST_F(SerialTest, MissingDeviceLeavesThePortClosedAndOperationsWait) {
    std::shared_ptr<FakeSerialState> s;
    CSerial* p = AddFake("com7", s);
    s->present = false;
    ASSERT_EQ(CSerial::GetSerial(0), p);
    // IsOpened() is true although the device is missing: it says that GetSerial() has done its
    // part, not that the device answered.
    EXPECT_TRUE(p->IsOpened());
    EXPECT_EQ(p->IsOpen(), 0);
    EXPECT_EQ(s->path, "/dev/ttyS6");
    const std::vector<std::string> log = cap_.Messages();
    ASSERT_GE(log.size(), 2u);
    // Entry 0 is the installation line, so the failed open, naming the device path, is entry 1.
    EXPECT_NE(log[1].find("(/dev/ttyS6)"), std::string::npos) << log[1];
    uint8_t b;
    uint32_t start = TickCount();
    EXPECT_NE(p->ReadByte(b, 40), 0);
    EXPECT_NE(p->WriteByte(1, 40), 0);
    // The read and the write each wait their full 40 ms, 80 together.
    EXPECT_GE(TickCount() - start, 80u);
    EXPECT_TRUE(s->readTimeouts.empty()) << "a closed device is never asked";
}

TEST_F(SerialTest, VanishedDeviceClosesThePortAndIsFoundAgain) {
    std::shared_ptr<FakeSerialState> s;
    CSerial* p = AddFake("com1", s);
    CSerial::GetSerial(0);
    p->SetParams(57600, 'N', 8, 1);
    s->vanish = true;
    uint8_t b;
    uint32_t start = TickCount();
    EXPECT_NE(p->ReadByte(b, 40), 0);
    EXPECT_GE(TickCount() - start, 40u) << "a lost device fails after the time-out, not at once";
    EXPECT_EQ(p->IsOpen(), 0);
    EXPECT_NE(p->ReadByte(b, 20), 0);
    // Both reads fall within the retry interval, so the count is still that of the first open.
    EXPECT_EQ(s->opens, 1) << "not looked for again before a second has passed";

    // The device is back a second later, with the line the port had.
    s->line = SerialLine{};
    s->input = {0x55};
    // Moves the tick clock on by the retry interval instead of sleeping. The bias is put back
    // right after the read, because other code in the process uses the same clock.
    vireo::platform::SetTickBias(SerialWin32::kRetryMs);
    int result = p->ReadByte(b, 20);
    vireo::platform::SetTickBias(0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(b, 0x55);
    EXPECT_EQ(s->opens, 2);
    EXPECT_EQ(s->line, (SerialLine{57600, SerialParity::kNone, 8, 1}));

    // Closed by its user, it stays closed.
    p->Close();
    vireo::platform::SetTickBias(SerialWin32::kRetryMs);
    // The retry time has passed here too, but Close() was deliberate, so reading fails and the
    // device is not opened a third time.
    EXPECT_NE(p->ReadByte(b, 5), 0);
    vireo::platform::SetTickBias(0);
    EXPECT_EQ(s->opens, 2);
}

TEST(SerialPathTest, NamesMapToDevices) {
    // The number after com counts from 1 and the device from 0, so com12 is ttyS11. Case does not
    // matter, and com0, which has no device below it, comes back unchanged like any other name.
    EXPECT_EQ(SerialDevicePath("com1"), "/dev/ttyS0");
    EXPECT_EQ(SerialDevicePath("COM2"), "/dev/ttyS1");
    EXPECT_EQ(SerialDevicePath("com12"), "/dev/ttyS11");
    EXPECT_EQ(SerialDevicePath("com0"), "com0");
    EXPECT_EQ(SerialDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");

    // Three sources are peeled off from the top: the configured path wins over the environment
    // variable, and that wins over the default name. The variable is removed at the end so that
    // later tests do not see it.
    setenv("VELT_COM2", "/dev/pts/5", 1);
    EXPECT_EQ(SerialDevicePath("com2"), "/dev/pts/5");
    SetSerialDevicePath("com2", "/dev/ttyUSB1");
    EXPECT_EQ(SerialDevicePath("com2"), "/dev/ttyUSB1") << "the configuration comes first";
    SetSerialDevicePath("com2", "");
    EXPECT_EQ(SerialDevicePath("com2"), "/dev/pts/5");
    unsetenv("VELT_COM2");
    EXPECT_EQ(SerialDevicePath("com2"), "/dev/ttyS1");
}

TEST_F(SerialTest, VirtualPortCarriesBytesBothWays) {
    // The first size is for receiving, the second for sending, and each queue holds one byte less
    // than its size: 3 received, 2 to be sent.
    VSerial v("VDAZ485 10", 4, 3);
    EXPECT_STREQ(v.GetClass(), "VSerial");
    EXPECT_EQ(CSerial::Install(&v), 0);
    ASSERT_EQ(CSerial::GetSerial(0), &v);
    EXPECT_EQ(v.IsOpen(), 1);
    cap_.Take();

    // The far end's bytes come to the port's reader, three at most waiting.
    EXPECT_EQ(v.RxEmpty(), 1);
    for (uint8_t c : {0x10, 0x20, 0x30})
        EXPECT_EQ(v.PutChar(c), 0);
    EXPECT_EQ(v.PutChar(0x40), 1) << "receive queue full";
    EXPECT_EQ(v.RxEmpty(), 0);
    uint8_t b = 0;
    EXPECT_EQ(v.ReadByte(b, 0), 0);
    EXPECT_EQ(b, 0x10);
    // Drops 0x20 and 0x30, which were still waiting after the first read.
    v.FlushInput();
    EXPECT_EQ(v.RxEmpty(), 1);
    EXPECT_NE(v.ReadByte(b, 10), 0);

    // The user's bytes go to the far end; the send queue holds size - 1.
    EXPECT_EQ(v.WriteString("AB", 0), 0);
    EXPECT_NE(v.WriteByte('C', 10), 0) << "no space left";
    EXPECT_EQ(v.GetChar(b), 0);
    EXPECT_EQ(b, 'A');
    // Taking A has freed one place, so C now fits without waiting and comes out after B.
    EXPECT_EQ(v.WriteByte('C', 0), 0);
    EXPECT_EQ(v.GetChar(b), 0);
    EXPECT_EQ(v.GetChar(b), 0);
    EXPECT_EQ(b, 'C');
    EXPECT_EQ(v.GetChar(b), 1);

    const std::vector<std::string> log = cap_.Messages();
    EXPECT_EQ(log.front(), "VSerial: PutChar: 10");
    // Bytes are logged in hexadecimal, and 43 is C. The last GetChar() found nothing and left no
    // line, or this would not be the final entry.
    EXPECT_EQ(log.back(), "VSerial: GetChar: 43");
}

TEST_F(SerialTest, VirtualPortEndsMeetAcrossThreads) {
    VSerial v("link", 8, 8);
    // The far end answers each byte with its value plus one. GetChar() and PutChar() return at
    // once, so the thread polls with short sleeps.
    std::thread far([&] {
        uint8_t b;
        for (int i = 0; i < 200; i++) {
            while (v.GetChar(b) != 0)
                vireo::platform::SleepMs(1);
            while (v.PutChar(static_cast<uint8_t>(b + 1)) != 0)
                vireo::platform::SleepMs(1);
        }
    });
    for (int i = 0; i < 200; i++) {
        uint8_t b = 0;
        ASSERT_EQ(v.WriteByte(static_cast<uint8_t>(i), 5000), 0);
        ASSERT_EQ(v.ReadByte(b, 5000), 0);
        // With i at most 199, i + 1 still fits in a byte. Each answer is read before the next byte
        // is sent, so order as well as value is checked.
        EXPECT_EQ(b, static_cast<uint8_t>(i + 1));
    }
    far.join();

    // The waiting GetChar gives up after its time-out, and takes a byte written meanwhile.
    uint8_t b;
    uint32_t start = TickCount();
    EXPECT_EQ(v.GetCharWait(b, 30), 1);
    EXPECT_GE(TickCount() - start, 30u);
    // Writes only after 20 ms, when the call below is normally already waiting. The 5000 ms limit
    // is there for a slow machine and is not used up when the byte arrives.
    std::thread late([&] {
        vireo::platform::SleepMs(20);
        v.WriteByte('z', 100);
    });
    EXPECT_EQ(v.GetCharWait(b, 5000), 0);
    EXPECT_EQ(b, 'z');
    late.join();
}

TEST_F(SerialTest, VirtualPortLogsOnlineChanges) {
    VSerial v("VDAZ485 11", 16, 16);
    cap_.Take();
    // A new port is offline, so this call changes nothing. Of the four calls only the second and
    // the last change the state, hence two messages.
    v.SetOnline(false);
    v.SetOnline(true);
    v.SetOnline(true);
    v.SetOnline(false);
    EXPECT_EQ(cap_.Messages(), (std::vector<std::string>{"VSerial: VDAZ485 11: Online",
                                                         "VSerial: VDAZ485 11: Offline"}));
}

} // namespace
