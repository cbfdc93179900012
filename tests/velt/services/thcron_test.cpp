/*
 * Checks the crontab rules on their own and then the thread that applies them, one round at a
 * time. The first tests parse single lines and ask whether they are due at a given moment. The
 * others set the fake clock, call Tick() and look at what the scripts echoed, what was logged and
 * which files are left. Work tied to the minute is done in the first round that sees a new minute,
 * so the order of clock changes and ticks decides what each round does.
 */
#include "services/thcron.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/cfgterm.h"
#include "core/filerights.h"
#include "fakeclock.h"
#include "scriptfixture.h"
#include "services/crontab.h"

namespace {

using scripttest::EchoLog;

// Due() compares broken-down fields; taking them in UTC makes the results independent of the time
// zone of the machine.
BrokenTime Utc(int64_t t) {
    BrokenTime tm;
    UtcFields(t, &tm);
    return tm;
}

TEST(Crontab, WhichLinesCount) {
    struct Case {
        const char* text;
        bool counts;
        const char* script;
    };
    // Blanks and tabs separate the fields in any number. The script is the fourth word alone, so
    // further words and a trailing carriage return are dropped. A line under six characters can't
    // count, nor can one whose script is missing.
    const Case cases[] = {
        {"7 30 * bell.scr", true, "bell.scr"},
        {" 7\t30  *  bell.scr extra words\r", true, "bell.scr"},
        {"# 7 30 * bell.scr", false, ""},
        {"1 2 3", false, ""},  // five characters
        {"1 2 3 ", false, ""}, // six, but no script
        {"1 2 3 a", true, "a"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        CronLine line;
        EXPECT_EQ(crontab::Parse(c.text, line), c.counts) << c.text;
        if (c.counts) {
            EXPECT_EQ(line.script, c.script) << c.text;
        }
    }
}

TEST(Crontab, WhenALineIsDue) {
    struct Case {
        const char* text;
        int64_t at;
        bool due;
    };
    // The hour comes first, then the minute and the weekday: "7 30 *" is 7:30 on any day. Seconds
    // don't matter, so 7:30:59 is still due. At() takes day, hour, minute and second, and the days
    // lie in January 2024.
    const Case cases[] = {
        {"7 30 * bell.scr", FakeClock::At(3, 7, 30, 0), true},
        {"7 30 * bell.scr", FakeClock::At(6, 7, 30, 59), true},
        {"7 30 * bell.scr", FakeClock::At(3, 7, 31, 0), false},
        {"7 30 * bell.scr", FakeClock::At(3, 19, 30, 0), false},
        // every full hour on Mondays (2024-01-01, -08 are Mondays)
        {"* 0 1 x.scr", FakeClock::At(1, 13, 0, 0), true},
        {"* 0 1 x.scr", FakeClock::At(8, 0, 0, 0), true},
        {"* 0 1 x.scr", FakeClock::At(2, 13, 0, 0), false},
        {"* 0 1 x.scr", FakeClock::At(1, 13, 1, 0), false},
        // a field that is not a number counts as 0; a sign and leading zeros are read
        {"x y * s.scr", FakeClock::At(3, 0, 0, 0), true},
        {"x y * s.scr", FakeClock::At(3, 1, 0, 0), false},
        {"+7 07 * s.scr", FakeClock::At(3, 7, 7, 0), true},
        // no lists, ranges or steps: they read as their leading number
        {"7,8 * * s.scr", FakeClock::At(3, 8, 0, 0), false},
        {"7-9 * * s.scr", FakeClock::At(3, 7, 0, 0), true},
        {"*/5 * * s.scr", FakeClock::At(3, 5, 0, 0), false},
        {"*/5 * * s.scr", FakeClock::At(3, 0, 0, 0), true},
        {"99999999999 * * s.scr", FakeClock::At(3, 0, 0, 0), false},
        // Sunday is 0 (2024-01-07)
        {"* * 0 s.scr", FakeClock::At(7, 9, 9, 0), true},
        {"* * 7 s.scr", FakeClock::At(7, 9, 9, 0), false},
    };
    for (const Case& c : cases) {
        CronLine line;
        ASSERT_TRUE(crontab::Parse(c.text, line)) << c.text;
        EXPECT_EQ(crontab::Due(line, Utc(c.at)), c.due) << c.text << " at " << c.at;
    }
}

// Makes Setup() public so that a test can call it and then run the rounds by hand, without
// starting a thread.
class SteppedCron : public CThreadCron {
public:
    using CThreadCron::CThreadCron;
    using CThreadCron::Setup;
};

class Cron : public scripttest::ScriptTest {
protected:
    Cron() : config_("config.ini"), context_(config_) {
        // The debug level lets through the lower-ranked messages that the tests look for, and the
        // two zero times keep Tick() from waiting.
        log_.Log().SetLevel(kLevelDebug);
        settings_.pollMs = 0;
        settings_.triggerSettleMs = 0;
        Write("bell.scr", "TESTECHO bell\n");
        Write("x.scr", "TESTECHO x\n");
    }
    CConfigFileTerm config_;
    TermContext context_;
    CronSettings settings_;
    FakeClock clock_;
};

TEST_F(Cron, ACrontabLineRunsItsScriptAtItsMinute) {
    Write("crontab", "7 30 * bell.scr\n* 0 1 x.scr\n# 7 30 * bell.scr\n");
    SteppedCron cron(context_, settings_, clock_);
    // Each step is one round of the thread across the minute boundary.
    const struct {
        int64_t at;
        std::vector<std::string> ran;
    } steps[] = {
        {FakeClock::At(3, 7, 29, 58), {}},      {FakeClock::At(3, 7, 29, 59), {}},
        {FakeClock::At(3, 7, 30, 0), {"bell"}}, {FakeClock::At(3, 7, 30, 0), {}},
        {FakeClock::At(3, 7, 30, 31), {}},      {FakeClock::At(3, 7, 31, 0), {}},
        {FakeClock::At(8, 13, 0, 1), {"x"}},    {FakeClock::At(8, 13, 0, 2), {}},
    };
    for (const auto& step : steps) {
        clock_.now = step.at;
        cron.Tick();
        EXPECT_EQ(EchoLog().Take(), step.ran) << step.at;
    }
    EXPECT_TRUE(Logged(log_.Messages(), "Cron : 7 30 * bell.scr"));
    // The rules were worked out at each new minute, and the clock never set.
    EXPECT_EQ(clock_.recomputes, 4);
    EXPECT_TRUE(clock_.set.empty());
}

TEST_F(Cron, WithoutSyncCmosTheRulesAreLeftAlone) {
    // SYNCCMOS is what makes a new minute work the rules out again; with 0 the count stays at zero
    // even though this tick is in a new minute.
    config_.SetInt("CRON", "SYNCCMOS", 0);
    SteppedCron cron(context_, settings_, clock_);
    clock_.now = FakeClock::At(3, 7, 0, 0);
    cron.Tick();
    EXPECT_EQ(clock_.recomputes, 0);
}

TEST_F(Cron, AMissingCrontabIsReportedEveryMinuteAndTheLogIsStillChecked) {
    config_.SetInt("LOG", "LIMIT", 200);
    config_.SetString("LOG", "SCRIPT", "logscr.scr");
    Write("logscr.scr", "TESTECHO rotated\n");
    log_.Log().SetFile("log.log");
    SteppedCron cron(context_, settings_, clock_);
    clock_.now = FakeClock::At(3, 7, 0, 0);
    cron.Tick();
    // The log holds less than the limit: checked, not moved.
    std::vector<std::string> messages = log_.Messages();
    EXPECT_TRUE(Logged(messages, "crontab"));
    EXPECT_TRUE(Logged(messages, "Check log "));
    EXPECT_FALSE(std::filesystem::exists("log.old"));
    EXPECT_TRUE(EchoLog().Take().empty());

    // Ten lines of 28 characters are 280 even without what the log adds to each, so the limit of
    // 200 is passed.
    for (int i = 0; i < 10; ++i)
        log_.Log().Print(kLevelNotice, "filling the log file, line %d", i);
    ASSERT_GE(std::filesystem::file_size("log.log"), 200u);
    // The size is looked at once a minute, so the clock has to move on before the next tick can
    // find the file too long.
    clock_.now = FakeClock::At(3, 7, 1, 0);
    cron.Tick();
    messages = log_.Messages();
    EXPECT_TRUE(Logged(messages, " exced 200"));
    std::ifstream old("log.old");
    const std::string moved((std::istreambuf_iterator<char>(old)), {});
    EXPECT_NE(moved.find("filling the log file, line 9"), std::string::npos);
    // The notice about the size is in the old file, so it was written before the move. The script
    // named in LOG:SCRIPT ran as well, as its echo shows.
    EXPECT_NE(moved.find(" exced 200"), std::string::npos);
    EXPECT_EQ(EchoLog().Take(), std::vector<std::string>{"rotated"});
    // The log goes on in a fresh file of the same name.
    log_.Log().Print(kLevelNotice, "after");
    std::ifstream fresh("log.log");
    const std::string now((std::istreambuf_iterator<char>(fresh)), {});
    EXPECT_EQ(now.find("filling"), std::string::npos);
    EXPECT_NE(now.find("after"), std::string::npos);
    log_.Log().SetFile(nullptr);
}

TEST_F(Cron, TheOldLogNeverReplacesAStateFile) {
    // The store refuses such a name; a file edited by hand may still hold it.
    scripttest::WriteText("config.ini", "[LOG]\nLIMIT=1\nFILEOLD=config.ini\n");
    CFileRights rights(".", config_, "config.ini");
    context_.files = &rights;
    log_.Log().SetFile("log.log");
    log_.Log().Print(kLevelNotice, "something");
    SteppedCron cron(context_, settings_, clock_);
    clock_.now = FakeClock::At(3, 7, 0, 0);
    cron.Tick();
    // The refusal has to leave both files as they were: the log is still under its name, and the
    // configuration has its own text and none of the log's.
    EXPECT_TRUE(Logged(log_.Messages(), "LOG:FILEOLD 'config.ini' refused"));
    EXPECT_TRUE(std::filesystem::exists("log.log"));
    std::ifstream in("config.ini");
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("FILEOLD=config.ini"), std::string::npos);
    EXPECT_EQ(text.find("something"), std::string::npos);
    log_.Log().SetFile(nullptr);
    // rights is local to this test while context_ belongs to the fixture, so the pointer must not
    // stay behind.
    context_.files = nullptr;
}

TEST_F(Cron, ATriggerFileRunsOnceAndGoes) {
    Write("cron.scr", "TESTECHO stale\n");
    SteppedCron cron(context_, settings_, clock_);
    // One left from before the start is removed unrun.
    ASSERT_EQ(cron.Setup(), 0);
    EXPECT_FALSE(std::filesystem::exists("cron.scr"));
    clock_.now = FakeClock::At(3, 7, 0, 0);
    // This round uses up the new minute, so that the next one, at the same time, is free to look
    // for the trigger file.
    cron.Tick();
    Write("cron.scr", "TESTECHO once\n");
    // Seen at the next round that is not a new minute's.
    cron.Tick();
    EXPECT_EQ(EchoLog().Take(), std::vector<std::string>{"once"});
    // The file is removed along with its run; if it stayed, the rounds at 7:00:01 and 7:00:02
    // would run it again.
    EXPECT_FALSE(std::filesystem::exists("cron.scr"));
    clock_.now = FakeClock::At(3, 7, 0, 1);
    cron.Tick();
    EXPECT_TRUE(EchoLog().Take().empty());
    clock_.now = FakeClock::At(3, 7, 0, 2);
    cron.Tick();
    EXPECT_TRUE(EchoLog().Take().empty());
}

} // namespace
