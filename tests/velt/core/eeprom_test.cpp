/*
 * Tests the Eeprom class, which keeps a running flag and an alarm history in a 256-byte file. The
 * fixture gives each test an empty directory and captures the log; the tests then change the
 * content through one Eeprom object and check it through a new one or from the raw bytes. The last
 * test injects write faults to check that a rewrite replaces the file as a whole.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "core/eeprom.h"
#include "logcapture.h"
#include "vireo/platform/plfile.h"

namespace fs = std::filesystem;
namespace pl = vireo::platform;

namespace {

class EepromTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("eeprom_" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        path_ = (dir_ / "eeprom.bin").string();
    }
    void TearDown() override {
        // Write faults are process-wide, so they are cleared even when an assertion ends a test
        // early; otherwise the next test would inherit them.
        pl::SetWriteFaults({});
        fs::remove_all(dir_);
    }
    std::string Content() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    fs::path dir_;
    std::string path_;
    LogCapture log_{kLevelVerbose};
    void NoPrefix() { log_.Log().SetNamePrefix(0); }
};

TEST_F(EepromTest, MissingFileIsFormattedWithAlarmZeroAndKeptReadOnly) {
    NoPrefix();
    Eeprom eeprom(path_.c_str());
    auto lines = log_.Messages();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Eeprom: Format eeprom");
    EXPECT_EQ(lines[1], "Eeprom: Alarm code 0");
    std::string data = Content();
    ASSERT_EQ(data.size(), 256u);
    EXPECT_EQ(data[0], 'Z');
    EXPECT_EQ(data[1], 'i');
    EXPECT_EQ(data[3], 1);
    EXPECT_EQ(data[15], 0);
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_FALSE(fs::exists(path_ + ".tmp"));
}

TEST_F(EepromTest, ContentSurvivesAReopenWithTimesMostSignificantByteFirst) {
    {
        Eeprom eeprom(path_.c_str());
        EXPECT_EQ(eeprom.SetByte(Eeprom::kRunningFlag, 1), 0);
        eeprom.AddAlarm(Eeprom::kAlarmUncleanStop);
    }
    Eeprom again(path_.c_str());
    EXPECT_EQ(again.GetByte(Eeprom::kRunningFlag), 1);
    // Formatting the new file already recorded alarm 0, so the alarm added above is number 1.
    ASSERT_EQ(again.GetAlarmCount(), 2);
    int code = -1;
    int64_t when = 0;
    ASSERT_EQ(again.GetAlarm(1, &code, &when), 0);
    EXPECT_EQ(code, 1);
    std::string data = Content();
    uint32_t stored = 0;
    // Bytes 21 to 24 hold the time of alarm 1. The cast to uint8_t matters where char is signed: a
    // byte of 0x80 or more would be sign-extended and overwrite the higher bits.
    for (int b = 0; b < 4; ++b)
        stored = (stored << 8) | static_cast<uint8_t>(data[21 + b]);
    EXPECT_EQ(stored, static_cast<uint32_t>(when));
    EXPECT_GT(when, 1600000000);
}

TEST_F(EepromTest, HistoryStoresFortyEightRecordsAndCountsToFifty) {
    Eeprom eeprom(path_.c_str());
    for (int i = 1; i < 60; ++i)
        eeprom.AddAlarm(i % 7);
    EXPECT_EQ(eeprom.GetAlarmCount(), Eeprom::kMaxCount);
    int code = -1;
    EXPECT_EQ(eeprom.GetAlarm(47, &code, nullptr), 0);
    // Record 0 comes from formatting, so record i holds the alarm of round i, and record 47 must
    // give 47 % 7 = 5. Later alarms raise the count up to kMaxCount but are not stored; had round
    // 59 overwritten this record, the code would be 3.
    EXPECT_EQ(code, 47 % 7);
    EXPECT_EQ(eeprom.GetAlarm(48, &code, nullptr), 1);
    EXPECT_EQ(Content().size(), 256u);
    Eeprom again(path_.c_str());
    EXPECT_EQ(again.GetAlarmCount(), Eeprom::kMaxCount);
    EXPECT_EQ(again.ClearAlarms(), 0);
    EXPECT_EQ(again.GetAlarmCount(), 0);
}

TEST_F(EepromTest, ACrashAtAnyWriteLeavesTheOldOrTheNewContentWhole) {
    std::string before;
    std::string after;
    {
        Eeprom eeprom(path_.c_str());
        before = Content();
        eeprom.SetByte(Eeprom::kRunningFlag, 1);
        after = Content();
        eeprom.SetByte(Eeprom::kRunningFlag, 0);
    }
    ASSERT_NE(before, after);
    for (bool cut : {false, true}) {
        for (long at = 1; at <= 3; ++at) {
            SCOPED_TRACE(testing::Message() << "cut " << cut << " at " << at);
            Eeprom eeprom(path_.c_str());
            ASSERT_EQ(Content(), before);
            pl::WriteFaults faults; // counts the writes from here
            (cut ? faults.cutAt : faults.failAt) = at;
            faults.crash = true;
            pl::SetWriteFaults(faults);
            int r = eeprom.SetByte(Eeprom::kRunningFlag, 1);
            pl::SetWriteFaults({});
            std::string now = Content();
            EXPECT_TRUE(now == before || now == after);
            // a failed rewrite says so and leaves the old file
            if (r != 0) {
                EXPECT_EQ(now, before);
            }
            // The first write must fail, whereas a rewrite may need fewer than three, so at 2 or 3
            // the fault may not be reached and success is allowed.
            if (at == 1) {
                EXPECT_NE(r, 0);
            }
            // The flag goes back to 0 with faults off, so the next round again starts from the
            // content in before.
            Eeprom fix(path_.c_str());
            fix.SetByte(Eeprom::kRunningFlag, 0);
        }
    }
}

} // namespace
