// CThread: base of every concurrent activity, with the process-wide thread list and the CPU
// profile that the monitor shows.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "vireo/core/base.h"
#include "vireo/core/queue.h"

namespace vireo::platform {
class OsThread;
}

class CThread : public CHandle, public CQueueNode {
public:
    static constexpr size_t kDefaultStack = 10240;
    static constexpr int kThreadNameSize = 128;

    explicit CThread(size_t stackSize);
    ~CThread() override;

    // Runs Init, Main and Exit on a thread of its own from the first call on.
    void Resume();
    void SetPriority(int priority);
    void SetName(const char* name);
    // A copy: the thread may rename itself while another thread reads its name.
    std::string GetThreadName() const;
    static void SetMainThreadName(const char* name);

    uint32_t GetThreadId() const;
    // Stack the OS thread gets: what was asked for (10240 bytes for 0), never below the
    // platform's floor.
    size_t GetStackSize() const;
    // True from Resume until Exit has returned.
    bool IsRunning() const;
    // Waits until the thread has ended. A derived class whose thread may still run calls it in
    // its own destructor: by the time the base destructor runs, the derived part is gone.
    void WaitEnd();

    uint32_t GetThreadFigure1() const { return 0; }
    uint32_t GetThreadFigure2() const { return 0; }
    uint32_t GetThreadFigure3() const { return 0; }

    // Profile fields, microseconds.
    uint32_t cpuNow = 0;
    uint32_t cpuStart = 0;

    // Thread list: takes the thread out of it (must be done before destroying it).
    void Unlist();
    // CPU time of this thread in microseconds (32-bit, as the profile keeps it).
    uint32_t CpuMicros() const;

protected:
    virtual void Init() {}
    virtual void Exit() {}
    virtual void Main();

public:
    // Builds the entry that stands for the thread which created the first CThread.
    struct MainEntryTag {};
    explicit CThread(MainEntryTag);

private:
    static void Entry(void* self);
    vireo::platform::OsThread* Os() const;

    mutable std::mutex nameLock_;
    char threadName_[kThreadNameSize]; // under nameLock_
    uint32_t mainId_ = 0; // 1 for the main-thread entry
    std::atomic<bool> running_{false};
};

int ThreadCount();
CThread* ThreadAt(int i);
uint32_t ProfileStart();
uint32_t ProfileSample();
uint32_t CpuUsed(const CThread* thread);
void ProfileStop();
