/*
 * Reads the kernel's monotonic and wall clocks in whole units, and sleeps on the monotonic one.
 */
#include "vireo/platform/pltime.h"

#include <time.h>

#include <atomic>

namespace vireo::platform {

namespace {
std::atomic<uint32_t> tickBias{0};

uint64_t Read(clockid_t clock, uint64_t unit) {
    timespec ts{};
    clock_gettime(clock, &ts);
    // With unit 1000000, 2 s and 5999999 ns give 2 * 1000 + 5 = 2005: the rest is cut, not
    // rounded.
    return static_cast<uint64_t>(ts.tv_sec) * (1000000000u / unit) +
           static_cast<uint64_t>(ts.tv_nsec) / unit;
}
} // namespace

uint64_t MonotonicMillis() {
    return Read(CLOCK_MONOTONIC, 1000000u);
}

uint64_t MonotonicMicros() {
    return Read(CLOCK_MONOTONIC, 1000u);
}

uint32_t TickCount() {
    // Both the cast and the sum wrap modulo 2^32, so the count starts over about every 49.7 days.
    return static_cast<uint32_t>(MonotonicMillis()) + tickBias.load();
}

void SetTickBias(uint32_t bias) {
    tickBias = bias;
}

uint64_t WallMicros() {
    return Read(CLOCK_REALTIME, 1000u);
}

int64_t WallSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec;
}

void SleepMs(uint32_t ms) {
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    // A signal leaves the remaining time in ts, so the next round sleeps just that.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) != 0) {
    }
}

} // namespace vireo::platform
