// Setting the machine's own clock. Only the terminal's clock calls this, and only when the
// setting that allows it is on: the desktop normally keeps its own time.
#pragma once
#include <cstdint>

namespace vireo::platform {

// Sets the wall clock to seconds since 1970 UTC. 0 on success, 1 on failure (errno kept:
// usually the process lacks the right).
int SetWallClock(int64_t seconds);

} // namespace vireo::platform
