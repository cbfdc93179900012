#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logcapture.h"
#include "core/thgroup.h"
#include "vireo/app/app.h"

namespace {

// A group thread of the terminal's shape whose Loop runs a body once.
class TestThread : public CThreadTermGroup {
public:
    TestThread(const char* name, int ignore, std::function<void(TestThread&)> body)
        : CThreadTermGroup(ignore, 0), body_(std::move(body)) {
        name_ = name;
    }
    ~TestThread() override { WaitEnd(); }

protected:
    int Setup() override {
        SetName(name_.c_str());
        return 0;
    }
    int Loop() override {
        body_(*this);
        return 1;
    }

private:
    std::string name_;
    std::function<void(TestThread&)> body_;
};

// A thread whose every step the test sees: Setup waits for the test's word (or fails), Loop
// counts its rounds and asks for more until the test's limit.
class StepThread : public CThreadTermGroup {
public:
    explicit StepThread(int setupResult) : CThreadTermGroup(0, 0), setupResult_(setupResult) {}
    ~StepThread() override { WaitEnd(); }

    CSemaphore setupGo{0};
    bool holdSetup = false;
    std::atomic<int> rounds{0};
    int limit = 3;
    std::vector<std::string> steps; // written by the thread, read once it has ended

protected:
    int Setup() override {
        SetName("step");
        steps.push_back("setup");
        if (holdSetup) setupGo.Wait(-1);
        return setupResult_;
    }
    void Begin() override { steps.push_back("begin"); }
    int Loop() override {
        steps.push_back("loop");
        return ++rounds >= limit ? 1 : 0;
    }
    void Cleanup() override { steps.push_back("cleanup"); }

private:
    int setupResult_;
};

void LoopUntilShutdown(TestThread& t) {
    while (t.Wait(50) == 0) {
    }
}

// Polls until done() (the threads react within a few 100 ms steps); false after limitMs.
bool Eventually(const std::function<bool()>& done, int limitMs = 10000) {
    for (int waited = 0; waited < limitMs; waited += 20) {
        if (done()) return true;
        CSys::Sleep(20);
    }
    return done();
}

bool Has(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

class GroupTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetGroup();
        log_.Log().SetNamePrefix(0);
    }
    void TearDown() override {
        RequestShutdown(0);
        ReleaseTerminated();
        threads_.clear();
        ResetGroup();
    }
    TestThread& Add(const char* name, int ignore, std::function<void(TestThread&)> body) {
        threads_.push_back(std::make_unique<TestThread>(name, ignore, std::move(body)));
        TestThread& t = *threads_.back();
        t.Resume();
        t.WaitInitialized();
        return t;
    }
    LogCapture log_{kLevelInfo};
    std::vector<std::unique_ptr<TestThread>> threads_;
};

TEST_F(GroupTest, HandshakeCountsBeforeReleasingAndShutdownEndsTheLoops) {
    int ignoredBefore = GetIgnoredThreads();
    TestThread& a = Add("alpha", 0, LoopUntilShutdown);
    TestThread& b = Add("beta", 1, LoopUntilShutdown);
    EXPECT_EQ(GetActiveThreads(), 2);
    EXPECT_EQ(GetWaitedThreads(), 1);
    EXPECT_EQ(GetIgnoredThreads(), ignoredBefore + 1);
    a.Start();
    b.Start();
    RequestShutdown(1);
    EXPECT_TRUE(IsReloadRequested());
    ASSERT_TRUE(Eventually([] { return GetActiveThreads() == 0; }));
    auto lines = log_.Messages();
    for (const char* text : {"alpha - Initialized", "Start alpha", "alpha - Terminated",
                             "beta - Initialized", "beta - Terminated"})
        EXPECT_TRUE(Has(lines, text)) << text;
}

TEST_F(GroupTest, PauseCompletesWhileAThreadWaitsForALock) {
    CCriticalSection shared;
    shared.Enter(); // held by this thread: the reader below blocks on it
    TestThread& reader = Add("reader", 0, [&](TestThread& t) {
        if (t.EnterPausable(shared) == 0) {
            shared.Leave();
            LoopUntilShutdown(t);
        }
    });
    TestThread& other = Add("other", 0, LoopUntilShutdown);
    reader.Start();
    other.Start();
    SetPause(1);
    EXPECT_EQ(GetPausedThreads(), 2);
    EXPECT_TRUE(Has(log_.Messages(), "System paused"));
    SetPause(0);
    EXPECT_TRUE(Eventually([] { return GetPausedThreads() == 0; }));
    shared.Leave();
    RequestShutdown(0);
    EXPECT_TRUE(Eventually([] { return GetActiveThreads() == 0; }));
}

