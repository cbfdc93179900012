// CSemaphore (counting, with time-outs) and CCriticalSection (recursive lock): the two
// synchronisation objects of the whole program.
#pragma once
#include "vireo/core/base.h"
#include "vireo/platform/plsync.h"

class CSemaphore : public CBase {
public:
    static constexpr long kMaxCount = 1000000;
    explicit CSemaphore(int count);
    void Post();
    // timeout in ms, -1 for ever. 0 when a count was taken, 1 on time-out.
    int Wait(int timeout);

private:
    vireo::platform::OsSemaphore sem_;
};

class CCriticalSection : public CBase {
public:
    CCriticalSection();
    void Enter() { mutex_.Lock(); }
    void Leave() { mutex_.Unlock(); }
    bool TryEnter() { return mutex_.TryLock(); }

private:
    vireo::platform::OsRecursiveMutex mutex_;
};

// Holds a critical section for a scope.
class CLock {
public:
    explicit CLock(CCriticalSection& cs) : cs_(cs) { cs_.Enter(); }
    ~CLock() { cs_.Leave(); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    CCriticalSection& cs_;
};
