/*
 * Keeps every CThread in one process-wide list and measures CPU time across it. A thread is built
 * without running; Resume starts it, Entry then calls Init, Main and Exit on the new thread, and
 * destruction joins it before taking it off the list. The list is made on first use, with an entry
 * for the main thread at its front. Profiling needs ProfileStart first, then ProfileSample, after
 * which CpuUsed gives the difference for one thread.
 */
#include "vireo/core/thread.h"

#include <cstring>
#include <mutex>

#include "vireo/platform/plprocess.h"
#include "vireo/platform/plthread.h"
#include "vireo/platform/pltime.h"
#include "vireo/core/sem.h"

namespace {

using vireo::platform::OsThread;

CQueue* threadList = nullptr;
uint32_t profileClock = 0;
std::once_flag listOnce;

// The first CThread brings the list and the entry that stands for the main thread.
CQueue& ThreadList();

} // namespace

// Does not add itself to the list: ThreadList is still inside call_once when it builds this entry,
// and asking for the list again would wait on itself. A nonzero mainId_ makes Resume and WaitEnd
// pass over it.
CThread::CThread(MainEntryTag) : CHandle(OsThread::ForCurrent()) {
    SetClass("CThread");
    strcpy(threadName_, "Main Thread");
    mainId_ = 1;
    running_ = true;
}

CThread::CThread(size_t stackSize) {
    SetClass("CThread");
    // Fetched before this thread is added, so the main entry is already first, as
    // SetMainThreadName expects.
    CQueue& list = ThreadList();
    if (stackSize == 0) stackSize = kDefaultStack;
    SetHandle(std::make_unique<OsThread>(&CThread::Entry, this, stackSize));
    strcpy(threadName_, "no name");
    list.AddEnd(this);
}

// By now the derived part is gone. A subclass whose Main may still be running has to call WaitEnd
// in its own destructor.
CThread::~CThread() {
    WaitEnd();
    Unlist();
}

void CThread::WaitEnd() {
    if (Os() != nullptr && mainId_ == 0) Os()->Join();
}

namespace {
CQueue& ThreadList() {
    std::call_once(listOnce, [] {
        threadList = new CQueue(); // lives as long as the process
        threadList->SetName("Threads");
        static CThread* mainEntry = nullptr;
        mainEntry = new CThread(CThread::MainEntryTag());
        threadList->AddEnd(mainEntry);
    });
    return *threadList;
}
} // namespace

OsThread* CThread::Os() const {
    return static_cast<OsThread*>(GetHandle());
}

void CThread::Entry(void* self) {
    auto* thread = static_cast<CThread*>(self);
    thread->Init();
    thread->Main();
    thread->Exit();
    thread->running_ = false;
}

void CThread::Resume() {
    if (mainId_ != 0 || Os() == nullptr || Os()->Started()) return;
    // Set before Start, because a short thread could finish and clear the flag before this call
    // returns.
    running_ = true;
    if (!Os()->Start()) {
        running_ = false;
        LogError("Cannot create thread %s", GetThreadName().c_str());
    }
}

void CThread::Main() {
    Debug(0, "Staring thread without main");
    vireo::platform::ExitProcess(0);
}

void CThread::SetPriority(int priority) {
    if (Os() != nullptr) Os()->SetPriority(priority);
}

void CThread::SetName(const char* name) {
    std::lock_guard<std::mutex> guard(nameLock_);
    // strncpy writes no terminator when the name fills the buffer, hence the explicit zero.
    strncpy(threadName_, name, sizeof threadName_ - 1);
    threadName_[sizeof threadName_ - 1] = 0;
}

std::string CThread::GetThreadName() const {
    std::lock_guard<std::mutex> guard(nameLock_);
    return threadName_;
}

void CThread::SetMainThreadName(const char* name) {
    ThreadList();
    static_cast<CThread*>(threadList->First())->SetName(name);
}

uint32_t CThread::GetThreadId() const {
    if (mainId_ != 0) return mainId_;
    return Os() != nullptr ? Os()->Id() : 0;
}

bool CThread::IsRunning() const {
    return running_;
}

size_t CThread::GetStackSize() const {
    return Os() != nullptr ? Os()->StackSize() : 0;
}

void CThread::Unlist() {
    if (threadList != nullptr && threadList->IsPresent(this)) threadList->Delete(this);
}

uint32_t CThread::CpuMicros() const {
    return Os() != nullptr ? static_cast<uint32_t>(Os()->CpuMicros()) : 0;
}

int ThreadCount() {
    return ThreadList().Count();
}

CThread* ThreadAt(int i) {
    return static_cast<CThread*>(ThreadList().At(i));
}

namespace {
template <class Fn> void ForEachThread(Fn fn) {
    CQueue& list = ThreadList();
    CLock guard(list.GetLock());
    for (CQueueNode* n = list.First(); n != list.Head(); n = n->objNext)
        fn(*static_cast<CThread*>(n));
}
} // namespace

uint32_t ProfileStart() {
    ForEachThread([](CThread& t) { t.cpuStart = t.CpuMicros(); });
    profileClock = static_cast<uint32_t>(vireo::platform::WallMicros());
    return profileClock;
}

uint32_t ProfileSample() {
    ForEachThread([](CThread& t) { t.cpuNow = t.CpuMicros(); });
    // Unsigned subtraction survives one wrap of the 32-bit clock: a start of 4294967000 and a
    // reading of 200 give 496.
    return static_cast<uint32_t>(vireo::platform::WallMicros()) - profileClock;
}

uint32_t CpuUsed(const CThread* thread) {
    return thread->cpuNow - thread->cpuStart;
}

void ProfileStop() {}
