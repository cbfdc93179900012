// The input counters and the server watch, on fake ports and an injected ping.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/cfgterm.h"
#include "core/termio.h"
#include "fakeports.h"
#include "scriptfixture.h"
#include "services/inwatch.h"
#include "services/thinput.h"
#include "services/thpinger.h"

namespace {

using scripttest::EchoLog;

TEST(InputWatch, ChangesMakeEventsAndQuietSamplesForgetThem) {
    // A change is a sample that differs from the one before it. With count 2 and timer 5, a change
    // at sample 0 still counts after the five quiet samples 1 to 5, so a change at 6 makes the
    // event; after a sixth quiet sample it is forgotten, and a change at 7 is the first of a new
    // count.
    struct Case {
        const char* name;
        int count;
        int timer;
        std::vector<int> samples; // input 3's bit at each sample, from 0
        std::vector<int> eventAt; // the samples that make an event
    };
    const Case cases[] = {
        {"two changes within five samples", 2, 5, {1, 0, 0}, {1}},
        {"two changes five quiet samples apart", 2, 5, {1, 1, 1, 1, 1, 1, 0}, {6}},
        {"a change then six quiet samples is forgotten", 2, 5, {1, 1, 1, 1, 1, 1, 1, 0}, {}},
        {"no timer never forgets", 2, 0, {1, 1, 1, 1, 1, 1, 1, 1, 1, 0}, {9}},
        {"every change with count 1", 1, 0, {1, 0, 0, 1}, {0, 1, 3}},
        {"count 0 is not watched", 0, 0, {1, 0, 1, 0}, {}},
        {"negative count is not watched", -1, 0, {1, 0}, {}},
    };
    for (const Case& c : cases) {
        std::array<int, CInputWatch::kMaxInputs> count{};
        std::array<int, CInputWatch::kMaxInputs> timer{};
        count[3] = c.count;
        timer[3] = c.timer;
        CInputWatch watch(count, timer, 8);
        // The starting state is all zeros, so a 1 in sample 0 is already a change; that is why the
        // count 1 case expects an event at 0.
        watch.Reset(0);
        std::vector<int> at;
        for (size_t i = 0; i < c.samples.size(); ++i) {
            for (const InputEvent& e : watch.Sample(c.samples[i] << 3)) {
                EXPECT_EQ(e.input, 3) << c.name;
                EXPECT_EQ(e.value, c.samples[i]) << c.name;
                EXPECT_EQ(e.count, c.count) << c.name;
                at.push_back(static_cast<int>(i));
            }
        }
        EXPECT_EQ(at, c.eventAt) << c.name;
    }
}

TEST(InputWatch, OnlyTheInputsLookedAtCount) {
    std::array<int, CInputWatch::kMaxInputs> count{};
    count.fill(1);
    CInputWatch watch(count, {}, 8);
    watch.Reset(0);
    // Bits 0 to 8 all change, but the watch was made for 8 inputs: bit 8 gives no event although
    // its count is 1 too, and the last event is for input 7.
    const auto events = watch.Sample(0x1FF);
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events.back().input, 7);
}

class Inputs : public scripttest::ScriptTest {
protected:
    // The base class has already made the scratch directory current, so the relative names
    // config.ini and input.scr fall inside it. io_ works on ports_, which must therefore stay
    // declared before it.
    Inputs() : config_("config.ini"), context_(config_), io_(ports_) {
        context_.outputs = &io_;
        ports_.inputs = 0;
        // With a count of 1 each change of input 2 makes an event; the tests drive it with the
        // mask 0x04.
        settings_.count[2] = 1;
        Write("input.scr", "TESTECHO %INBIT %INVALUE %INCOUNT\n");
    }
    CConfigFileTerm config_;
    TermContext context_;
    FakePorts ports_;
    CTermIo io_;
    InputSettings settings_;
};

TEST_F(Inputs, EventsRunTheInputScriptInOrder) {
    CThreadInput input(context_, settings_);
    // Prepare, unlike Setup below, leaves the running of events to the test: Sample queues them
    // and RunNext runs one, so the order is fixed without waiting for a thread.
    input.Prepare();
    EXPECT_TRUE(Logged(log_.Messages(), "Clock 100, bit 8"));
    ports_.inputs = 0x04;
    input.Sample();
    ports_.inputs = 0x00;
    input.Sample();
    // Nothing changed since the sample before, so no third event is queued and the third RunNext
    // returns false.
    input.Sample();
    EXPECT_TRUE(input.RunNext(0));
    EXPECT_TRUE(input.RunNext(0));
    EXPECT_FALSE(input.RunNext(0));
    EXPECT_EQ(EchoLog().Take(), (std::vector<std::string>{"2 1 1", "2 0 1"}));
    EXPECT_TRUE(Logged(log_.Messages(), "Bit  2 Count 1"));
}

