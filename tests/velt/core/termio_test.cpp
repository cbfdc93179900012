#include "core/termio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "fakeports.h"
#include "logcapture.h"
#include "services/thled.h"

namespace {

class TermIo : public ::testing::Test {
protected:
    // Log messages so far that end with text.
    long Count(const std::string& text) {
        for (std::string& m : log_.Messages())
            seen_.push_back(std::move(m));
        return std::count_if(seen_.begin(), seen_.end(), [&](const std::string& m) {
            return m.size() >= text.size() &&
                   m.compare(m.size() - text.size(), text.size(), text) == 0;
        });
    }
    LogCapture log_{kLevelDebug};
    std::vector<std::string> seen_;
    FakePorts ports_;
    CTermIo io_{ports_};
};

TEST_F(TermIo, OutputOpsChangeTheWordThroughHookAndPort) {
    std::vector<uint32_t> hooked;
    io_.SetOutputHook([&](uint32_t word) { hooked.push_back(word); });
    struct Case {
        int op;
        int mask;
        int word;
    };
    const Case cases[] = {
        {1, 0x30, 0x30}, {1, 0x10, 0x30},  {2, 0x11, 0x21}, {0, 0x01, 0x20},
        {7, 0xFF, 0x20}, {-1, 0xFF, 0x20}, {0, 0x20, 0x00},
    };
    for (const Case& c : cases) {
        io_.OutputOp(c.op, c.mask);
        EXPECT_EQ(io_.GetOutput(), c.word) << c.op << " " << c.mask;
    }
    // A word that does not change goes nowhere.
    EXPECT_EQ(hooked, (std::vector<uint32_t>{0x30, 0x21, 0x20, 0x00}));
    EXPECT_EQ(ports_.Take(), (std::vector<std::string>{"W48", "W33", "W32", "W0"}));
    EXPECT_EQ(Count("OutPort da 0000 a 0030 (0030)"), 1);
}

TEST_F(TermIo, InputsReadFFUnlessAHookSaysOtherwise) {
    EXPECT_EQ(io_.ReadInputs(), 0xFF);
    EXPECT_EQ(io_.Input(0x08), 1);
    io_.SetInputHook([](int word) { return word & ~0x09; });
    EXPECT_EQ(io_.ReadInputs(), 0xF6);
    EXPECT_EQ(io_.LastInputs(), 0xF6);
    EXPECT_EQ(io_.Input(0x08), 0);
    EXPECT_EQ(io_.Input(0x06), 1);
}

TEST_F(TermIo, DelayedOutputsTakeTheLowestBitAndCountTicks) {
    // 0x0006 on after 1000 ms: only bit 1, two ticks later.
    io_.OutAsync(0x0006, 1, 1000);
    io_.Tick();
    EXPECT_EQ(io_.GetOutput(), 0);
    io_.Tick();
    EXPECT_EQ(io_.GetOutput(), 0x0002);
    // 0x0001 off after 0 ms: on the next tick.
    io_.OutputOp(1, 0x0001);
    io_.OutAsync(0x0001, 0, 0);
    io_.Tick();
    EXPECT_EQ(io_.GetOutput(), 0x0002);
    io_.Tick();
    EXPECT_EQ(io_.GetOutput(), 0x0002);
    // A new request replaces what was pending; 1249 ms rounds to 2 ticks, 1250 to 3.
    io_.OutAsync(0x8000, 1, 5000);
    io_.OutAsync(0x8000, 1, 1250);
    for (int i = 0; i < 2; ++i)
        io_.Tick();
    EXPECT_EQ(io_.GetOutput() & 0x8000, 0);
    io_.Tick();
    EXPECT_EQ(io_.GetOutput() & 0x8000, 0x8000);
    EXPECT_EQ(Count("AsyncSet bit 1"), 1);
    EXPECT_EQ(Count("AsyncReset bit 0"), 1);
    // Outside bits 0..15: only a warning.
    io_.OutAsync(0x10000, 1, 0);
    io_.Tick();
    EXPECT_EQ(io_.GetOutput(), 0x8002);
    EXPECT_EQ(Count("OutAsync 65536,1,0"), 1);
}

TEST_F(TermIo, WakesAreTakenOneByOne) {
    EXPECT_EQ(io_.TakeWake(), 0);
    io_.Wake();
    io_.Wake();
    EXPECT_EQ(io_.TakeWake(), 1);
    EXPECT_EQ(io_.TakeWake(), 1);
    EXPECT_EQ(io_.TakeWake(), 0);
}

TEST(TermIoConcurrency, ChangesOfDifferentBitsAreNeverLost) {
    CTermIo io;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int bit = 0; bit < 4; ++bit)
        threads.emplace_back([&io, bit] {
            for (int i = 0; i < kRounds; ++i)
                io.OutputOp(2, 1 << bit);
        });
    for (std::thread& t : threads)
        t.join();
    // Each bit toggled an even number of times: back to 0, unless a change was lost.
    EXPECT_EQ(io.GetOutput(), 0);
    io.OutputOp(1, 0xF);
    EXPECT_EQ(io.GetOutput(), 0xF);
}

// The indicator's patterns, step by step: the sleeper records each pause and stops the thread
// after a given number of them.
class Led : public TermIo {
protected:
    std::vector<int> sleeps_;
    std::vector<std::string> Run(size_t pauses) {
        ports_.Take();
        CThreadTermLed led(io_, [&](int ms) {
            sleeps_.push_back(ms);
            return sleeps_.size() < pauses;
        });
        led.Run();
        return ports_.Take();
    }
};

TEST_F(Led, HeartbeatKicksTheWatchdogAndCarriesOutDelayedOutputs) {
    io_.OutAsync(0x0004, 1, 500);
    const auto calls = Run(3);
    const std::vector<std::string> expected = {"K",  "E1", "K", "A0", "B0", "K",
                                               "A0", "W4", "K", "A1", "K",  "A0"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(sleeps_, (std::vector<int>{500, 500, 500}));
    EXPECT_EQ(io_.GetOutput(), 4);
}

TEST_F(Led, WithoutTheWatchdogFlagNoKicks) {
    io_.SetWatchdog(false);
    const auto calls = Run(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"K", "E1", "K", "A0", "B0", "A0", "A1"}));
}

TEST_F(Led, AFaultBlinksItsCodeThenFlickers) {
    io_.SetFaultDisplay(2);
    const auto calls = Run(6);
    // Two long blinks of B (500 ms off, 500 on), then the fast flicker (50 ms).
    const std::vector<std::string> expected = {"K",  "E1", "K",  "A1", "B1", "K", "B0",
                                               "B1", "K",  "B0", "B1", "B0", "B1"};
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(sleeps_, (std::vector<int>{500, 500, 500, 500, 50, 50}));
}

} // namespace
