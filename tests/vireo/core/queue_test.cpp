/*
 * Tests CQueue, a linked list whose links sit inside the elements, used both as a plain list and
 * as a blocking queue between threads. Items derive from CQueueNode and belong to the test; the
 * queue only links them. A queue must therefore be empty before it is destroyed, which is why
 * tests that leave elements linked call Drain. Get removes from the front and waits up to a given
 * time, and the iterators walk the list without removing anything. The death tests pin the
 * assertions that guard the links.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "logcapture.h"
#include "vireo/platform/pltime.h"
#include "vireo/core/queue.h"

namespace {

// The links come from the base class, so an item can be in one queue at a time.
struct Item : CQueueNode {
    explicit Item(int v = 0) : value(v) {}
    int value;
};

std::vector<int> Values(CQueue& q) {
    std::vector<int> out;
    // The walk ends when Current returns null, which is also its first answer on an empty queue.
    for (CQueueIter<Item> it(&q); it.Current() != nullptr; it.Next())
        out.push_back(it.Current()->value);
    return out;
}

// Unlinks everything so the queue and the items can be destroyed.
void Drain(CQueue& q) {
    while (!q.IsEmpty())
        q.Delete(q.First());
}

TEST(Queue, EmptyQueueIsItsOwnHead) {
    CQueue q;
    EXPECT_STREQ(q.GetClass(), "CQueue");
    EXPECT_TRUE(q.IsEmpty());
    // On an empty queue First and Last return the head node, not null, so a caller must compare
    // with Head or ask IsEmpty.
    EXPECT_EQ(q.First(), q.Head());
    EXPECT_EQ(q.Last(), q.Head());
    EXPECT_EQ(q.Count(), 0);
    EXPECT_EQ(q.At(0), nullptr);
    CQueueIterator it(&q);
    EXPECT_EQ(it.Current(), nullptr);
}

TEST(Queue, LinksInOrderAndFindsByPosition) {
    CQueue q;
    Item a(1), b(2), c(3), d(4);
    q.AddEnd(&b);
    q.AddBegin(&a);
    q.AddEnd(&d);
    // The first argument is the element already linked; the second goes in front of it.
    q.InsertBefore(&d, &c);
    EXPECT_EQ(Values(q), (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(q.Count(), 4);
    EXPECT_EQ(q.First(), &a);
    EXPECT_EQ(q.Last(), &d);
    EXPECT_EQ(q.Next(&c), &d);
    // Next hides the head: after the last element it returns null.
    EXPECT_EQ(q.Next(&d), nullptr);
    EXPECT_EQ(q.At(2), &c);
    EXPECT_EQ(q.At(4), nullptr);
    EXPECT_EQ(q.At(-1), nullptr);
    EXPECT_EQ(q.IsPresent(&b), 1);

    q.Delete(&b);
    EXPECT_EQ(q.IsPresent(&b), 0);
    // Delete clears both links. AddEnd asserts that objNext is null, so this is what allows an
    // element to be queued again.
    EXPECT_EQ(b.objNext, nullptr);
    EXPECT_EQ(b.objPrev, nullptr);
    EXPECT_EQ(Values(q), (std::vector<int>{1, 3, 4}));
    Drain(q);
}

TEST(Queue, ReportsItsOperationsAtTheirLevels) {
    LogCapture cap(kLevelVerbose);
    // The debug level is global, so the old value is kept and put back for the tests that follow.
    int old = CBase::SetGlobalDebug(kLevelVerbose);
    {
        CQueue q;
        Item a;
        q.AddEnd(&a);
        // Get(0) unlinks the element without waiting, so that AddBegin may link it again.
        q.AddBegin(q.Get(0));
        q.Count();
        q.Delete(&a);
    }
    CBase::SetGlobalDebug(old);
    std::vector<std::string> wanted = {"CQueue::AddEnd()", "CQueue::AddBegin()",
                                       "CQueue::Count() ==> 1", "CQueue::Delete()"};
    // Collects the wanted texts in the order they were logged and ignores other messages. Equality
    // thus requires each operation to be reported once and in sequence.
    std::vector<std::string> got;
    for (const std::string& m : cap.Messages()) {
        for (const std::string& w : wanted) {
            if (m.find(w) != std::string::npos) got.push_back(w);
        }
    }
    EXPECT_EQ(got, wanted);
}

TEST(Queue, GetTimesOutOnAnEmptyQueue) {
    CQueue q;
    const uint64_t start = vireo::platform::MonotonicMillis();
    EXPECT_EQ(q.Get(100), nullptr);
    // The bound is 10 ms below the timeout, which leaves room for coarse clocks and timers.
    EXPECT_GE(vireo::platform::MonotonicMillis() - start, 90u);
}

TEST(Queue, GetTakesTheFirstAddedElementAtOnce) {
    CQueue q;
    Item a(1), b(2);
    q.AddEnd(&a);
    q.AddEnd(&b);
    EXPECT_EQ(q.Get(100), &a);
    EXPECT_EQ(a.objNext, nullptr);
    // A negative time means waiting without limit, but an element already present is returned at
    // once.
    EXPECT_EQ(q.Get(-1), &b);
    EXPECT_TRUE(q.IsEmpty());
}

TEST(Queue, GetForEverWaitsForAProducer) {
    CQueue q;
    Item a;
    std::thread producer([&] {
        // The delay makes it likely that Get is already waiting when the element arrives. The test
        // passes in either order.
        vireo::platform::SleepMs(20);
        q.AddEnd(&a);
    });
    EXPECT_EQ(q.Get(-1), &a);
    producer.join();
}

TEST(Queue, SeveralProducersAndConsumersPassEveryElementOnce) {
    constexpr int kProducers = 4, kConsumers = 3, kPerProducer = 2000;
    CQueue q;
    std::vector<Item> items(kProducers * kPerProducer);
    for (size_t i = 0; i < items.size(); ++i)
        items[i].value = static_cast<int>(i);
    // One counter per item, starting at zero: an item lost stays at 0 and one delivered twice
    // reaches 2.
    std::vector<std::atomic<int>> seen(items.size());
    std::atomic<int> taken{0};

    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                // Each producer has its own slice, so no item is added by two threads: producer 1
                // at i = 5 adds item 2005.
                Item* item = &items[p * kPerProducer + i];
                // Alternating the ends makes the threads contend for both sides of the list, so no
                // order of arrival can be expected.
                if (i % 2) {
                    q.AddEnd(item);
                } else {
                    q.AddBegin(item);
                }
            }
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            while (taken.load() < static_cast<int>(items.size())) {
                // The short timeout lets a consumer look at the taken count again. With an
                // unlimited wait, consumers left over after the last item would never return.
                if (CQueueNode* n = q.Get(10)) {
                    seen[static_cast<Item*>(n)->value]++;
                    taken++;
                }
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_TRUE(q.IsEmpty());
    for (size_t i = 0; i < seen.size(); ++i)
        ASSERT_EQ(seen[i].load(), 1) << "item " << i;
}

TEST(Queue, IteratorSurvivesDeletionOfTheCurrentElement) {
    CQueue q;
    Item items[5] = {Item(0), Item(1), Item(2), Item(3), Item(4)};
    for (Item& i : items)
        q.AddEnd(&i);
    std::vector<int> walked;
    for (CQueueIter<Item> it(&q); it.Current() != nullptr; it.Next()) {
        walked.push_back(it.Current()->value);
        // The iterator has saved the following element before this, so deleting the current one,
        // which clears its links, does not break the walk.
        if (it.Current()->value % 2 == 0) q.Delete(it.Current());
    }
    EXPECT_EQ(walked, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Values(q), (std::vector<int>{1, 3}));
    Drain(q);
}

TEST(Queue, IteratorEndsWhenItsSavedNextElementLeaves) {
    CQueue q;
    Item a(1), b(2), c(3);
    q.AddEnd(&a);
    q.AddEnd(&b);
    q.AddEnd(&c);
    CQueueIter<Item> it(&q);
    EXPECT_EQ(it.Current(), &a);
    // The iterator has already saved b as its next element. Once b is gone the walk ends, although
    // c is still linked, so a null from Next does not prove that every element was visited.
    q.Delete(&b); // as another thread might, while the walk stands on a
    EXPECT_EQ(it.Next(), nullptr);
    Drain(q);
}

TEST(QueueDeathTest, MisuseOfLinksIsAProgrammingError) {
    // EXPECT_DEATH runs each block in a child process and matches its error output against the
    // pattern. Here the second AddEnd finds the item's links in use.
    EXPECT_DEATH(
        {
            CQueue q;
            Item a;
            q.AddEnd(&a);
            q.AddEnd(&a);
        },
        "b->objNext == 0");
    EXPECT_DEATH(
        {
            CQueue q;
            Item a;
            q.Delete(&a);
        },
        "IsPresent\\(b\\)");
    // Deleting a queue that still holds an element trips the destructor's check.
    EXPECT_DEATH(
        {
            Item a;
            auto* q = new CQueue;
            q->AddEnd(&a);
            delete q;
        },
        "head_.objNext == &head_");
    // On an empty queue the iterator stands on the head from the start, and stepping on from there
    // is refused.
    EXPECT_DEATH(
        {
            CQueue q;
            CQueueIterator it(&q);
            it.Next();
        },
        "cur_ != queue_->Head\\(\\)");
}

} // namespace
