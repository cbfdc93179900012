// Clocks of the platform: the monotonic millisecond tick and the wall clock.
#pragma once
#include <cstdint>

namespace vireo::platform {

// Milliseconds of the monotonic clock plus the tick bias; wraps at 32 bits as the terminal's
// tick always did, so every user of it must compare by difference.
uint32_t TickCount();
// Tests move the tick near its wrap with this; 0 in normal use.
void SetTickBias(uint32_t bias);

// Monotonic milliseconds that never wrap (for timers).
uint64_t MonotonicMillis();
// Monotonic microseconds (for measuring short spans).
uint64_t MonotonicMicros();

// Wall clock: microseconds and seconds since 1970 UTC.
uint64_t WallMicros();
int64_t WallSeconds();

void SleepMs(uint32_t ms);

} // namespace vireo::platform
