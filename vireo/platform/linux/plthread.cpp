// Threads on pthreads. The OS thread is created at the first Start, so the object that owns
// it is fully constructed before its code runs.
#include "vireo/platform/plthread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace vireo::platform {

struct OsThread::Impl {
    Entry entry = nullptr;
    void* arg = nullptr;
    size_t stackSize = kMinStack;
    pthread_t thread{};
    bool owned = true; // false for the stand-in of an existing thread
    bool joined = false;
    std::atomic<bool> started{false};
    std::atomic<bool> running{false};
    std::atomic<uint32_t> tid{0};
    std::atomic<int> priority{0};
    std::mutex startLock;
};

namespace {

// Priorities relative to normal map to nice values of the thread.
int NiceOf(int priority) {
    return std::clamp(-5 * priority, -19, 19);
}

void ApplyPriority(uint32_t tid, int priority) {
    if (tid != 0) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), NiceOf(priority));
}

void* Trampoline(void* p) {
    auto* impl = static_cast<OsThread::Impl*>(p);
    impl->tid = CurrentThreadId();
    ApplyPriority(impl->tid, impl->priority);
    impl->entry(impl->arg);
    impl->running = false;
    return nullptr;
}

} // namespace

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

OsThread::OsThread() : impl_(std::make_unique<Impl>()) {}

OsThread::OsThread(Entry entry, void* arg, size_t stackSize) : OsThread() {
    impl_->entry = entry;
    impl_->arg = arg;
    impl_->stackSize = std::max(stackSize, kMinStack);
}

OsThread::~OsThread() {
    // A thread cannot be ended safely from outside (it may hold a lock); the terminal never
    // destroys a running thread, so waiting for its end is what remains.
    Join();
    if (impl_->owned && impl_->started && !impl_->joined) pthread_detach(impl_->thread);
}

void OsThread::Join() {
    std::lock_guard<std::mutex> guard(impl_->startLock);
    if (!impl_->owned || !impl_->started || impl_->joined) return;
    if (pthread_equal(impl_->thread, pthread_self())) return;
    pthread_join(impl_->thread, nullptr);
    impl_->joined = true;
}

std::unique_ptr<OsThread> OsThread::ForCurrent() {
    std::unique_ptr<OsThread> t(new OsThread());
    t->impl_->owned = false;
    t->impl_->thread = pthread_self();
    t->impl_->tid = CurrentThreadId();
    t->impl_->started = true;
    t->impl_->running = true;
    return t;
}

bool OsThread::Start() {
    std::lock_guard<std::mutex> guard(impl_->startLock);
    if (impl_->started) return true;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    size_t stack = (impl_->stackSize + 4095) & ~size_t(4095);
    pthread_attr_setstacksize(&attr, stack);
    impl_->running = true;
    int rc = pthread_create(&impl_->thread, &attr, Trampoline, impl_.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        impl_->running = false;
        errno = rc;
        return false;
    }
    impl_->started = true;
    return true;
}

bool OsThread::Started() const {
    return impl_->started;
}
bool OsThread::Running() const {
    return impl_->running;
}

void OsThread::SetPriority(int priority) {
    impl_->priority = priority;
    ApplyPriority(impl_->tid, priority);
}

int OsThread::GetPriority() const {
    return impl_->priority;
}
uint32_t OsThread::Id() const {
    return impl_->tid;
}
size_t OsThread::StackSize() const {
    return impl_->stackSize;
}

uint64_t OsThread::CpuMicros() const {
    if (!impl_->started || !impl_->running) return 0;
    clockid_t clock;
    if (pthread_getcpuclockid(impl_->thread, &clock) != 0) return 0;
    timespec ts{};
    if (clock_gettime(clock, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

} // namespace vireo::platform
