/*
 * Forwards semaphore calls to the platform, raising a negative start count to 0 and turning Wait's
 * success into 0 and its failure into 1.
 */
#include "vireo/core/sem.h"

CSemaphore::CSemaphore(int count) : sem_(count < 0 ? 0 : count, kMaxCount) {
    SetClass("CSemaphore");
    VASSERT(count >= 0);
}

void CSemaphore::Post() {
    sem_.Post();
}

int CSemaphore::Wait(int timeout) {
    return sem_.Wait(timeout) ? 0 : 1;
}

CCriticalSection::CCriticalSection() {
    SetClass("CCriticalSection");
}
