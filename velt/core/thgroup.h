// CThreadTermGroup: base of every terminal thread, with the one shape they all share (Setup,
// the start-up handshake, Begin, Loop, Cleanup), the group-wide pause and the shutdown and
// reload requests.
#pragma once
#include <atomic>
#include <cstddef>

#include "vireo/core/sem.h"
#include "vireo/core/thread.h"

class CConfigFile;

class CThreadTermGroup : public CThread {
public:
    // ignore 1: the thread takes no part in the pause and is not waited for at shutdown.
    CThreadTermGroup(int ignore, size_t stackSize);
    ~CThreadTermGroup() override;

    bool IsIgnored() const { return ignore_ != 0; }

    // Called by the thread itself once its initialisation is done: counted, then posted, so
    // that start-up never sees the thread released before it is counted as active. Main does
    // it after Setup; a thread that writes its own Main calls it before it blocks on anything.
    void SignalInitialized();
    // Start-up: waits up to timeoutMs for SignalInitialized, saying every few seconds which
    // thread it waits for. 0 once initialised; 1 when the thread's Setup failed or it did not
    // report in time, logged at level 3 with its name: start-up then leaves it out.
    int WaitInitialized(int timeoutMs = kInitTimeoutMs);
    // How long start-up waits for this thread's initialisation (a thread whose Setup talks to
    // a peer may need longer than the others).
    virtual int InitTimeoutMs() const { return kInitTimeoutMs; }
    // True once WaitInitialized gave up on the thread: it is neither started nor waited for.
    bool IsLeftOut() const { return handshake_.load() == kLeftOut; }
    // The thread: waits until start-up releases it.
    void WaitStart();
    // Start-up: releases the thread.
    void Start();

    // Parks the thread while a pause lasts (not for ignored threads); a shutdown ends it.
    void CheckPause();
    // For a thread that stays at work during a pause (answering "busy" to its peer): counts
    // it as parked (paused true) and again as running. Ignored threads are not counted.
    void AcknowledgePause(bool paused);
    // Up to ms in steps of at most 100 ms with CheckPause at each: 1 on shutdown, 0 on time.
    int Wait(int ms);
    // Enters lock while staying pausable: a thread waiting for a shared lock must still reach
    // the pause, or SetPause would wait for it for ever. 1 when a shutdown came first.
    int EnterPausable(CCriticalSection& lock);
    // 0 enabled, 1 shutdown, 2 enabled again after having been disabled (section's ENABLE
    // in config, re-read every minute while it is off).
    int CheckEnabled(CConfigFile& config, const char* section);
    // Leaves the active threads and parks for ever (until ReleaseTerminated, at process end).
    void Terminate();
    // The group thread running the caller (set once it signalled its initialisation), or null:
    // code called from several threads pauses the right one.
    static CThreadTermGroup* Current();

    // Milliseconds between the "waiting for" lines of WaitInitialized.
    static constexpr int kInitReportMs = 5000;
    // How long start-up waits for one thread's initialisation.
    static constexpr int kInitTimeoutMs = 60000;

protected:
    // The shape of every terminal thread: Setup (before start-up is told the thread is
    // initialised; nonzero: the thread cannot work and ends), then the handshake, Begin once
    // start-up released it, Loop until it returns nonzero or a shutdown is requested, Cleanup,
    // and Terminate. Loop paces itself with Wait, which also pauses the thread.
    virtual int Setup() { return 0; }
    virtual void Begin() {}
    virtual int Loop() { return 1; }
    virtual void Cleanup() {}
    void Main() override;

private:
    // Start-up gives up on the thread (not counted, not started, not waited for): false when
    // the thread reported in the meantime after all.
    bool LeaveOut();

    // Where the handshake stands: a thread that reports and a start-up that gives up on it
    // may meet, and exactly one of them wins.
    enum Handshake { kPending, kReported, kLeftOut };
    int ignore_;
    bool active_ = false;
    std::atomic<bool> setupFailed_{false};
    std::atomic<int> handshake_{kPending};
    CSemaphore init_{0};
    CSemaphore start_{0};
};

// Group-wide requests and figures; safe from any thread.
void RequestShutdown(int reload);
int IsShutdownRequested();
int IsReloadRequested();
int IsPaused();
int GetActiveThreads();
int GetIgnoredThreads();
int GetPausedThreads();
// Active threads that take part in the pause and are waited for at shutdown.
int GetWaitedThreads();
// Pause on: waits until every other pausable thread is parked (or the pause is cleared or a
// shutdown requested), then "System paused". Off: "System resumed".
void SetPause(int flag);
// For code that may run long on any thread (a script between two statements): parks the
// calling group thread while a pause lasts, as CheckPause does, unless it is the thread that
// asked for the pause (it goes on, to resume it later). Other threads return at once.
void PauseCurrentThread();
// Lets the threads parked in Terminate return (process end, and tests).
void ReleaseTerminated();
// Back to the state of a fresh process: no requests, no parked threads released (tests).
void ResetGroup();
