/*
 * Checks the thread, semaphore, critical section, tick and system-figure classes by running them
 * for real, with sleeps and joins instead of mocks. Small CThread subclasses record their
 * callbacks or burn CPU, and Resume sets them going. The thread list, the main thread's name and
 * the tick bias belong to the whole process, so the tests that change them put them back. Two
 * death tests run their code in a child process.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "vireo/app/app.h"
#include "vireo/platform/pltime.h"
#include "vireo/core/sem.h"
#include "vireo/core/thread.h"

namespace {

class Recorder : public CThread {
public:
    explicit Recorder(size_t stack = 0) : CThread(stack) {}
    ~Recorder() override {
        // The wait has to stand in this destructor, not a base one: once this body ends, steps and
        // done are destroyed, and a worker still in Main or Exit would use dead members.
        WaitEnd();
        Unlist();
    }
    std::vector<std::string> steps;
    CSemaphore done{0};

protected:
    void Init() override { steps.push_back("Init"); }
    void Main() override { steps.push_back("Main"); }
    void Exit() override {
        steps.push_back("Exit");
        // Posted after the last push_back, so whoever wakes on done finds the three steps already
        // written.
        done.Post();
    }
};

TEST(Thread, RunsInitMainExitOnlyAfterResume) {
    Recorder t;
    vireo::platform::SleepMs(20);
    EXPECT_TRUE(t.steps.empty());
    t.Resume();
    ASSERT_EQ(t.done.Wait(5000), 0);
    t.Resume(); // a second Resume starts nothing more
    // done is posted from inside Exit, while the thread is still running; steps is a plain vector,
    // so it is read only after the thread has stopped.
    while (t.IsRunning())
        vireo::platform::SleepMs(1);
    EXPECT_EQ(t.steps, (std::vector<std::string>{"Init", "Main", "Exit"}));
    EXPECT_NE(t.GetThreadId(), 0u);
    EXPECT_NE(t.GetThreadId(), 1u);
}

TEST(Thread, ListStartsWithTheMainThreadEntry) {
    Recorder a, b;
    int n = ThreadCount();
    ASSERT_GE(n, 3);
    CThread* first = ThreadAt(0);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->GetThreadName().c_str(), "Main Thread");
    EXPECT_EQ(first->GetThreadId(), 1u);
    EXPECT_EQ(ThreadAt(n), nullptr);
    EXPECT_EQ(ThreadAt(-1), nullptr);
    // Entries are appended in order of construction. Counting back from n keeps the test right if
    // other threads are already listed before a and b.
    EXPECT_EQ(ThreadAt(n - 2), &a);
    EXPECT_EQ(ThreadAt(n - 1), &b);
    EXPECT_STREQ(a.GetThreadName().c_str(), "no name");
    a.SetName(std::string(200, 'n').c_str());
    EXPECT_EQ(std::string(a.GetThreadName().c_str()), std::string(127, 'n'));
    b.Unlist();
    EXPECT_EQ(ThreadCount(), n - 1);
    CThread::SetMainThreadName("VELT2500 Beta 12.01c");
    EXPECT_STREQ(ThreadAt(0)->GetThreadName().c_str(), "VELT2500 Beta 12.01c");
    CThread::SetMainThreadName("Main Thread");
}

TEST(Thread, StackSizeHasAFloor) {
    Recorder zero(0), big(1 << 20);
    EXPECT_GE(zero.GetStackSize(), 256u * 1024u);
    EXPECT_EQ(big.GetStackSize(), 1u << 20);
}

class Headless : public CThread {
public:
    Headless() : CThread(0) {}
};

TEST(ThreadDeathTest, ThreadWithoutMainEndsTheProcessWithZero) {
    // The child must exit with 0 by itself within five seconds; if it survives the sleep, _Exit(3)
    // gives the wrong code and the test fails.
    EXPECT_EXIT(
        {
            Headless h;
            h.Resume();
            vireo::platform::SleepMs(5000);
            std::_Exit(3);
        },
        testing::ExitedWithCode(0), "");
}

class Spinner : public CThread {
public:
    Spinner() : CThread(0) {}
    ~Spinner() override {
        // Main loops until stop is set, so waiting first would hang here for ever.
        stop = true;
        WaitEnd();
        Unlist();
    }
    std::atomic<bool> stop{false};

protected:
    void Main() override {
        volatile unsigned x = 0;
        while (!stop)
            x = x + 1;
    }
};

TEST(Thread, ProfileCountsCpuOfABusyThread) {
    Spinner s;
    s.SetPriority(-1);
    s.Resume();
    uint32_t start = ProfileStart();
    // However loaded the machine, the spinner gets 20 ms of CPU sooner or later.
    for (int i = 0; i < 1000 && s.CpuMicros() - s.cpuStart < 20000u; ++i)
        vireo::platform::SleepMs(10);
    uint32_t elapsed = ProfileSample();
    s.stop = true;
    EXPECT_NE(start, 0u);
    EXPECT_GE(CpuUsed(&s), 20000u);
    EXPECT_LE(CpuUsed(&s), elapsed + 50000u); // one thread cannot use more than the time passed
    EXPECT_GE(elapsed, 20000u);
    ProfileStop();
}

TEST(Semaphore, WaitTimesOutThenTakesAPost) {
    CSemaphore sem(0);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(sem.Wait(100), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(95));
    sem.Post();
    EXPECT_EQ(sem.Wait(100), 0);
    // The wait before this one used up the only post, so a zero timeout finds nothing and reports
    // 1 at once.
    EXPECT_EQ(sem.Wait(0), 1);
    CSemaphore two(2);
    EXPECT_EQ(two.Wait(0), 0);
    EXPECT_EQ(two.Wait(0), 0);
    EXPECT_EQ(two.Wait(0), 1);
}

TEST(Semaphore, WaitForeverWakesOnAPostFromAnotherThread) {
    CSemaphore sem(0);
    std::atomic<bool> woke{false};
    std::thread waiter([&] {
        EXPECT_EQ(sem.Wait(-1), 0);
        woke = true;
    });
    vireo::platform::SleepMs(50);
    EXPECT_FALSE(woke);
    sem.Post();
    waiter.join();
    EXPECT_TRUE(woke);
}

TEST(SemaphoreDeathTest, NegativeCountIsAProgrammingError) {
    EXPECT_DEATH(CSemaphore(-1), "count >= 0");
}

TEST(CriticalSection, RecursiveEntryNeedsAsManyLeaves) {
    CCriticalSection cs;
    cs.Enter();
    cs.Enter();
    // The section is recursive, so the owner could enter it at any depth; only a second thread can
    // tell whether it is held.
    auto otherCanEnter = [&] {
        bool got = false;
        std::thread t([&] {
            got = cs.TryEnter();
            if (got) cs.Leave();
        });
        t.join();
        return got;
    };
    EXPECT_FALSE(otherCanEnter());
    cs.Leave();
    EXPECT_FALSE(otherCanEnter());
    cs.Leave();
    EXPECT_TRUE(otherCanEnter());
}

TEST(CriticalSection, GuardsACounterAcrossThreads) {
    CCriticalSection cs;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            for (int k = 0; k < 10000; ++k) {
                CLock outer(cs);
                CLock inner(cs);
                ++counter;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 40000);
}

TEST(Tick, DifferencesSurviveTheThirtyTwoBitWrap) {
    // The bias is worked out modulo 2^32. With now = 1000 the biased tick becomes 2^32 - 50 =
    // 0xFFFFFFCE, and 1100 ms later it reads about 1050; unsigned subtraction still gives 1100.
    uint32_t now = vireo::platform::TickCount();
    // Put the wrap 50 ms ahead.
    vireo::platform::SetTickBias(0u - now - 50u);
    uint32_t before = vireo::platform::TickCount();
    CSys sys;
    vireo::platform::SleepMs(1100);
    uint32_t after = vireo::platform::TickCount();
    uint32_t uptime = sys.GetUptime();
    vireo::platform::SetTickBias(0);
    EXPECT_GT(before, 0xFFFF0000u);
    EXPECT_LT(after, 10000u); // wrapped
    EXPECT_GE(after - before, 1095u);
    EXPECT_LT(after - before, 10000u);
    EXPECT_EQ(uptime, 1u);
}

TEST(Sys, FixedFiguresOfThisPlatform) {
    unsigned long total = 0, free = 0;
    CSys::GetMemory(total, free);
    EXPECT_EQ(total, 4177920ul);
    EXPECT_EQ(free, 1048576ul);
    EXPECT_STREQ(CSys::GetOSName(), "WIN32");
}

} // namespace
