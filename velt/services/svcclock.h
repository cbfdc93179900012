// ServiceClock: the clocks the time services read and set (the terminal's clock, its zone and
// the monotonic tick), behind one small interface so tests can step time instead of waiting.
#pragma once
#include <cstdint>

#include "vireo/core/datetime.h"

class ServiceClock {
public:
    virtual ~ServiceClock() = default;
    // The terminal's clock: seconds since 1970 UTC.
    virtual int64_t Now();
    // Local broken-down time of t in the terminal's zone.
    virtual void ToLocal(int64_t t, BrokenTime& tm);
    // Sets the terminal's clock (its offset; the machine's clock only when the setting allows
    // it). 0 on success.
    virtual int SetTime(int64_t t);
    // Works the daylight-saving window out again for the current year, without touching the
    // clock.
    virtual void RecomputeRules();
    // Monotonic milliseconds (32-bit, compare by difference).
    virtual uint32_t Tick();
    // "who:settime" with the clock's local time, at level 5.
    virtual void LogSetTime(const char* who);
};

// The terminal's own clocks.
ServiceClock& TerminalClock();
