// The serial commands and the serial device protocol: pure rules, and the commands against a
// device simulated on the far end of a socat pseudo-terminal pair.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "scriptfixture.h"
#include "services/scrcom.h"
#include "services/tecno.h"
#include "socatpair.h"
#include "vireo/core/checksum.h"
#include "vireo/net/serwin32.h"
#include "vireo/platform/plserial.h"

namespace {

// The comma expression registers the commands while the program's globals are set up, before the
// tests run; the 0 just gives the variable a value.
const int comCommandsAdded = (RegisterComCommands(), 0);

using tecno::AnswerReader;

// Each byte holds two digits with the halves swapped: 123456 splits into 12, 34, 56 and becomes
// 0x21, 0x43, 0x65. A five-digit number first gets a zero at its end, so 56789 ends in 90, stored
// as 0x09.
TEST(Tecno, AddressOfAUnitNumber) {
    const struct {
        uint32_t unit;
        tecno::Address address;
    } cases[] = {
        {56789, {0x65, 0x87, 0x09}},  // 567890: pairs 90, 78, 56, stored last first
        {123456, {0x21, 0x43, 0x65}}, // six digits: taken as they are
        {0, {0, 0, 0}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tecno::MakeAddress(c.unit), c.address) << c.unit;
}

// An answer as the device makes it: STX, address, status, count, data, check value.
std::vector<uint8_t> Answer(uint8_t status, const std::vector<uint8_t>& data, int spoil = 0) {
    std::vector<uint8_t> frame{tecno::kStx, 0x65, 0x87, 0x09, status,
                               static_cast<uint8_t>(data.size())};
    frame.insert(frame.end(), data.begin(), data.end());
    // The frame holds data.size() + 6 bytes at this point, so the check value leaves out the last
    // one: the final data byte, or the count when there is no data. This must match the reader's
    // rule, or good answers would be refused.
    const uint16_t check = Crc16(frame.data(), data.size() + 5);
    // The low half goes first. Spoil 1 or 2 flips one bit in the low or high half, so a test can
    // tell which half the reader blames.
    frame.push_back(static_cast<uint8_t>((check & 0xFF) ^ (spoil == 1 ? 1 : 0)));
    frame.push_back(static_cast<uint8_t>((check >> 8) ^ (spoil == 2 ? 1 : 0)));
    return frame;
}

TEST(Tecno, RequestFrameAndItsCheckLeaveTheLastDataByteOut) {
    const auto frame = tecno::Request({0x65, 0x87, 0x09}, 0x31, {0xAA, 0xBB});
    // Ten bytes are the STX, three of address, the command, the count, two of data and two of
    // check value. DeviceRead(10) in the exchange test relies on this size.
    ASSERT_EQ(frame.size(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 8),
              (std::vector<uint8_t>{0x02, 0x65, 0x87, 0x09, 0x31, 0x02, 0xAA, 0xBB}));
    const uint16_t check = Crc16(frame.data(), 7); // up to 0xAA, not 0xBB
    EXPECT_EQ(frame[8], check & 0xFF);
    EXPECT_EQ(frame[9], check >> 8);
    const auto empty = tecno::Request({1, 2, 3}, 0x10, {});
    EXPECT_EQ(Crc16(empty.data(), 5), empty[6] | (empty[7] << 8)); // up to the command
}

// A good answer results in its number of data bytes, so an empty one gives 0 and is no error. The
// failures have codes of their own, and BadHalf() is 0 unless the check value was wrong.
TEST(Tecno, AnswerReaderResults) {
    const struct {
        std::vector<uint8_t> bytes;
        int result;
        int badHalf;
    } cases[] = {
        {Answer(0x06, {'o', 'k'}), 2, 0},
        {Answer(0x15, {'o', 'k'}), AnswerReader::kNotAcknowledged, 0},
        {Answer(0x06, {1}, 1), AnswerReader::kBadCheck, 1},
        {Answer(0x06, {1}, 2), AnswerReader::kBadCheck, 2},
        {Answer(0x06, {}), 0, 0},
    };
    for (const auto& c : cases) {
        AnswerReader reader;
        int result = AnswerReader::kMore;
        // Noise before the STX is skipped.
        for (uint8_t b : std::vector<uint8_t>{0xFF, 0x00})
            EXPECT_EQ(reader.Add(b), AnswerReader::kMore);
        for (size_t i = 0; i < c.bytes.size(); ++i) {
            result = reader.Add(c.bytes[i]);
            // The result may come with the last byte and no sooner. Even an answer with status
            // 0x15 is read through its check value, which leaves nothing behind to be taken for
            // the next answer.
            if (i + 1 < c.bytes.size()) {
                ASSERT_EQ(result, AnswerReader::kMore) << i;
            }
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(reader.BadHalf(), c.badHalf);
    }
}

// Port "com94" of the script on one end of a socat pair; the device on the other.
class ComCommands : public scripttest::ScriptTest {
protected:
    // The name com94 is tied to the pair's A end before SetUp() installs the port. pair_ is
    // declared first, so its paths exist here and it outlives the port and the device.
    ComCommands() : port_("com94"), device_(vireo::platform::MakeOsSerial()) {
        SetSerialDevicePath("com94", pair_.A().c_str());
    }
    ~ComCommands() override {
        // Install() was given the address of the member port_, so the port has to be taken out
        // before the members are destroyed.
        CSerial::UninstallAll();
        SetSerialDevicePath("com94", "");
    }
    // These checks stand in SetUp() because a failed ASSERT returns from its function, which a
    // constructor doesn't allow. n_ is the port number that the script lines use.
    void SetUp() override {
        ASSERT_TRUE(pair_.Ready()) << pair_.Error();
        n_ = CSerial::Install(&port_);
        ASSERT_EQ(device_->Open(pair_.B().c_str()), 0);
    }
    int Line(const std::string& text) {
        CScript script("", &host_);
        return script.ExecuteLine(text);
    }
    std::string N() const { return std::to_string(n_); }
    // A serial read may bring just a part, so this collects until count bytes are there. A read
    // that brings nothing within its 2000 limit, or fails, ends the loop with what has come so
    // far; callers see that as a short result.
    std::vector<uint8_t> DeviceRead(size_t count) {
        std::vector<uint8_t> out;
        uint8_t buffer[300];
        long got;
        while (out.size() < count &&
               (got = device_->Read(buffer, std::min(sizeof buffer, count - out.size()), 2000)) > 0)
            out.insert(out.end(), buffer, buffer + got);
        return out;
    }
    void DeviceWrite(const std::vector<uint8_t>& bytes) {
        ASSERT_EQ(device_->Write(bytes.data(), bytes.size(), 1000), static_cast<long>(bytes.size()));
    }

    SocatPair pair_;
    SerialWin32 port_;
    std::unique_ptr<vireo::platform::OsSerial> device_;
    int n_ = -1;
};

TEST_F(ComCommands, SendReceiveAndCopy) {
    ASSERT_EQ(Line("COMMODE " + N() + " 19200 n 8 1"), 0);
    // The script sees \013 and sends the byte 13, so the digits are decimal, not octal. The blank
    // between the two arguments is not sent.
    EXPECT_EQ(Line("COMSEND " + N() + " ab \\013"), 0);
    EXPECT_EQ(DeviceRead(3), (std::vector<uint8_t>{'a', 'b', 13}));
    DeviceWrite({'Z'});
    ASSERT_EQ(Line("COMRECV " + N() + " 2000 _C _S"), 0);
    EXPECT_EQ(Var("_C"), "90");
    EXPECT_EQ(Var("_S"), "Z");
    // Silence is not an error of the statement: it still returns 0, and the -1 in _C tells the
    // script that nothing came.
    ASSERT_EQ(Line("COMRECV " + N() + " 50 _C _S"), 0);
    EXPECT_EQ(Var("_C"), "-1");
    scripttest::WriteText("data.bin", "file bytes");
    ASSERT_EQ(Line("COMCOPY " + N() + " data.bin"), 0);
    const auto copied = DeviceRead(10);
    EXPECT_EQ(std::string(copied.begin(), copied.end()), "file bytes");
    EXPECT_EQ(Line("COMCOPY " + N() + " missing.bin"), 1);
    EXPECT_EQ(Line("COMMODE 77 9600 n 8 1"), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "COMMODE: invalid port 77"));
    // The commands differ on an unknown port: COMSEND only logs it and returns 0, while COMMODE
    // and COMRECV return 1.
    EXPECT_EQ(Line("COMSEND 77 x"), 0);
    EXPECT_EQ(Line("COMRECV 77 10 _C _S"), 1);
    EXPECT_TRUE(Logged(log_.Messages(), "comsend without commode port 77"));
}

TEST_F(ComCommands, TecnoExchangesWithADevice) {
    // A bad port fails the statement; the object of an earlier TECNOINIT is not touched.
    EXPECT_EQ(Line("TECNOSEND _R _D _H 31 00"), 1);
    EXPECT_EQ(Line("TECNOINIT 77 56789"), 1);
    // Each Line() builds a new CScript, so what TECNOINIT sets up has to outlive the script that
    // ran it for the later TECNOSEND to use it.
    ASSERT_EQ(Line("TECNOINIT " + N() + " 56789"), 0);
    const struct {
        std::vector<uint8_t> answer; // empty: the device stays silent
        const char* result;
        const char* hex;
        const char* logged;
    } cases[] = {
        {Answer(0x06, {'o', 'k'}), "2", "6F6B", nullptr},
        {Answer(0x15, {'o', 'k'}), "-2", nullptr, "Invalid response 15"},
        {Answer(0x06, {1}, 1), "-3", nullptr, "Invalid chksum1"},
        {Answer(0x06, {1}, 2), "-3", nullptr, "Invalid chksum2"},
        {{}, "-1", nullptr, "Timeout"},
    };
    for (const auto& c : cases) {
        // A marker value shows whether TECNOSEND wrote the variable: after a failure it must still
        // read "none".
        gVars->Set("_H", "none");
        // TECNOSEND waits for the answer, so the device has to work on another thread. The async
        // policy is needed: a deferred task would first run at get(), when the command had already
        // timed out.
        auto device = std::async(std::launch::async, [this, &c] {
            const auto request = DeviceRead(10);
            if (!c.answer.empty()) {
                std::vector<uint8_t> noise{0x55};
                noise.insert(noise.end(), c.answer.begin(), c.answer.end());
                DeviceWrite(noise);
            }
            return request;
        });
        ASSERT_EQ(Line("TECNOSEND _R _D _H 31 02 AA BB"), 0);
        // get() also waits for the device's thread, so the next case can't start while this one
        // still uses the port.
        EXPECT_EQ(device.get(), tecno::Request({0x65, 0x87, 0x09}, 0x31, {0xAA, 0xBB}));
        EXPECT_EQ(Var("_R"), c.result);
        EXPECT_EQ(Var("_H"), c.hex != nullptr ? c.hex : "none");
        if (c.logged != nullptr) {
            EXPECT_TRUE(Logged(log_.Messages(), c.logged)) << c.logged;
        }
    }
    // The data is from the first case; the four failures after it left _D alone.
    EXPECT_EQ(Var("_D"), "ok");
    EXPECT_EQ(Line("TECNOSEND _R _D _H 31 02 AA"), 1); // a data byte missing
    EXPECT_EQ(Line("TECNOSEND _R _D _H 3Z 00"), 1);
}

} // namespace
