// Counting semaphore and recursive lock of the platform. Waits use the monotonic clock, so a
// change of the wall clock never shortens or stretches a time-out.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vireo::platform {

class OsSemaphore {
public:
    OsSemaphore(long initial, long maximum);
    // False when the count is already at its maximum.
    bool Post();
    // timeoutMs < 0 waits for ever. True when a count was taken.
    bool Wait(long timeoutMs);
    long Count() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    long count_;
    long max_;
};

class OsRecursiveMutex {
public:
    void Lock() { mutex_.lock(); }
    bool TryLock() { return mutex_.try_lock(); }
    void Unlock() { mutex_.unlock(); }

private:
    std::recursive_mutex mutex_;
};

} // namespace vireo::platform