TEST_F(GroupTest, ShutdownDuringAPauseEndsIt) {
    TestThread& a = Add("alpha", 0, LoopUntilShutdown);
    a.Start();
    SetPause(1);
    ASSERT_EQ(GetPausedThreads(), 1);
    RequestShutdown(0);
    // Without the mend the thread stays parked until the pause is cleared.
    EXPECT_TRUE(Eventually([] { return GetActiveThreads() == 0; }, 3000));
    EXPECT_EQ(GetPausedThreads(), 0);
}

TEST_F(GroupTest, ShutdownRequestedWhileSetPauseWaitsEndsTheWait) {
    // This thread never reaches CheckPause: SetPause would wait for it for ever.
    CSemaphore never(0);
    TestThread& deaf = Add("deaf", 0, [&](TestThread&) { never.Wait(-1); });
    deaf.Start();
    std::unique_ptr<TestThread> stopper =
        std::make_unique<TestThread>("stopper", 1, [](TestThread& t) {
            t.Wait(300);
            RequestShutdown(0);
        });
    stopper->Resume();
    stopper->WaitInitialized();
    stopper->Start();
    SetPause(1);
    EXPECT_TRUE(IsShutdownRequested());
    EXPECT_FALSE(Has(log_.Messages(), "System paused"));
    never.Post();
    ReleaseTerminated();
    stopper.reset();
}

TEST_F(GroupTest, PauseWithOnlyIgnoredThreadsReturnsAtOnce) {
    TestThread& a = Add("ignored", 1, LoopUntilShutdown);
    a.Start();
    SetPause(1);
    EXPECT_EQ(GetPausedThreads(), 0);
    auto lines = log_.Messages();
    EXPECT_TRUE(Has(lines, "System paused"));
    EXPECT_FALSE(Has(lines, "ignored - Paused"));
    SetPause(0);
}

TEST_F(GroupTest, WaitReturnsZeroWhenTheTimeHasPassed) {
    int result = -1;
    TestThread& a = Add("alpha", 0, [&](TestThread& t) { result = t.Wait(120); });
    a.Start();
    ASSERT_TRUE(Eventually([] { return GetActiveThreads() == 0; }));
    EXPECT_EQ(result, 0);
}

TEST_F(GroupTest, TheShapeRunsSetupBeginLoopAndCleanupInOrder) {
    StepThread t(0);
    t.Resume();
    ASSERT_EQ(t.WaitInitialized(), 0);
    EXPECT_EQ(GetActiveThreads(), 1);
    t.Start();
    ASSERT_TRUE(Eventually([] { return GetActiveThreads() == 0; }));
    EXPECT_EQ(t.steps, (std::vector<std::string>{"setup", "begin", "loop", "loop", "loop",
                                                 "cleanup"}));
    EXPECT_TRUE(Has(log_.Messages(), "step - Terminated"));
    ReleaseTerminated(); // the thread parks in Terminate until the process ends
}

TEST_F(GroupTest, AFailedSetupIsReportedAndLeftOut) {
    StepThread t(1);
    t.Resume();
    EXPECT_EQ(t.WaitInitialized(), 1);
    EXPECT_TRUE(t.IsLeftOut());
    EXPECT_EQ(GetActiveThreads(), 0);
    const auto lines = log_.Messages();
    EXPECT_TRUE(Has(lines, "step - Setup failed"));
    EXPECT_TRUE(Has(lines, "step - Not initialized: left out"));
}

// Start-up does not hang on a thread that never reports: after the bounded wait the thread is
// named in the log and left out, and should it report later it neither counts nor runs.
TEST_F(GroupTest, AThreadThatNeverReportsIsNamedAndLeftOut) {
    StepThread t(0);
    t.holdSetup = true;
    t.Resume();
    EXPECT_EQ(t.WaitInitialized(300), 1);
    EXPECT_TRUE(t.IsLeftOut());
    EXPECT_TRUE(Has(log_.Messages(), "step - Not initialized after 300 ms: left out"));
    t.setupGo.Post();
    t.WaitEnd();
    EXPECT_EQ(GetActiveThreads(), 0);
    EXPECT_EQ(t.rounds.load(), 0);
    EXPECT_EQ(t.steps, (std::vector<std::string>{"setup"}));
}

} // namespace
