/*
 * Sets the system's real-time clock to whole seconds, which needs privilege.
 */
#include "vireo/platform/plclock.h"

#include <time.h>

namespace vireo::platform {

int SetWallClock(int64_t seconds) {
    timespec ts{static_cast<time_t>(seconds), 0};
    return clock_settime(CLOCK_REALTIME, &ts) == 0 ? 0 : 1;
}

} // namespace vireo::platform
