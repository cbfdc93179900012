// Operating-system threads. The framework's CThread sits on this; nothing above the platform
// layer sees a pthread or a Win32 handle.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace vireo::platform {

// Anything the framework holds as "a handle": owned, closed when destroyed.
class OsHandle {
public:
    virtual ~OsHandle() = default;
};

class OsThread : public OsHandle {
public:
    using Entry = void (*)(void* arg);

    // Smallest stack a thread gets, whatever it asks for: the C library and the sanitizers
    // need more than the embedded terminal's 10 KiB.
    static constexpr size_t kMinStack = 256 * 1024;

    // The thread is created suspended in effect: nothing runs until the first Start().
    OsThread(Entry entry, void* arg, size_t stackSize);
    ~OsThread() override; // waits for a started thread to end

    // Stands for the calling thread; it is never started or joined.
    static std::unique_ptr<OsThread> ForCurrent();

    // First call creates the OS thread; later calls do nothing. False when it could not be
    // created (the caller reports it).
    bool Start();
    bool Started() const;
    // Waits until a started thread has ended (not for the calling thread itself).
    void Join();
    bool Running() const;

    // Priority relative to normal: 2, 1, 0, -1. Kept and applied when the thread starts if
    // it has not started yet. Best effort: raising a priority needs rights the process may lack.
    void SetPriority(int priority);
    int GetPriority() const;

    // Kernel thread id, 0 until the thread has started.
    uint32_t Id() const;
    // CPU time (user + system) in microseconds; 0 when it cannot be read.
    uint64_t CpuMicros() const;

    size_t StackSize() const;

    OsThread(const OsThread&) = delete;
    OsThread& operator=(const OsThread&) = delete;

    struct Impl;

private:
    OsThread();
    std::unique_ptr<Impl> impl_;
};

// Kernel id of the calling thread.
uint32_t CurrentThreadId();

} // namespace vireo::platform
