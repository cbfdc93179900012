/*
 * Waits for up to three descriptors at once; the one-descriptor helpers pass 0 for the other two,
 * and the platform gets -1 in place of 0 or a negative number.
 */
#include "vireo/core/select.h"

#include "vireo/platform/plsocket.h"

namespace {
// Descriptor 0 is standard input, reopened on /dev/null at start: never a socket.
int Watched(int fd) {
    return fd > 0 ? fd : -1;
}
} // namespace

int Select(int readFd, int writeFd, int exceptFd, int timeoutMs) {
    // A negative time-out answers ready without asking the platform, so the caller goes straight
    // on to its own socket call.
    if (timeoutMs < 0) return 0;
    return vireo::platform::WaitDescriptors(Watched(readFd), Watched(writeFd), Watched(exceptFd),
                                            timeoutMs);
}

int SelectRead(int fd, int timeoutMs) {
    return Select(fd, 0, 0, timeoutMs);
}

int SelectWrite(int fd, int timeoutMs) {
    return Select(0, fd, 0, timeoutMs);
}

int SelectExcept(int fd, int timeoutMs) {
    return Select(0, 0, fd, timeoutMs);
}
