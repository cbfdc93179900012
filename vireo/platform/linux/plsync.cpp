#include "vireo/platform/plsync.h"

#include <chrono>

namespace vireo::platform {

OsSemaphore::OsSemaphore(long initial, long maximum) : count_(initial), max_(maximum) {}

bool OsSemaphore::Post() {
    // Notified under the lock: a waiter that takes the count may destroy the semaphore at
    // once, and must not do so while this call still touches it.
    std::lock_guard<std::mutex> guard(mutex_);
    if (count_ >= max_) return false;
    ++count_;
    cond_.notify_one();
    return true;
}

bool OsSemaphore::Wait(long timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto ready = [this] { return count_ > 0; };
    if (timeoutMs < 0) {
        cond_.wait(lock, ready);
    } else {
        // steady_clock waits on the monotonic clock.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!cond_.wait_until(lock, until, ready)) return false;
    }
    --count_;
    return true;
}

long OsSemaphore::Count() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
}

} // namespace vireo::platform
