// CRefusalSummary: refusals of strangers (dropped datagrams, bad frames, a busy monitor)
// logged as a summary: the first at once, the rest counted and logged as one line at most
// once per interval, so that nobody can push the real log out through its rotation.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class CBase;

class CRefusalSummary {
public:
    static constexpr uint32_t kIntervalMs = 10000;
    // Milliseconds of a monotonic clock; tests give their own.
    using Clock = std::function<uint32_t()>;

    // Lines go to owner's log at warning level, beginning with what.
    CRefusalSummary(const CBase& owner, std::string what, uint32_t intervalMs = kIntervalMs,
                    Clock clock = nullptr);

    // One refusal; reason says why and from whom (it is escaped by the log).
    void Refuse(const std::string& reason);
    // Logs what was counted once the interval has passed; owners call it when idle.
    void Tick();
    // Refusals not yet logged.
    long Pending() const;

private:
    void LogNow(uint32_t now); // under lock_

    const CBase& owner_;
    std::string what_;
    uint32_t interval_;
    Clock clock_;
    mutable std::mutex lock_;
    bool logged_ = false; // under lock_: a line was logged, at last_
    uint32_t last_ = 0;
    long count_ = 0;     // under lock_: refusals since that line
    std::string reason_; // under lock_: the latest of them
};
