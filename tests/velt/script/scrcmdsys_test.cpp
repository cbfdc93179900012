/*
 * Tests the commands for settings, clock, log, use counts and sound. The fixture's host_ hands
 * them the settings store and the clock, while log_ and tones_ record what was logged and sounded.
 * TIME has two paths: with a host clock it passes on the broken-down time, without one it shifts
 * an offset from the machine's clock. That offset and the use counts outlive a single command, so
 * the tests concerned put them back or clear them first.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/cfgterm.h"
#include "scrcmdfixture.h"
#include "vireo/platform/pltime.h"

namespace {

using scrcmdtest::CommandTest;
namespace fs = std::filesystem;
using Note = vireo::platform::RecordingToneGenerator::Note;

// The terminal's real settings store on config.ini in the scratch directory.
class ConfigCommandTest : public CommandTest {
protected:
    // The commands find the store through the pointer in host_, which does not own it. Reading the
    // messages discards what was logged during setup, so a test sees only its own.
    ConfigCommandTest() : store_("config.ini") {
        host_.settings = &store_;
        log_.Messages();
    }

    CConfigFileTerm store_;
};

TEST_F(ConfigCommandTest, ConfigSetsKnownKeysByTheirType) {
    ASSERT_EQ(Line("CONFIG TERM ID 7"), 0);
    EXPECT_EQ(store_.GetInt("TERM", "ID"), 7);
    // Section and key match in any case, and a number is read up to the first character that is
    // not a digit, so 12abc stores 12.
    ASSERT_EQ(Line("CONFIG term id 12abc"), 0);
    EXPECT_EQ(store_.GetInt("TERM", "ID"), 12);
    ASSERT_EQ(Line("CONFIG TERM DESC \"Main door\""), 0);
    EXPECT_EQ(store_.GetString("TERM", "DESC"), "Main door");
    // Reading the file itself shows that the values were written out and not just kept in memory.
    const std::string file = ReadFile("config.ini");
    EXPECT_NE(file.find("ID=12\n"), std::string::npos) << file;
    EXPECT_NE(file.find("Main door"), std::string::npos) << file;

    // Kept for the comparison at the end, which shows that the refused CONFIG did not change it.
    const std::string password = store_.GetString("CONFIG", "PASSWORD");
    // The line break comes in through a variable, %_V in the table, since a command line cannot
    // hold one itself. Written out, it would split the entry in the file.
    gVars->Set("_V", "two\nlines");
    const struct {
        const char* line;
        const char* message; // null: fails without a message
    } refused[] = {
        {"CONFIG TERM NOSUCH 1", nullptr},
        {"CONFIG NOSECTION ID 1", nullptr},
        {"CONFIG CONFIG PASSWORD open", "CONFIG CONFIG:PASSWORD: secret key refused"},
        {"CONFIG PROTBYTE CRYPT KEY", "secret key refused"},
        {"CONFIG TERM DESC %_V", "CONFIG TERM:DESC: line break refused"},
        {"CONFIG LOG FILE ../outside.log", "CONFIG LOG:FILE not written"},
        {"CONFIG TERM ID", "require 4 arguments"},
    };
    log_.Messages();
    for (const auto& c : refused) {
        EXPECT_EQ(Line(c.line), 1) << c.line;
        const auto messages = log_.Messages();
        if (c.message == nullptr) {
            EXPECT_TRUE(messages.empty()) << c.line;
        } else {
            EXPECT_TRUE(Logged(messages, c.message)) << c.line;
        }
    }
    EXPECT_EQ(store_.GetString("CONFIG", "PASSWORD"), password);
    EXPECT_EQ(store_.GetString("TERM", "DESC"), "Main door");
    EXPECT_EQ(store_.GetString("LOG", "FILE"), "log.log");
}

TEST_F(ConfigCommandTest, ConfigDefaultRestoresTheDefaults) {
    ASSERT_EQ(Line("CONFIG TERM ID 7"), 0);
    ASSERT_EQ(Line("CONFIGDEFAULT"), 0);
    EXPECT_EQ(store_.GetInt("TERM", "ID"), 1);
    // The fallback of -1 would show a key missing from the file, so 1 proves that the default was
    // written there too.
    EXPECT_EQ(store_.GetIntFromFile("TERM", "ID", -1), 1);
    // With no settings store both commands must fail with a message and not follow the null
    // pointer.
    host_.settings = nullptr;
    EXPECT_EQ(Line("CONFIGDEFAULT"), 1);
    EXPECT_EQ(Line("CONFIG TERM ID 3"), 1);
    EXPECT_TRUE(LoggedNow("No configuration"));
}

TEST_F(CommandTest, TimeSetsTheGivenFieldsAndKeepsTheOthers) {
    // The digits are hour, minute, second, day, month and a four-digit year. Fields left out keep
    // the fixture's time, 10:20:30 on 15 January 2026: 1230 changes only hour and minute, so the
    // second stays 30. A field cut short is ignored as well, which is why a lone 1 sets the clock
    // to the time it already had.
    const struct {
        const char* digits;
        int hour, minute, second, day, month, year;
    } cases[] = {
        {"1230", 12, 30, 30, 15, 1, 2026},
        {"123456", 12, 34, 56, 15, 1, 2026},
        {"12345601", 12, 34, 56, 1, 1, 2026},
        {"1234563112", 12, 34, 56, 31, 12, 2026},
        {"00000029022028", 0, 0, 0, 29, 2, 2028},
        {"000000010120371", 0, 0, 0, 1, 1, 2037}, // past 14 characters: ignored
        {"000000010120", 0, 0, 0, 1, 1, 2026},    // 12: no year yet
        {"1", 10, 20, 30, 15, 1, 2026},
    };
    for (const auto& c : cases) {
        clock_.set.clear();
        ASSERT_EQ(Line(std::string("TIME ") + c.digits), 0) << c.digits;
        ASSERT_EQ(clock_.set.size(), 1u) << c.digits;
        const BrokenTime& t = clock_.set[0];
        EXPECT_EQ(t.tm_hour, c.hour) << c.digits;
        EXPECT_EQ(t.tm_min, c.minute) << c.digits;
        EXPECT_EQ(t.tm_sec, c.second) << c.digits;
        EXPECT_EQ(t.tm_mday, c.day) << c.digits;
        EXPECT_EQ(t.tm_mon + 1, c.month) << c.digits;
        EXPECT_EQ(t.tm_year + 1900, c.year) << c.digits;
    }
    clock_.set.clear();
    EXPECT_EQ(Line("TIME"), 0); // nothing to set
    // Every field has its limits: hour 24, minute 60, second 60, days 0 and 32, month 13, years
    // 1969 and 2038. 29 February fails both with the kept year 2026 and with 2026 written out, as
    // that is no leap year. The quotes keep "1234 5" together as one argument.
    for (const char* digits :
         {"2400", "1260", "123460", "12345600", "12345632", "1234560113", "0000002902",
          "00000029022026", "00000001011969", "00000001012038", "12ab", "-100", "1234 5"}) {
        EXPECT_EQ(Line(std::string("TIME \"") + digits + "\""), 1) << digits;
        EXPECT_TRUE(LoggedNow("refused")) << digits;
    }
    EXPECT_TRUE(clock_.set.empty());
    // The digits are fine but the clock reports an error, and TIME must pass that on.
    clock_.result = 1;
    EXPECT_EQ(Line("TIME 1200"), 1);
    EXPECT_TRUE(LoggedNow("TIME 1200: clock not kept"));
}

// The clock counts from 1970 UTC: in a zone an hour east of Greenwich, the first local hour of
// 1970 lies before it and is refused; one o'clock is the clock's first second.
TEST_F(CommandTest, TimeRefusesALocalTimeBeforeTheEpoch) {
    CTimeZone& zone = TermZone();
    // In this notation the offset is what must be added to local time to get UTC, so -1 means one
    // hour ahead of it.
    zone.SetZone("ECT-1ECD");
    zone.SetDaylightRules("0", "0");
    zone.RecomputeRules();
    EXPECT_EQ(Line("TIME 00000001011970"), 1);
    EXPECT_TRUE(LoggedNow("TIME 00000001011970 refused"));
    // 00:59:59 local time is one second before the epoch, the last value to be refused; 01:00:00
    // is exactly 0.
    EXPECT_EQ(Line("TIME 00595901011970"), 1);
    EXPECT_TRUE(clock_.set.empty());
    EXPECT_EQ(Line("TIME 01000001011970"), 0);
    ASSERT_EQ(clock_.set.size(), 1u);
    EXPECT_EQ(zone.FromLocal(clock_.set[0]), 0);
}

TEST_F(CommandTest, TimeMovesTheTerminalsClockNotTheMachines) {
    // Without a clock in host_ the command takes the other path and shifts the terminal's own
    // time.
    host_.clock = nullptr;
    ASSERT_FALSE(GetRealClock());
    ASSERT_EQ(Line("TIME 00000001012030"), 0);
    BrokenTime now;
    GetLocalNow(&now);
    EXPECT_EQ(now.tm_year + 1900, 2030);
    EXPECT_EQ(now.tm_mon, 0);
    EXPECT_EQ(now.tm_mday, 1);
    EXPECT_EQ(now.tm_hour, 0);
    // The machine's clock is where it was: the terminal's clock is the offset from it.
    EXPECT_GT(GetClockOffset(), 3 * 365 * 86400LL);
    EXPECT_EQ(Now() - vireo::platform::WallSeconds(), GetClockOffset());
    EXPECT_TRUE(LoggedNow("SCRIPT:settime 01/01/2030 00:00"));
    // Setting the terminal to the machine's time brings the offset back to 0, so later tests do
    // not run in 2030.
    SetTime(vireo::platform::WallSeconds());
    EXPECT_EQ(GetClockOffset(), 0);
}

TEST_F(CommandTest, LogWritesTheTickAndTheText) {
    ASSERT_EQ(Line("LOG 3 hello  world"), 0);
    const auto messages = log_.Messages();
    ASSERT_EQ(messages.size(), 1u);
    // "CScript: " and the tick in ten digits, then the text.
    const std::string& m = messages[0];
    // 9 for the prefix, 10 for the tick and 12 for " hello world", in which the double blank has
    // become one.
    ASSERT_EQ(m.size(), 9u + 10u + 12u) << m;
    EXPECT_EQ(m.substr(0, 9), "CScript: ");
    EXPECT_EQ(m.substr(9, 10).find_first_not_of("0123456789"), std::string::npos) << m;
    EXPECT_EQ(m.substr(19), " hello world");
    ASSERT_EQ(Line("LOG 7 not shown"), 0); // below the log's threshold
    EXPECT_TRUE(log_.Messages().empty());
    for (const char* line : {"LOG 11 x", "LOG -1 x"}) {
        EXPECT_EQ(Line(line), 1) << line;
        EXPECT_TRUE(LoggedNow("refused")) << line;
    }
    EXPECT_EQ(Line("LOG 3"), 1);
}

TEST_F(CommandTest, StatisticsWritesAndClearsTheUseCounts) {
    // Writes the counts and clears them, so the figures below start from zero.
    ASSERT_EQ(Line("STATISTICS"), 0); // whatever earlier runs counted
    // SLEN stands on three lines and CRC8 on one, and the report below shows just these numbers
    // after two runs: a line counts when its command is first bound, not each time it is executed.
    const std::string path = Write("s.scr", "SLEN _A x\nSLEN _B yy\nCRC8 _C z\nSLEN _A x\n");
    CScript script(path);
    ASSERT_EQ(script.Run(path), 0);
    ASSERT_EQ(script.Run(path), 0); // bound already: not counted again
    ASSERT_EQ(Line("STATISTICS"), 0);
    // The names come out in alphabetical order, and STATISTICS counts its own line before it
    // writes. The next call then finds only itself.
    EXPECT_EQ(ReadFile("script.sta"), "CRC8                      1\n"
                                      "SLEN                      3\n"
                                      "STATISTICS                1\n");
    ASSERT_EQ(Line("STATISTICS"), 0);
    EXPECT_EQ(ReadFile("script.sta"), "STATISTICS                1\n");
}

TEST_F(CommandTest, SoundGoesToTheBuzzer) {
    // BEEP 0 is recorded as a silent note of the given length, whereas SPEAKER 0 records nothing;
    // SPEAKER otherwise sounds for 100.
    const struct {
        const char* line;
        std::vector<Note> notes;
    } cases[] = {
        {"BEEP 440 200", {{440, 200}}},
        {"BEEP 0 50", {{0, 50}}},
        {"SPEAKER 880", {{880, 100}}},
        {"SPEAKER 0", {}},
        {"PLAY 7 CDE", {}},
        {"WAV", {}},
    };
    for (const auto& c : cases) {
        // The return code is left unchecked here, as only the recorded notes matter for these
        // rows.
        Line(c.line);
        EXPECT_EQ(tones_.Take(), c.notes) << c.line;
    }
    for (const char* mode : {"0", "1"}) {
        ASSERT_EQ(Line(std::string("PLAY ") + mode + " CDEC"), 0);
        // Only notes with a frequency count, so pauses that PLAY may put between them do not
        // disturb the total of four.
        int sounded = 0;
        for (const Note& n : tones_.Take())
            sounded += n.freqHz > 0;
        EXPECT_EQ(sounded, 4) << mode;
    }
    for (const char* line : {"BEEP 440 -1", "BEEP -5 10", "BEEP 30000 10", "BEEP 440 20000",
                             "SPEAKER -1", "SPEAKER 99999"}) {
        EXPECT_EQ(Line(line), 1) << line;
        EXPECT_TRUE(LoggedNow("out of range")) << line;
    }
    for (const char* line : {"BEEP 440", "PLAY 1", "SLEEP", "SPEAKER"}) {
        EXPECT_EQ(Line(line), 1) << line;
        EXPECT_TRUE(LoggedNow("require")) << line;
    }
    // Neither a value out of range nor a missing argument may reach the buzzer, not even in part.
    EXPECT_TRUE(tones_.Take().empty());
    EXPECT_EQ(Line("SLEEP 1"), 0);
    // A negative time must return at once; taken as a large unsigned number it would stall the
    // test.
    EXPECT_EQ(Line("SLEEP -2147483648"), 0);
}

} // namespace
