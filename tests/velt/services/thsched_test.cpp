#include "services/thsched.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cfgterm.h"
#include "fakeclock.h"
#include "scriptfixture.h"
#include "services/schedtab.h"

namespace {

using scripttest::EchoLog;

TEST(SchedTable, SlotsDecodeThreeBitsMostSignificantFirst) {
    struct Case {
        const char* day;
        int slot;
        int value;
    };
    // 0x20 = 0010 0000: slot 0 is 001, slot 1 is 000; slot 2 spans the first two bytes.
    const Case cases[] = {
        {"20", 0, 1},   {"20", 1, 0}, {"", 0, 0},
        {"E0", 0, 7},   {"1C", 1, 7}, {"0180", 2, 3}, // bits 6..8: 0 1 1 of 0000 0001 1000
        {"0080", 2, 1},                               // 0 0 1
        {"01", 2, 2},                                 // the missing third digit reads as 0: 0 1 0
        {"zz", 0, 0},                                 // not hexadecimal: 0
        {"ff", 0, 7},                                 // lower case digits
    };
    for (const Case& c : cases)
        EXPECT_EQ(schedtab::SlotValue(c.day, c.slot), c.value) << c.day << " slot " << c.slot;
    // The last slot of a full day (216 digits, 864 bits).
    std::string full(216, '0');
    full.back() = '7';
    EXPECT_EQ(schedtab::SlotValue(full, 287), 7);
    EXPECT_EQ(schedtab::SlotValue(full, 286), 0);
    EXPECT_EQ(schedtab::SlotValue(full, 288), 0);
    EXPECT_EQ(schedtab::SlotOf(8, 5), 97);
    EXPECT_EQ(schedtab::SlotOf(23, 59), 287);
    EXPECT_EQ(schedtab::DayTable(3), 2); // Wednesday reads DAY2
    EXPECT_EQ(schedtab::DayTable(0), 6); // Sunday DAY6
    EXPECT_EQ(schedtab::DayTable(1), 0);
}

TEST(SchedTable, PatternsAndTheirOutputs) {
    struct Case {
        const char* text;
        int mask;
        int delay;
    };
    const Case cases[] = {
        {"0303E8", 3, 1000},  {"FF0000", 255, 0}, {"", -1, -1},     {"1", -1, -1},
        {"0G03E8", -1, 1000}, {"01", 1, -1},      {"0103E", 1, -1},
    };
    for (const Case& c : cases) {
        const schedtab::Pattern p = schedtab::ParsePattern(c.text);
        EXPECT_EQ(p.mask, c.mask) << c.text;
        EXPECT_EQ(p.delay, c.delay) << c.text;
    }
    EXPECT_EQ(schedtab::OutputsOf(0x03).on, 4 | 8);
    EXPECT_EQ(schedtab::OutputsOf(0x03).off, 64 | 128 | 256 | 512 | 1024 | 2048);
    EXPECT_EQ(schedtab::OutputsOf(0x80).on, 2048);
    EXPECT_EQ(schedtab::OutputsOf(-1).on, 4 | 8 | 64 | 128 | 256 | 512 | 1024 | 2048);
    EXPECT_EQ(schedtab::OutputsOf(-1).off, 0);
}

class Sched : public scripttest::ScriptTest {
protected:
    Sched() : config_("config.ini"), context_(config_) {
        settings_.pollMs = 0;
        Write("sched.scr", "TESTECHO %SCHEDMODE %SCHEDOR %SCHEDAND %SCHEDDELAY\n");
    }
    CConfigFileTerm config_;
    TermContext context_;
    SchedSettings settings_;
    FakeClock clock_;
};

TEST_F(Sched, ASlotRunsItsPatternOnceThenTheIdlePattern) {
    // Wednesday 2024-01-03 08:05 is slot 97 of DAY2: bits 291..293, the last bit of digit 72
    // and the first two of digit 73 (C = 1100): 0 1 1 = 3. Slot 98 reads 0 0 0.
    std::string day(216, '0');
    day[73] = 'C';
    config_.SetString("SCHEDULER", "DAY2", day.c_str());
    config_.SetString("SCHEDULER", "OUT3", "0307D0");
    config_.SetString("SCHEDULER", "OUT0", "80");
    CThreadSched sched(context_, settings_, clock_);
    sched.ApplyIdle();
    EXPECT_EQ(EchoLog().Take(), std::vector<std::string>{"0 2048 1996 0"});

    const struct {
        int64_t at;
        std::vector<std::string> ran;
    } steps[] = {
        {FakeClock::At(3, 8, 4, 59), {}},
        {FakeClock::At(3, 8, 5, 0), {"3 12 4032 2000", "0 2048 1996 0"}},
        // the same slot again, a round later and in its second second: once is enough
        {FakeClock::At(3, 8, 5, 0), {}},
        {FakeClock::At(3, 8, 5, 1), {}},
        {FakeClock::At(3, 8, 5, 2), {}},
        // the next slot holds 0: nothing runs
        {FakeClock::At(3, 8, 10, 0), {}},
        // a week later the same slot again
        {FakeClock::At(10, 8, 5, 1), {"3 12 4032 2000", "0 2048 1996 0"}},
    };
    for (const auto& step : steps) {
        clock_.now = step.at;
        sched.Tick();
        EXPECT_EQ(EchoLog().Take(), step.ran) << step.at;
    }
    EXPECT_TRUE(Logged(log_.Messages(), "OUT3 (3) delay 2000"));
}

TEST_F(Sched, AnEmptyIdlePatternSwitchesEveryOutputOn) {
    CThreadSched sched(context_, settings_, clock_);
    sched.ApplyIdle();
    EXPECT_EQ(EchoLog().Take(), std::vector<std::string>{"0 4044 0 0"});
    EXPECT_EQ(Var("SCHEDMODE"), "0");
}

} // namespace