TEST_F(Inputs, AFullQueueDropsEventsAndSaysSoOnce) {
    settings_.queueLimit = 2;
    CThreadInput input(context_, settings_);
    input.Prepare();
    for (int i = 1; i <= 4; ++i) {
        // The input goes 1, 0, 1, 0, so each pass is a change and makes an event. The first two
        // fill the queue and the last two are dropped, yet the message is logged once, and the two
        // already queued still run.
        ports_.inputs = (i % 2) << 2;
        input.Sample();
    }
    EXPECT_EQ(input.Dropped(), 2);
    const auto messages = log_.Messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.find("Input events dropped") != std::string::npos;
                            }),
              1);
    EXPECT_TRUE(input.RunNext(0));
    EXPECT_TRUE(input.RunNext(0));
    EXPECT_FALSE(input.RunNext(0));
}

TEST_F(Inputs, TheScriptThreadRunsTheEventsBesideTheSampling) {
    CThreadInput input(context_, settings_);
    ASSERT_EQ(input.Setup(), 0);
    ports_.inputs = 0x04;
    input.Sample();
    std::vector<std::string> ran;
    // The event runs on another thread, so its echo is polled for up to about five seconds. Take
    // empties the log, so the loop must stop at the first result or it would overwrite it.
    for (int i = 0; i < 500 && ran.empty(); ++i) {
        ran = EchoLog().Take();
        if (ran.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(ran, std::vector<std::string>{"2 1 1"});
}

// Whether a message ends with text (the log puts the class name before it).
bool Has(const std::vector<std::string>& messages, const std::string& text) {
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        // The size test comes first because the subtraction is unsigned: for a message shorter
        // than text it would wrap, and compare would throw for a position past the end.
        return m.size() >= text.size() && m.compare(m.size() - text.size(), text.size(), text) == 0;
    });
}

TEST(Pinger, ReloadsOnlyAfterTheServerWasSeenAndStaysDown) {
    LogCapture log(kLevelInfo);
    std::vector<int> answers;
    size_t next = 0;
    int reloads = 0;
    PingerSettings settings;
    settings.server = "watched";
    CThreadPinger pinger(
        settings,
        [&](const char* host) {
            EXPECT_STREQ(host, "watched");
            // Each Step takes the next answer, a time in ms or -1 for a failure. The vector and
            // the index are captured by reference, so a test part can refill them and go on with
            // the same pinger and what it remembers.
            return next < answers.size() ? answers[next++] : -1;
        },
        [&] { ++reloads; });
    // Never seen: failures say nothing and reload nothing.
    answers = {-1, -1, -1, -1, -1, -1, -1, 12};
    // Seven failures are more than the six that ask for a reload once the server has been seen, so
    // the zero reloads here come from its never having answered.
    for (size_t i = 0; i < answers.size(); ++i)
        pinger.Step();
    EXPECT_EQ(reloads, 0);
    EXPECT_TRUE(pinger.SeenUp());
    auto messages = log.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_TRUE(Has(messages, "Server watched is up 12 ms"));
    // Five failures, an answer, then six failures: the sixth asks for the reload, and each
    // one after it again.
    answers = {-1, -1, -1, -1, -1, 7, -1, -1, -1, -1, -1, -1, -1};
    next = 0;
    for (size_t i = 0; i < answers.size(); ++i) {
        pinger.Step();
        // The answer at index 5 starts the failure count again, so the sixth failure in a row is
        // at index 11. Indexes 11 and 12 each ask for a reload, which gives the 2 below.
        if (i < 11) {
            EXPECT_EQ(reloads, 0) << i;
        }
    }
    EXPECT_EQ(reloads, 2);
    messages = log.Messages();
    EXPECT_TRUE(Has(messages, "Server watched is still up 7 ms"));
    EXPECT_TRUE(Has(messages, "Server watched maybe is down, retry 6"));
    EXPECT_TRUE(Has(messages, "Server watched is down, retry 6"));
    // The whole phrase with the server name is matched, so a "maybe is down" message does not
    // count as "is down"; five failures are not enough for the latter.
    EXPECT_FALSE(Has(messages, "Server watched is down, retry 5"));
}

} // namespace
