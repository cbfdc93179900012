// The select helpers: wait until one of up to three descriptors is ready, for a bounded time.
// CSocket and the network servers build every blocking step on them.
#pragma once

// Descriptors of 0 or less are "none" for their position. timeoutMs < 0 (all bits set) does
// not wait: the result is 0 at once, so the caller's next call blocks without limit.
// 0 when a descriptor is ready, 1 on time-out, -1 on error.
int Select(int readFd, int writeFd, int exceptFd, int timeoutMs);
int SelectRead(int fd, int timeoutMs);
int SelectWrite(int fd, int timeoutMs);
int SelectExcept(int fd, int timeoutMs);
