/*
 * Checks the conversion between UTC seconds and a terminal's local time, the daylight rules behind
 * it, the calendar helpers, and a clock kept as an offset from the machine's. A zone is given its
 * text and then two rules, and each conversion uses the boundaries of the year being converted.
 * Setting the time stores the offset in a file, from which the next start loads it. The names, the
 * country, the terminal's zone and the offset are shared by the process, so a change outlasts its
 * test unless it is undone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "logcapture.h"
#include "vireo/core/datetime.h"
#include "vireo/platform/plfile.h"

namespace fs = std::filesystem;

namespace {

std::string Fields(const BrokenTime& tm) {
    char text[64];
    FormatTime(text, sizeof text, "%Y-%m-%d %H:%M:%S", tm);
    return text;
}

std::string Local(const CTimeZone& zone, int64_t t) {
    BrokenTime tm;
    zone.ToLocal(t, &tm);
    return Fields(tm);
}

// Takes year and month as people write them and turns them into the counts from 1900 and from 0
// that the fields use. Values out of range pass through: month 13 becomes tm_mon 12, which the
// carrying tests of MakeTime rely on.
BrokenTime Civil(int y, int mon, int d, int h = 0, int mi = 0, int s = 0) {
    BrokenTime tm;
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return tm;
}

// The zone the terminal starts with, with the configuration's default rules, for 2006.
struct DefaultZone : ::testing::Test {
    CTimeZone zone;
    void SetUp() override {
        zone.SetZone("ECT-1ECD");
        // A rule is one digit for the weekday with 0 as Sunday, two for the month, one for the
        // occurrence, two for the hour and two for the minute. Thus 0 03 5 02 00 is the last
        // Sunday of March at 02:00, and 0 10 5 03 00 the last Sunday of October at 03:00.
        zone.SetDaylightRules("00350200", "01050300");
        zone.RecomputeRules(2006);
    }
};

TEST(ZoneText, NameHoursAndDaylightName) {
    // The first three characters are the name, even if one is a digit. Digits and minus signs
    // after them give the hours, positive to the west, so -1 is -3600 seconds; what remains is the
    // daylight name. The minus may stand between digits: 1-2 is 12 hours, negative. A plus ends
    // the number before it starts and goes to the daylight name, and 999 hours count as 0.
    struct {
        const char* text;
        const char* name;
        int offset;
        const char* daylight;
    } cases[] = {
        {"ECT-1ECD", "ECT", -3600, "ECD"},
        {"EST+5EDT", "EST", 0, "+5EDT"},
        {"EST5EDT", "EST", 18000, "EDT"},
        {"AB1-2C", "AB1", -7200, "C"},
        {"GMT", "GMT", 0, ""},
        {"X", "X", 0, ""},
        {"ZZZ1-2Q", "ZZZ", -43200, "Q"},
        {"BAD999X", "BAD", 0, "X"},
    };
    for (auto& c : cases) {
        CTimeZone z;
        z.SetZone(c.text);
        EXPECT_EQ(z.GetZoneName(), c.name) << c.text;
        EXPECT_EQ(z.GetOffset(), c.offset) << c.text;
        EXPECT_EQ(z.GetDaylightName(), c.daylight) << c.text;
    }
}

TEST_F(DefaultZone, RulesOf2006) {
    // The boundaries are local clock readings, not true instants. Adding the offset gives the
    // instant of the start, 1143338400 - 3600 = 1143334800. The end needs the delta as well,
    // 1162090800 - 3600 - 3600 = 1162083600. The next test checks both instants.
    EXPECT_EQ(zone.GetDstStart(), 1143338400); // 26/03/2006 02:00 counted as UTC
    EXPECT_EQ(zone.GetDstEnd(), 1162090800);   // 29/10/2006 03:00
    EXPECT_EQ(zone.GetDelta(), -3600);
}

TEST_F(DefaultZone, BothBoundariesOf2006) {
    struct {
        int64_t utc;
        const char* local;
    } cases[] = {
        {1143334799, "2006-03-26 01:59:59"},
        {1143334800, "2006-03-26 03:00:00"},
        {1162083599, "2006-10-29 02:59:59"},
        {1162083600, "2006-10-29 02:00:00"},
        {1136073600 + 12 * 3600, "2006-01-01 13:00:00"},
        {1151712000 + 12 * 3600, "2006-07-01 14:00:00"},
    };
    for (auto& c : cases)
        EXPECT_EQ(Local(zone, c.utc), c.local) << c.utc;
}

TEST_F(DefaultZone, RulesApplyToTheYearOfTheTimeConverted) {
    // 2024: last Sunday of March is the 31st, of October the 27th.
    EXPECT_EQ(Local(zone, MakeTime(Civil(2024, 3, 31, 0, 59, 59))), "2024-03-31 01:59:59");
    // The fixture worked out its rules for 2006, where this day would already be in daylight time;
    // the change must still fall on the date of 2024.
    EXPECT_EQ(Local(zone, MakeTime(Civil(2024, 3, 31, 1))), "2024-03-31 03:00:00");
    EXPECT_EQ(Local(zone, MakeTime(Civil(2024, 10, 27, 1))), "2024-10-27 02:00:00");
}

TEST(Rules, FifthAndFourthOccurrence) {
    // March 2006 has five Fridays: 3, 10, 17, 24, 31.
    EXPECT_EQ(CTimeZone::RuleTime("50350000", 2006), MakeTime(Civil(2006, 3, 31)));
    EXPECT_EQ(CTimeZone::RuleTime("50340000", 2006), MakeTime(Civil(2006, 3, 24)));
    // February 2006 has four Sundays: N = 5 gives the fourth.
    EXPECT_EQ(CTimeZone::RuleTime("00250000", 2006), MakeTime(Civil(2006, 2, 26)));
    // Zeros and an empty text both mean that there is no rule and give 0, whereas a malformed rule
    // gives -1.
    EXPECT_EQ(CTimeZone::RuleTime("00000000", 2006), 0);
    EXPECT_EQ(CTimeZone::RuleTime("", 2006), 0);
}

TEST(Rules, OutOfRangeMeansNoDaylightSavingWithAWarning) {
    // In order: month 73, month 13, month 0, occurrence 6, hour 24, minute 60, seven characters,
    // nine characters, letters, and a hexadecimal prefix.
    const char* bad[] = {"07350200", "01330200", "00000200",  "00360200", "00352400",
                         "00350260", "0035020",  "003502000", "abcdefgh", "0x350200"};
    for (const char* rule : bad) {
        LogCapture cap(kLevelWarning);
        CTimeZone z;
        z.SetZone("ECT-1ECD");
        z.SetDaylightRules(rule, "01050300");
        EXPECT_EQ(z.GetDelta(), 0) << rule;
        EXPECT_EQ(CTimeZone::RuleTime(rule, 2006), -1) << rule;
        // With the delta at 0 only the zone's one hour is added, even in July.
        EXPECT_EQ(Local(z, 1151712000), "2006-07-01 01:00:00") << rule;
        auto lines = cap.Messages();
        // One warning in all: neither RuleTime nor the conversion adds another.
        ASSERT_EQ(lines.size(), 1u) << rule;
        EXPECT_NE(lines[0].find("no daylight saving"), std::string::npos) << lines[0];
    }
}

TEST(Rules, ZeroRuleDisablesQuietly) {
    LogCapture cap(kLevelWarning);
    CTimeZone z;
    z.SetZone("ECT-1ECD");
    z.SetDaylightRules("00000000", "01050300");
    EXPECT_EQ(z.GetDelta(), 0);
    EXPECT_EQ(z.GetDstStart(), 0);
    EXPECT_TRUE(cap.Messages().empty());
}

TEST_F(DefaultZone, FromLocalInvertsToLocal) {
    // Every quarter hour of 2006, but the repeated hour of October, comes back unchanged.
    const int64_t begin = MakeTime(Civil(2006, 1, 1)), end = MakeTime(Civil(2007, 1, 1));
    for (int64_t t = begin; t < end; t += 900) {
        BrokenTime tm;
        zone.ToLocal(t, &tm);
        // Two hours of UTC both read 02:00 to 02:59 here, and FromLocal can give back only one of
        // them.
        if (t >= 1162080000 && t < 1162087200) continue; // 02:00-02:59 local, twice
        ASSERT_EQ(zone.FromLocal(tm), t) << Fields(tm);
    }
    // The skipped spring hour reads as standard time; the repeated hour as daylight time.
    EXPECT_EQ(zone.FromLocal(Civil(2006, 3, 26, 2, 30)), MakeTime(Civil(2006, 3, 26, 1, 30)));
    // As daylight time, 02:30 is two hours ahead of UTC and gives 00:30; an hour later on the
    // clock, 03:30 is standard time again and gives 02:30.
    EXPECT_EQ(zone.FromLocal(Civil(2006, 10, 29, 2, 30)), MakeTime(Civil(2006, 10, 29, 0, 30)));
    EXPECT_EQ(zone.FromLocal(Civil(2006, 10, 29, 3, 30)), MakeTime(Civil(2006, 10, 29, 2, 30)));
}

TEST(Calendar, LeapYearsAndMonthLengths) {
    EXPECT_EQ(DaysInMonth(2, 2000), 29);
    EXPECT_EQ(DaysInMonth(2, 1900), 28);
    EXPECT_EQ(DaysInMonth(2, 2024), 29);
    EXPECT_EQ(DaysInMonth(4, 2023), 30);
    EXPECT_EQ(DaysInMonth(0, 2023), 31);  // clamped to January
    EXPECT_EQ(DaysInMonth(13, 2023), 31); // clamped to December
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_FALSE(IsLeapYear(2100));
}

TEST(Calendar, DayOfWeek) {
    EXPECT_EQ(DayOfWeek(1, 1, 1970), 4);
    EXPECT_EQ(DayOfWeek(26, 3, 2006), 0);
    EXPECT_EQ(DayOfWeek(29, 2, 2000), 2);
    EXPECT_EQ(DayOfWeek(1, 1, 2100), 5);
    // An impossible date gives 0, which is also Sunday, so the result alone does not tell the two
    // apart.
    EXPECT_EQ(DayOfWeek(30, 2, 2006), 0); // no such date
    EXPECT_EQ(DayOfWeek(1, 13, 2006), 0);
}

TEST(Calendar, MakeTimeCarriesMonthsAndDays) {
    EXPECT_EQ(MakeTime(Civil(1970, 1, 1)), 0);
    EXPECT_EQ(MakeTime(Civil(2006, 13, 1)), MakeTime(Civil(2007, 1, 1)));
    EXPECT_EQ(MakeTime(Civil(2006, 0, 1)), MakeTime(Civil(2005, 12, 1)));
    EXPECT_EQ(MakeTime(Civil(2006, 1, 32)), MakeTime(Civil(2006, 2, 1)));
    EXPECT_EQ(MakeTime(Civil(2038, 1, 19, 3, 14, 8)), 2147483648LL); // past 32 bits
    // Here -1 is an ordinary result, the last second before 1970, and not a sign of failure.
    EXPECT_EQ(MakeTime(Civil(1969, 12, 31, 23, 59, 59)), -1);
    BrokenTime tm;
    UtcFields(4107542400LL, &tm);
    EXPECT_EQ(Fields(tm), "2100-03-01 00:00:00");
    EXPECT_EQ(tm.tm_wday, 1);
    // The day of the year counts from 0: 31 + 28 = 59 days come before 1 March, as 2100 is not a
    // leap year.
    EXPECT_EQ(tm.tm_yday, 59);
}

TEST(Names, TablesAndBounds) {
    EXPECT_STREQ(GetMonthName(0), " Gennaio ");
    // A month out of range falls back to January at both ends, unlike DaysInMonth, which clamps 13
    // to December.
    EXPECT_STREQ(GetMonthName(13), " Gennaio ");
    EXPECT_STREQ(GetMonthName(9), "Settembre");
    EXPECT_STREQ(GetDayName(7), " Domenica  ");
    EXPECT_STREQ(GetDayName(3), " Mercoledi'");
    SetDayName(1, "Monday");
    SetDayName(1, nullptr); // leaves it
    EXPECT_STREQ(GetDayName(1), "Monday");
    SetDayName(1, "  Lunedi'  ");
    SetMonthName(-4, "Jan"); // entry 1
    EXPECT_STREQ(GetMonthName(1), "Jan");
    // Puts the shared table back, padding included, so that later tests do not find Jan in it.
    SetMonthName(1, " Gennaio ");
    EXPECT_EQ(GetCountry(), 39);
    SetCountry(41);
    EXPECT_EQ(GetCountry(), 41);
    SetCountry(39);
}

class ClockDir : public ::testing::Test {
protected:
    // Each test gets a directory named after itself, emptied first so that files of an interrupted
    // run cannot be taken for its own.
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vireo-clock-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        file_ = (dir_ / kClockOffsetFile).string();
    }
    void TearDown() override {
        LoadClockOffset(nullptr); // back to the machine's clock, nothing kept
        fs::remove_all(dir_);
    }
    std::string Read() {
        std::ifstream in(file_);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    fs::path dir_;
    std::string file_;
};

TEST_F(ClockDir, OffsetIsKeptAcrossARestart) {
    EXPECT_FALSE(GetRealClock()); // the machine's clock is left alone by default
    LoadClockOffset(file_.c_str());
    EXPECT_EQ(GetClockOffset(), 0);
    const int64_t target = Now() + 5 * 86400;
    EXPECT_EQ(SetTime(target), 0);
    const int64_t offset = GetClockOffset();
    // Seconds may turn between reading the clock and setting it, hence the tolerance.
    EXPECT_NEAR(static_cast<double>(offset), 5 * 86400.0, 2.0);
    EXPECT_EQ(Read(), std::to_string(offset) + "\n");
    EXPECT_FALSE(fs::exists(file_ + ".tmp"));

    LoadClockOffset(nullptr); // as a new process starts
    EXPECT_EQ(GetClockOffset(), 0);
    LoadClockOffset(file_.c_str());
    EXPECT_EQ(GetClockOffset(), offset);
    EXPECT_NEAR(static_cast<double>(Now()), static_cast<double>(target), 3.0);
}

TEST_F(ClockDir, SettingTheCurrentSecondWritesNothing) {
    LoadClockOffset(file_.c_str());
    // Starts the write count afresh, so that it covers only what SetTime writes.
    vireo::platform::SetWriteFaults({});
    int64_t now = Now();
    // Retried in the rare case the second turns between reading and setting.
    for (int i = 0; i < 3 && SetTime(now) == 0 && vireo::platform::WriteCount() != 0; ++i) {
        vireo::platform::SetWriteFaults({});
        now = Now();
    }
    EXPECT_EQ(vireo::platform::WriteCount(), 0);
    EXPECT_FALSE(fs::exists(file_));
}

TEST_F(ClockDir, MalformedOffsetFileReadsAsZero) {
    std::ofstream(file_) << "12abc\n";
    LogCapture cap(kLevelWarning);
    LoadClockOffset(file_.c_str());
    // Digits followed by other text are refused as a whole: the offset is 0, not 12.
    EXPECT_EQ(GetClockOffset(), 0);
    EXPECT_EQ(cap.Messages().size(), 1u);
}

TEST_F(ClockDir, SetLocalTimeAndLogSetTime) {
    LoadClockOffset(file_.c_str());
    CTimeZone& zone = TermZone();
    zone.SetZone("ECT-1ECD");
    zone.SetDaylightRules("00350200", "01050300");
    // A summer afternoon of 2030 in local time: UTC is two hours earlier.
    ASSERT_EQ(SetLocalTime(Civil(2030, 7, 10, 15, 30, 0)), 0);
    EXPECT_NEAR(static_cast<double>(Now()),
                static_cast<double>(MakeTime(Civil(2030, 7, 10, 13, 30, 0))), 2.0);
    EXPECT_EQ(zone.GetDstStart(), MakeTime(Civil(2030, 3, 31, 2))); // the new year's rules
    LogCapture cap(kLevelNotice);
    LogSetTime("MONITOR");
    auto lines = cap.Messages();
    ASSERT_EQ(lines.size(), 1u);
    // The expected text stops inside the minutes, so any time from 15:30 to 15:39 matches and a
    // slow run does not fail.
    EXPECT_EQ(lines[0].rfind("TEST :MONITOR:settime 10/07/2030 15:3", 0), 0u) << lines[0];
    char now[32];
    FormatNow(now, sizeof now, "%Y%m%d");
    EXPECT_STREQ(now, "20300710");
    // The terminal's zone is shared, so the rules are cleared for the tests that follow.
    zone.SetDaylightRules("", "");
}

} // namespace
