/*
 * Runs the life of a group thread and the counters by which start-up, pause and shutdown follow
 * it. A thread runs Setup, reports through init_, blocks on start_, then loops until Loop returns
 * nonzero or a shutdown is requested. Start-up calls WaitInitialized and then Start for each
 * thread it keeps. Pausing is cooperative: SetPause raises a flag and waits until enough threads
 * have counted themselves as parked, so a thread must regularly reach Wait, CheckPause or
 * AcknowledgePause.
 */
#include "core/thgroup.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "vireo/app/app.h"
#include "vireo/core/config.h"
#include "vireo/core/debug.h"

namespace {

// Group counters: changed by the threads themselves and read by the main thread.
std::atomic<int> shutdownRequested{0};
std::atomic<int> reloadRequested{0};
std::atomic<int> pauseRequested{0};
std::atomic<int> activeThreads{0};
std::atomic<int> activeWaited{0}; // active and not ignored
std::atomic<int> pausedThreads{0};
std::atomic<int> ignoredThreads{0};
// Stays set once raised, so a thread that terminates later does not park; ResetGroup clears it.
std::atomic<bool> terminatedReleased{false};
// The group thread that asked for the running pause (null: another thread, or none).
std::atomic<const CThreadTermGroup*> pauseOwner{nullptr};

// The group thread running on this OS thread (set when it signals its initialisation), so
// that SetPause called by a group thread does not wait for itself.
thread_local CThreadTermGroup* currentGroupThread = nullptr;

constexpr int kStepMs = 100;
constexpr int kPauseReportMs = 5000;
constexpr int kDisabledRecheckMs = 60000;

void GroupLog(int level, const char* format, ...) VIREO_PRINTF(2, 3);
void GroupLog(int level, const char* format, ...) {
    if (gDebug == nullptr) return;
    va_list args;
    va_start(args, format);
    gDebug->PrintV(level, format, args);
    va_end(args);
}

} // namespace

CThreadTermGroup::CThreadTermGroup(int ignore, size_t stackSize)
    : CThread(stackSize), ignore_(ignore == 1 ? 1 : 0) {
    SetClass("CThreadTermGroup");
    if (ignore_) ++ignoredThreads;
}

CThreadTermGroup::~CThreadTermGroup() {
    WaitEnd();
    if (ignore_) --ignoredThreads;
}

void CThreadTermGroup::Main() {
    if (Setup() != 0) {
        GroupLog(kLevelError, "%s - Setup failed", GetThreadName().c_str());
        // Set before the post, so WaitInitialized sees the failure as soon as it wakes instead of
        // running into its time-out. Such a thread was never counted as active.
        setupFailed_ = true;
        init_.Post();
        return;
    }
    SignalInitialized();
    WaitStart();
    // A left-out thread was never counted, so it skips Begin, Cleanup and Terminate and simply
    // ends.
    if (IsLeftOut()) return;
    Begin();
    // The request is tested before the first Loop too: a shutdown during start-up leads from Begin
    // straight to Cleanup.
    while (!shutdownRequested && Loop() == 0) {
    }
    Cleanup();
    Terminate();
}

void CThreadTermGroup::SignalInitialized() {
    currentGroupThread = this;
    int pending = kPending;
    // Succeeds only from kPending. If start-up has already given up, kLeftOut stays and the thread
    // is not counted; on a repeated call active_ prevents counting it twice.
    handshake_.compare_exchange_strong(pending, kReported);
    if (!active_ && handshake_.load() == kReported) {
        active_ = true;
        ++activeThreads;
        if (!ignore_) ++activeWaited;
    }
    init_.Post();
}

CThreadTermGroup* CThreadTermGroup::Current() {
    return currentGroupThread;
}

int CThreadTermGroup::WaitInitialized(int timeoutMs) {
    int waited = 0;
    for (;;) {
        // The last step is cut to what remains: a time-out of 12000 ms is waited as 5000, 5000 and
        // 2000. With a time-out of zero there is no wait at all.
        const int step = std::min(kInitReportMs, timeoutMs - waited);
        if (step > 0 && init_.Wait(step) == 0) break;
        waited += std::max(step, 0);
        if (waited >= timeoutMs) {
            if (!LeaveOut()) break; // it reported just now
            GroupLog(kLevelError, "%s - Not initialized after %d ms: left out", GetThreadName().c_str(),
                     timeoutMs);
            return 1;
        }
        GroupLog(kLevelWarning, "Waiting %d s for %s - Initialized", waited / 1000,
                 GetThreadName().c_str());
    }
    if (setupFailed_) {
        GroupLog(kLevelError, "%s - Not initialized: left out", GetThreadName().c_str());
        // A plain store is enough here, because a thread whose Setup failed never reports and so
        // cannot compete for the handshake.
        handshake_ = kLeftOut;
        return 1;
    }
    GroupLog(kLevelInfo, "%s - Initialized", GetThreadName().c_str());
    return 0;
}

bool CThreadTermGroup::LeaveOut() {
    int pending = kPending;
    if (!handshake_.compare_exchange_strong(pending, kLeftOut)) return false;
    // Should it report after all, its handshake does not count it as a running thread, and
    // the start it then waits for ends it at once.
    start_.Post();
    return true;
}

void CThreadTermGroup::WaitStart() {
    start_.Wait(-1);
    GroupLog(kLevelInfo, "Start %s", GetThreadName().c_str());
}

void CThreadTermGroup::Start() {
    start_.Post();
}

