// The battery estimate and the display lamp, on fake ports and an injected clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/cfgterm.h"
#include "core/termio.h"
#include "fakeclock.h"
#include "fakeports.h"
#include "scriptfixture.h"
#include "services/thbat.h"
#include "services/thlamp.h"

namespace {

// Binary mode keeps the bytes as written, so the tests can compare the closing newline too. A file
// that can't be opened reads as an empty string, which then fails the comparison.
std::string ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Member order matters: context_ is built on config_ and io_ on ports_, so each stands after what
// it refers to, and io_ goes into the context in the constructor's body, once it exists. The tests
// call Step() themselves and set ports_.inputs and clock_.tick between calls, so no real time
// passes.
class Power : public scripttest::ScriptTest {
protected:
    Power() : config_("config.ini"), context_(config_), io_(ports_) {
        context_.outputs = &io_;
        ports_.inputs = 0x08; // mains, no activity
    }
    // The shutdown request just raises shutdowns_, so a test can count requests. The callback
    // holds this, so the battery must not outlive the fixture.
    std::unique_ptr<CThreadBattery> Battery(BatterySettings settings) {
        return std::make_unique<CThreadBattery>(context_, settings, clock_,
                                                [this] { ++shutdowns_; });
    }
    CConfigFileTerm config_;
    TermContext context_;
    FakePorts ports_;
    CTermIo io_;
    FakeClock clock_;
    int shutdowns_ = 0;
};

// Charge() counts thousandths of the unit used for the capacity, so capacity 2 is a ceiling of
// 2000. The first step's 1388 is 500 * 1000 / 360 with the fraction dropped; a second would make
// 2776 and is held at 2000. The file keeps whole units, hence "2".
TEST_F(Power, OnMainsTheChargeGrowsByItsStepUpToTheCapacity) {
    BatterySettings s;
    s.charge = 500;
    s.capacity = 2;
    auto battery = Battery(s);
    ASSERT_EQ(battery->Setup(), 0);
    EXPECT_EQ(battery->Charge(), 0);
    battery->Step();
    EXPECT_EQ(battery->Charge(), 1388);
    battery->Step();
    EXPECT_EQ(battery->Charge(), 2000);
    EXPECT_EQ(battery->Percent(), 100);
    EXPECT_EQ(Var("POWER"), "100");
    EXPECT_EQ(ReadFile("battery.dat"), "2\n");
}

TEST_F(Power, TheKeptChargeStartsTheEstimateAndThePercentIsWrittenBack) {
    struct Case {
        const char* kept;
        long charge;
    };
    // The kept number is in whole units: 1500 becomes 1500000. A number above the capacity of
    // 2000, a negative one or plain text is not believed, and the estimate starts from 0 instead
    // of failing Setup().
    const Case cases[] = {{"1500\n", 1500000}, {"5000\n", 0}, {"-3\n", 0}, {"junk", 0}};
    for (const Case& c : cases) {
        scripttest::WriteText("battery.dat", c.kept);
        auto battery = Battery(BatterySettings());
        ASSERT_EQ(battery->Setup(), 0);
        EXPECT_EQ(battery->Charge(), c.charge) << c.kept;
        EXPECT_TRUE(Logged(log_.Messages(),
                           "Start battery charge " + std::to_string(c.charge / 1000) + "/2000 ma"));
    }
    // One step at the default settings adds 277, giving 1500277 of 2000000. That is 75 percent,
    // and dividing by 1000 writes 1500 back, so a small gain is not visible in the file.
    scripttest::WriteText("battery.dat", "1500\n");
    auto battery = Battery(BatterySettings());
    ASSERT_EQ(battery->Setup(), 0);
    battery->Step();
    EXPECT_EQ(battery->Percent(), 75);
    EXPECT_EQ(Var("POWER"), "75");
    EXPECT_TRUE(Logged(log_.Messages(), "Battery charge %75 1500/2000 ma"));
    EXPECT_EQ(ReadFile("battery.dat"), "1500\n");
    EXPECT_FALSE(std::filesystem::exists("battery.dat.tmp"));
}

TEST_F(Power, ALowBatteryAsksForAShutdownByChargeOrByTime) {
    BatterySettings s;
    s.capacity = 2000;
    s.level = 200;
    scripttest::WriteText("battery.dat", "201\n");
    auto byCharge = Battery(s);
    ASSERT_EQ(byCharge->Setup(), 0);
    // Clearing bit 0x08 takes the mains away, so the next step discharges the battery instead of
    // charging it.
    ports_.inputs = 0x00;
    byCharge->Step(); // 201000 - 1805 is below 200000
    EXPECT_FALSE(byCharge->OnMains());
    EXPECT_EQ(shutdowns_, 1);
    auto messages = log_.Messages();
    EXPECT_TRUE(Logged(messages, "Manca tensione di rete"));
    EXPECT_TRUE(Logged(messages, "Low Battery shutdown request"));

    s.mode = 2;
    s.time = 30;
    // The counter is shared by both batteries, so the request made by charge has to be cleared
    // before the one made by time is counted.
    shutdowns_ = 0;
    ports_.inputs = 0x08;
    auto byTime = Battery(s);
    ASSERT_EQ(byTime->Setup(), 0);
    byTime->Step();
    ports_.inputs = 0x00;
    // The first step on battery comes at 29999 and the request one tick later. The 30 seconds
    // therefore run from before that step, back when the mains was still there, and the limit
    // itself counts as reached.
    clock_.tick = 29999;
    byTime->Step();
    EXPECT_EQ(shutdowns_, 0);
    clock_.tick = 30000;
    byTime->Step();
    EXPECT_EQ(shutdowns_, 1);
    EXPECT_TRUE(Logged(log_.Messages(), "Timeout 30 sec on battery shutdown!"));
    // Mains back: said, and the time on battery starts again.
    ports_.inputs = 0x08;
    byTime->Step();
    EXPECT_TRUE(Logged(log_.Messages(), "Tensione di rete ripristinata"));
}

TEST_F(Power, ACapacityOfZeroIsRefusedAtStart) {
    BatterySettings s;
    // The percentage is a share of the capacity and has no value for zero, so Setup() has to fail
    // before a step can run.
    s.capacity = 0;
    EXPECT_NE(Battery(s)->Setup(), 0);
}

TEST_F(Power, AFailedWriteOfTheChargeIsLoggedAndTheEstimateGoesOn) {
    std::filesystem::create_directory("battery.dat"); // cannot be replaced by a file
    auto battery = Battery(BatterySettings());
    ASSERT_EQ(battery->Setup(), 0);
    battery->Step();
    battery->Step();
    EXPECT_TRUE(Logged(log_.Messages(), "battery.dat"));
    // Each step drops its own fraction, so two steps give exactly 2 * 277 = 554. The failed writes
    // neither stop the estimate nor take anything from it.
    EXPECT_EQ(battery->Charge(), 2 * 277);
}

TEST_F(Power, TheLampGoesOffAfterItsTimeWithoutActivity) {
    LampSettings s;
    s.mode = 2;
    s.timeAlim = 30000;
    s.timeBat = 3000;
    CThreadLamp lamp(context_, s, clock_);
    const auto lampOn = [&] { return (io_.GetOutput() & CThreadLamp::kLamp) != 0; };
    struct Step {
        uint32_t tick;
        int inputs;
        bool wake;
        bool on;
    };
    // The time runs from the last activity and ends when the full span is reached. The wake at
    // 30001 keeps the lamp on at 60000 (29999 later) and lets it go off at 60001. On battery the
    // span is 3000, so the wake at 90003 lasts through 93002.
    const Step steps[] = {
        {0, 0x08, false, true},
        {29999, 0x08, false, true},
        {30000, 0x08, false, false},
        {30001, 0x08, true, true}, // a key or a badge
        {60000, 0x08, false, true},
        {60001, 0x08, false, false},
        {60002, 0x09, false, true}, // the activity input
        {90002, 0x08, false, false},
        {90003, 0x00, true, true}, // on battery the lamp's time is shorter
        {93002, 0x00, false, true},
        {93003, 0x00, false, false},
    };
    for (const Step& step : steps) {
        clock_.tick = step.tick;
        ports_.inputs = step.inputs;
        // Wake() comes before Step() so that the same round sees it.
        if (step.wake) io_.Wake();
        lamp.Step();
        EXPECT_EQ(lampOn(), step.on) << step.tick;
    }
}

TEST_F(Power, LampModes) {
    struct Case {
        int mode;
        int inputs;
        bool on;
    };
    // Mode 3 follows the mains before the timer decides.
    const Case cases[] = {{0, 0x09, false}, {1, 0x00, true}, {3, 0x01, true}, {2, 0x01, true}};
    for (const Case& c : cases) {
        LampSettings s;
        s.mode = c.mode;
        ports_.inputs = c.inputs;
        CThreadLamp lamp(context_, s, clock_);
        lamp.Step();
        EXPECT_EQ((io_.GetOutput() & CThreadLamp::kLamp) != 0, c.on) << c.mode;
    }
}

} // namespace
