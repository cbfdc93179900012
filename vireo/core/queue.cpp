// CQueue: a circular doubly linked list around a sentinel node, guarded by one lock, with a
// semaphore that counts insertions so consumers can block in Get.
#include "vireo/core/queue.h"

#include "vireo/core/sem.h"

CQueueNode::~CQueueNode() {
    VASSERT(objNext == 0);
    VASSERT(objPrev == 0);
}

CQueue::CQueue()
    : items_(std::make_unique<CSemaphore>(0)), lock_(std::make_unique<CCriticalSection>()) {
    SetClass("CQueue");
    head_.objNext = &head_;
    head_.objPrev = &head_;
}

CQueue::~CQueue() {
    // The queue never owns its elements: destroying it with elements linked would leave them
    // pointing at freed memory.
    VASSERT(head_.objNext == &head_);
    VASSERT(head_.objPrev == &head_);
    head_.objNext = nullptr;
    head_.objPrev = nullptr;
}

void CQueue::Dump() {
    CBase::Dump();
    DumpField("Count", Count());
}

void CQueue::Link(CQueueNode* b, CQueueNode* before) {
    VASSERT(b->objNext == 0);
    VASSERT(b->objPrev == 0);
    b->objNext = before;
    b->objPrev = before->objPrev;
    before->objPrev->objNext = b;
    before->objPrev = b;
}

void CQueue::Unlink(CQueueNode* b) {
    VASSERT(b->objNext != 0);
    VASSERT(b->objPrev != 0);
    b->objPrev->objNext = b->objNext;
    b->objNext->objPrev = b->objPrev;
    b->objNext = nullptr;
    b->objPrev = nullptr;
}

void CQueue::AddEnd(CQueueNode* b) {
    Debug(kLevelVerbose, "AddEnd()");
    {
        CLock lock(*lock_);
        Link(b, &head_);
    }
    items_->Post();
}

void CQueue::AddBegin(CQueueNode* b) {
    Debug(kLevelVerbose, "AddBegin()");
    {
        CLock lock(*lock_);
        Link(b, head_.objNext);
    }
    items_->Post();
}

void CQueue::InsertBefore(CQueueNode* b, CQueueNode* n) {
    CLock lock(*lock_);
    VASSERT(IsPresent(b));
    Link(n, b);
}

void CQueue::Delete(CQueueNode* b) {
    Debug(kLevelVerbose, "Delete()");
    CLock lock(*lock_);
    VASSERT(IsPresent(b));
    Unlink(b);
}

CQueueNode* CQueue::Get(int timeout) {
    // Wait outside the lock so producers can link while consumers sleep.
    if (items_->Wait(timeout) != 0) return nullptr;
    CLock lock(*lock_);
    CQueueNode* b = head_.objNext;
    VASSERT(b != Head());
    Unlink(b);
    return b;
}

CQueueNode* CQueue::Next(CQueueNode* node) {
    CLock lock(*lock_);
    CQueueNode* next = node->objNext;
    return next == &head_ ? nullptr : next;
}

int CQueue::Count() {
    int count = 0;
    {
        CLock lock(*lock_);
        for (CQueueNode* n = head_.objNext; n != &head_; n = n->objNext)
            ++count;
    }
    Debug(kLevelDebug, "Count() ==> %d", count);
    return count;
}

CQueueNode* CQueue::At(int i) {
    if (i < 0) return nullptr;
    CLock lock(*lock_);
    for (CQueueNode* n = head_.objNext; n != &head_; n = n->objNext) {
        if (i-- == 0) return n;
    }
    return nullptr;
}

int CQueue::IsPresent(CQueueNode* node) {
    CLock lock(*lock_);
    for (CQueueNode* n = head_.objNext; n != &head_; n = n->objNext) {
        if (n == node) return 1;
    }
    return 0;
}

CQueueIterator::CQueueIterator(CQueue* q) : queue_(q) {
    VASSERT(q != 0);
    Set(q);
}

void CQueueIterator::Set(CQueue* q) {
    VASSERT(q != 0);
    queue_ = q;
    CLock lock(queue_->GetLock());
    cur_ = queue_->Head()->objNext;
    next_ = cur_->objNext;
}

CQueueNode* CQueueIterator::Current() const {
    return cur_ == queue_->Head() ? nullptr : cur_;
}

CQueueNode* CQueueIterator::Next() {
    VASSERT(cur_ != queue_->Head());
    CLock lock(queue_->GetLock());
    cur_ = next_;
    // The saved node itself left the queue since the last step: nothing leads on from it, so
    // the walk ends there rather than following a cleared link.
    next_ = cur_->objNext;
    if (next_ == nullptr) cur_ = queue_->Head();
    return Current();
}