void CThreadTermGroup::CheckPause() {
    if (ignore_ || !pauseRequested || shutdownRequested) return;
    GroupLog(kLevelInfo, "%s - Paused", GetThreadName().c_str());
    ++pausedThreads;
    // Short steps: a shutdown requested during the pause ends it at once.
    while (pauseRequested && !shutdownRequested)
        CSys::Sleep(kStepMs);
    --pausedThreads;
    GroupLog(kLevelInfo, "%s - Resumed", GetThreadName().c_str());
}

// Calls must come in pairs, true and then false, since the count is changed unchecked and SetPause
// relies on it.
void CThreadTermGroup::AcknowledgePause(bool paused) {
    if (ignore_) return;
    if (paused) {
        GroupLog(kLevelInfo, "%s - Paused", GetThreadName().c_str());
        ++pausedThreads;
    } else {
        --pausedThreads;
        GroupLog(kLevelInfo, "%s - Resumed", GetThreadName().c_str());
    }
}

// The start time is read once, so time spent paused counts towards ms: a pause of 3 s inside
// Wait(1000) is followed by an immediate return. Even Wait(0) passes the pause and shutdown checks
// once.
int CThreadTermGroup::Wait(int ms) {
    uint32_t start = CSys::GetTickCount();
    for (;;) {
        CheckPause();
        if (shutdownRequested) return 1;
        // Unsigned subtraction keeps the elapsed time right when the tick counter wraps round.
        int left = ms - static_cast<int>(CSys::GetTickCount() - start);
        if (left <= 0) return 0;
        CSys::Sleep(left <= kStepMs ? left : kStepMs);
    }
}

// Polls with TryEnter instead of blocking, with up to 10 ms between tries. On 0 the caller owns
// the lock and must leave it; on 1 it does not.
int CThreadTermGroup::EnterPausable(CCriticalSection& lock) {
    while (!lock.TryEnter()) {
        if (Wait(10) != 0) return 1;
    }
    return 0;
}

int CThreadTermGroup::CheckEnabled(CConfigFile& config, const char* section) {
    // A shutdown takes precedence over an enabled section, so 0 means the caller may go on.
    if (config.IsEnabled(section)) return shutdownRequested ? 1 : 0;
    GroupLog(kLevelInfo, "%s - Disabled", GetThreadName().c_str());
    for (;;) {
        if (Wait(kDisabledRecheckMs) != 0) return 1;
        if (config.IsEnabled(section)) break;
    }
    GroupLog(kLevelInfo, "%s - Enabled", GetThreadName().c_str());
    return 2;
}

void CThreadTermGroup::Terminate() {
    GroupLog(kLevelInfo, "%s - Terminated", GetThreadName().c_str());
    // Uncounted before it parks, so the active figures drop while the OS thread still exists. The
    // flag also spares a thread that was never counted.
    if (active_) {
        active_ = false;
        --activeThreads;
        if (!ignore_) --activeWaited;
    }
    while (!terminatedReleased)
        CSys::Sleep(kStepMs);
}

void RequestShutdown(int reload) {
    // Stored first, so whoever sees the shutdown request also reads the matching reload value.
    reloadRequested = reload ? 1 : 0;
    shutdownRequested = 1;
}

int IsShutdownRequested() {
    return shutdownRequested;
}
int IsReloadRequested() {
    return reloadRequested;
}
int IsPaused() {
    return pauseRequested;
}
int GetActiveThreads() {
    return activeThreads;
}
int GetIgnoredThreads() {
    return ignoredThreads;
}
int GetPausedThreads() {
    return pausedThreads;
}
int GetWaitedThreads() {
    return activeWaited;
}

void SetPause(int flag) {
    // Recorded before the flag goes up, so the caller is already exempt in PauseCurrentThread when
    // the pause becomes visible.
    if (flag) pauseOwner = currentGroupThread;
    // The exchange lets only the call that really changes the state wait or report; pausing again
    // while paused returns without waiting.
    int was = pauseRequested.exchange(flag ? 1 : 0);
    if (flag && !was) {
        // Only threads that take part in the pause are counted, and never the caller.
        const CThreadTermGroup* self = currentGroupThread;
        int waited = 0;
        for (;;) {
            // Worked out afresh on each pass, because threads may end meanwhile. With 5 waited
            // threads, a caller that is one of them waits for 4, while an ignored or outside
            // caller waits for all 5.
            int others = activeWaited - (self != nullptr && !self->IsIgnored() ? 1 : 0);
            if (pausedThreads >= others || !pauseRequested || shutdownRequested) break;
            // True on the first pass and then after every 50 steps of 100 ms.
            if (waited % kPauseReportMs == 0)
                GroupLog(kLevelInfo, "Attesa ack pause %d di %d", pausedThreads.load(),
                         activeThreads.load());
            CSys::Sleep(kStepMs);
            waited += kStepMs;
        }
        if (pauseRequested && !shutdownRequested) GroupLog(kLevelInfo, "System paused");
    } else if (!flag && was) {
        GroupLog(kLevelInfo, "System resumed");
        std::fputs("System restarted\n", stdout);
    }
}

void PauseCurrentThread() {
    CThreadTermGroup* self = currentGroupThread;
    // The owner is exempt here rather than in CheckPause, so a script that asked for the pause can
    // run on to its resume statement.
    if (self == nullptr || !pauseRequested || self == pauseOwner.load()) return;
    self->CheckPause();
}

void ReleaseTerminated() {
    terminatedReleased = true;
}

// The thread counters are left alone, since they follow threads that may still exist.
void ResetGroup() {
    shutdownRequested = 0;
    reloadRequested = 0;
    pauseRequested = 0;
    pauseOwner = nullptr;
    terminatedReleased = false;
}
