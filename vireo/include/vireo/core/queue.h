// CQueue: a thread-safe intrusive list of elements that embed a CQueueNode; it also serves
// as a blocking producer/consumer queue (AddEnd / Get). It never allocates or frees elements.
#pragma once
#include <memory>

#include "vireo/core/base.h"

class CSemaphore;
class CCriticalSection;

class CQueueNode {
public:
    CQueueNode() = default;
    ~CQueueNode();
    CQueueNode(const CQueueNode&) = delete;
    CQueueNode& operator=(const CQueueNode&) = delete;

    CQueueNode* objNext = nullptr;
    CQueueNode* objPrev = nullptr;
};

class CQueue : public CBase {
public:
    CQueue();
    ~CQueue() override; // the queue must be empty
    void Dump() override;

    void AddEnd(CQueueNode* node);
    void AddBegin(CQueueNode* node);
    void InsertBefore(CQueueNode* before, CQueueNode* node);
    void Delete(CQueueNode* node);
    // Waits up to timeout ms (-1 for ever) for an element and takes the first; null on time-out.
    CQueueNode* Get(int timeout);

    CQueueNode* Head() { return &head_; }
    CQueueNode* First() { return head_.objNext; }
    CQueueNode* Last() { return head_.objPrev; }
    // The following node, or null at the end.
    CQueueNode* Next(CQueueNode* node);
    bool IsEmpty() const { return head_.objNext == &head_; }
    int Count();
    CQueueNode* At(int i);
    int IsPresent(CQueueNode* node);

    CCriticalSection& GetLock() { return *lock_; }

private:
    void Link(CQueueNode* node, CQueueNode* before);
    static void Unlink(CQueueNode* node);

    CQueueNode head_;
    std::unique_ptr<CSemaphore> items_;
    std::unique_ptr<CCriticalSection> lock_;
};

// Walks a queue; keeps the node after the current one, so the current element may be deleted
// (even by another thread) during the walk.
class CQueueIterator {
public:
    explicit CQueueIterator(CQueue* queue);
    void Set(CQueue* queue);
    CQueueNode* Current() const;
    CQueueNode* Next();

private:
    CQueue* queue_;
    CQueueNode* cur_ = nullptr;
    CQueueNode* next_ = nullptr;
};

// Typed walk over a queue of T, where T derives from CQueueNode.
template <class T> class CQueueIter : public CQueueIterator {
public:
    explicit CQueueIter(CQueue* queue) : CQueueIterator(queue) {}
    T* Current() const { return static_cast<T*>(CQueueIterator::Current()); }
    T* Next() { return static_cast<T*>(CQueueIterator::Next()); }
};
