// CThreadTermGroup: base of every terminal thread, with the start-up handshake (initialised,
// then released), the group-wide pause and the shutdown and reload requests.
#pragma once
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
    // that start-up never sees the thread released before it is counted as active.
    void SignalInitialized();
    // Start-up: waits for SignalInitialized, saying every few seconds which thread it waits for.
    void WaitInitialized();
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
    // 0 enabled, 1 shutdown, 2 enabled again after having been disabled.
    int CheckEnabled(const char* section);
    // Leaves the active threads and parks for ever (until ReleaseTerminated, at process end).
    void Terminate();
    // Runs the event script named by EVENT:key: 1 when there is no such file, else 0.
    int RunEvent(const char* key);
    // The group thread running the caller (set once it signalled its initialisation), or null:
    // code called from several threads pauses the right one.
    static CThreadTermGroup* Current();

    // Seconds between the "waiting for" lines of WaitInitialized.
    static constexpr int kInitReportMs = 5000;

protected:
    void Main() override;

private:
    int ignore_;
    bool active_ = false;
    CSemaphore init_{0};
    CSemaphore start_{0};
};

// The settings the threads read (CheckEnabled, RunEvent); set by start-up.
void SetGroupConfig(CConfigFile* config);
CConfigFile* GetGroupConfig();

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
// Lets the threads parked in Terminate return (process end, and tests).
void ReleaseTerminated();
// Back to the state of a fresh process: no requests, no parked threads released (tests).
void ResetGroup();
