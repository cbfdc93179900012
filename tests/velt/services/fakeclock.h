// A clock for the time services' tests: the time and the tick are what the test says; local
// time is UTC, so a test's dates read the same in any zone.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "services/svcclock.h"

class FakeClock : public ServiceClock {
public:
    std::atomic<int64_t> now{0};
    std::atomic<uint32_t> tick{0};
    std::vector<int64_t> set;
    int recomputes = 0;

    // 2024-01-01 was a Monday.
    static int64_t At(int day, int hour, int minute, int second) {
        return 1704067200 + ((static_cast<int64_t>(day - 1) * 24 + hour) * 60 + minute) * 60 +
               second;
    }

    int64_t Now() override { return now; }
    void ToLocal(int64_t t, BrokenTime& tm) override { UtcFields(t, &tm); }
    int SetTime(int64_t t) override {
        set.push_back(t);
        now = t;
        return 0;
    }
    void RecomputeRules() override { ++recomputes; }
    uint32_t Tick() override { return tick; }
    void LogSetTime(const char*) override {}
};
