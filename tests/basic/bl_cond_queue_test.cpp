#include "basic/bl_cond_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_console.h"
#include "tests/basic/test_util.h"

namespace {

using bltest::Eventually;
using Queue = bl::BlCondQueue<void*>;

std::vector<intptr_t> g_freed;
void RecordFree(void*& item) {
    g_freed.push_back(reinterpret_cast<intptr_t>(item));
}
void Collect(void*& item, void* user) {
    static_cast<std::vector<intptr_t>*>(user)->push_back(reinterpret_cast<intptr_t>(item));
}
void* Item(intptr_t n) {
    return reinterpret_cast<void*>(n);
}

TEST(BlCondQueueTest, InitBounds) {
    Queue q;
    bl::BlConsole::Capture capture;
    EXPECT_FALSE(q.Init(0, nullptr));
    EXPECT_FALSE(q.Init(10001, nullptr));
    EXPECT_NE(capture.Err().find("Bad queue size[0], expected[1, 10000]"), std::string::npos);
    EXPECT_NE(capture.Err().find("Bad queue size[10001], expected[1, 10000]"), std::string::npos);
    EXPECT_TRUE(q.Init(1, nullptr));
    EXPECT_TRUE(q.Init(10000, nullptr));
}

TEST(BlCondQueueTest, DrainTakesEverythingInOrder) {
    Queue q;
    for (intptr_t i = 1; i <= 3; ++i) ASSERT_TRUE(q.Put(Item(i)));
    EXPECT_EQ(q.Size(), 3u);
    std::vector<intptr_t> got;
    EXPECT_TRUE(q.DrainAll(Collect, &got, 0, 1));
    EXPECT_EQ(got, (std::vector<intptr_t>{1, 2, 3}));
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_FALSE(q.DrainAll(Collect, &got, 0, 1));  // time-out on an empty queue
}

TEST(BlCondQueueTest, FullQueueBlocksUntilDrained) {
    Queue q;
    ASSERT_TRUE(q.Init(1, nullptr));
    ASSERT_TRUE(q.Put(Item(1)));
    std::atomic<bool> second_done{false};
    std::thread producer([&] {
        q.Put(Item(2));
        second_done = true;
    });
    ASSERT_TRUE(Eventually([&] { return q.WaitingProducers() == 1; }));
    EXPECT_FALSE(second_done.load());
    std::vector<intptr_t> got;
    ASSERT_TRUE(q.DrainAll(Collect, &got, 1, 0));
    ASSERT_TRUE(Eventually([&] { return second_done.load(); }));
    producer.join();
    EXPECT_EQ(q.WaitingProducers(), 0u);
    ASSERT_TRUE(q.DrainAll(Collect, &got, 1, 0));
    EXPECT_EQ(got, (std::vector<intptr_t>{1, 2}));
}

// An item that went stale while its producer waited for room is not put: the drain that makes room wakes the
// producer, which asks again and keeps the item.
TEST(BlCondQueueTest, PutIfKeepsAnItemThatWentStaleWhileWaiting) {
    Queue q;
    ASSERT_TRUE(q.Init(1, nullptr));
    EXPECT_FALSE(q.PutIf(Item(9), [] { return false; }));
    EXPECT_EQ(q.Size(), 0u);
    ASSERT_TRUE(q.PutIf(Item(1), [] { return true; }));
    std::atomic<bool> wanted{true};
    std::atomic<int> result{-1};
    std::thread producer([&] { result = q.PutIf(Item(2), [&] { return wanted.load(); }) ? 1 : 0; });
    ASSERT_TRUE(Eventually([&] { return q.WaitingProducers() == 1; }));
    wanted = false;
    std::vector<intptr_t> got;
    ASSERT_TRUE(q.DrainAll(Collect, &got, 1, 0));
    ASSERT_TRUE(Eventually([&] { return result.load() != -1; }));
    producer.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_EQ(got, (std::vector<intptr_t>{1}));
}

// A drain leaves no producer asleep on a queue with room: with two producers waiting on a full queue of
// one place, each one whose item went stale meanwhile returns, and one whose item is still wanted puts it,
// whichever of them waited first.
TEST(BlCondQueueTest, DrainWakesEveryWaitingProducer) {
    struct Case {
        const char* name;
        bool wanted[2];  // per producer, in the order they start to wait
    };
    const Case cases[] = {
        {"stale, then wanted", {false, true}},
        {"wanted, then stale", {true, false}},
        {"both stale", {false, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Queue q;
        ASSERT_TRUE(q.Init(1, nullptr));
        ASSERT_TRUE(q.Put(Item(1)));
        std::atomic<bool> stale{false};
        std::atomic<int> result[2] = {{-1}, {-1}};
        std::vector<std::thread> producers;
        for (int p = 0; p < 2; ++p) {
            const bool wanted = c.wanted[p];
            producers.emplace_back([&, p, wanted] {
                result[p] = q.PutIf(Item(10 + p), [&] { return wanted || !stale.load(); }) ? 1 : 0;
            });
            // One at a time, so that the order of the waits is the case's.
            ASSERT_TRUE(Eventually([&] { return q.WaitingProducers() == static_cast<unsigned>(p + 1); }));
        }
        stale = true;
        std::vector<intptr_t> got;
        ASSERT_TRUE(q.DrainAll(Collect, &got, 1, 0));
        const bool all_returned =
            Eventually([&] { return result[0].load() != -1 && result[1].load() != -1; });
        const unsigned still_waiting = q.WaitingProducers();
        if (!all_returned) q.Clear();  // lets a failed case end
        for (std::thread& t : producers) t.join();
        EXPECT_TRUE(all_returned) << still_waiting << " producer(s) still asleep on a queue with room";
        std::vector<intptr_t> put;
        for (int p = 0; p < 2; ++p) {
            EXPECT_EQ(result[p].load(), c.wanted[p] ? 1 : 0) << "producer " << p;
            if (c.wanted[p]) put.push_back(10 + p);
        }
        if (!all_returned) continue;
        got.clear();
        q.DrainAll(Collect, &got, 0, 1);
        EXPECT_EQ(got, put);
    }
}

// A larger capacity is room as well: Init wakes every producer waiting on the full queue.
TEST(BlCondQueueTest, GrowingTheCapacityWakesEveryWaitingProducer) {
    Queue q;
    ASSERT_TRUE(q.Init(1, nullptr));
    ASSERT_TRUE(q.Put(Item(1)));
    std::atomic<int> done{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 2; ++p) {
        producers.emplace_back([&, p] {
            if (q.Put(Item(10 + p))) done.fetch_add(1);
        });
    }
    ASSERT_TRUE(Eventually([&] { return q.WaitingProducers() == 2; }));
    ASSERT_TRUE(q.Init(3, nullptr));
    const bool both_put = Eventually([&] { return done.load() == 2; });
    if (!both_put) q.Clear();
    for (std::thread& t : producers) t.join();
    EXPECT_TRUE(both_put);
    EXPECT_EQ(q.Size(), both_put ? 3u : 0u);
}

// The callback runs without the lock: it may put into the same queue.
struct Requeue {
    Queue* q;
    int seen = 0;
};
void PutBack(void*& item, void* user) {
    auto* r = static_cast<Requeue*>(user);
    ++r->seen;
    r->q->Put(item);
}

TEST(BlCondQueueTest, CallbackMayUseTheQueue) {
    Queue q;
    q.Put(Item(5));
    Requeue r{&q};
    EXPECT_TRUE(q.DrainAll(PutBack, &r, 1, 0));
    EXPECT_EQ(r.seen, 1);
    EXPECT_EQ(q.Size(), 1u);
}

// The lock is recursive, so a callback using the queue on the draining thread proves nothing about the
// lock: another thread must be able to take it while the callback runs.
struct OtherThreadUse {
    Queue* q = nullptr;
    std::thread helper;
    std::atomic<bool> put_done{false};
    bool done_within_callback = false;
};
void PutFromAnotherThread(void*& item, void* user) {
    auto* use = static_cast<OtherThreadUse*>(user);
    void* copy = item;
    use->helper = std::thread([use, copy] {
        use->q->Put(copy);
        use->put_done = true;
    });
    use->done_within_callback = Eventually([&] { return use->put_done.load(); });
}

TEST(BlCondQueueTest, LockIsFreeWhileTheCallbackRuns) {
    Queue q;
    q.Put(Item(7));
    OtherThreadUse use;
    use.q = &q;
    EXPECT_TRUE(q.DrainAll(PutFromAnotherThread, &use, 1, 0));
    use.helper.join();  // the drain is over, so a held lock is free by now
    EXPECT_TRUE(use.done_within_callback) << "another thread could not use the queue during the callback";
    EXPECT_EQ(q.Size(), 1u);
}

TEST(BlCondQueueTest, ClearWakesProducerAndConsumerAndFreesItems) {
    g_freed.clear();
    Queue full;
    ASSERT_TRUE(full.Init(2, RecordFree));
    full.Put(Item(1));
    full.Put(Item(2));
    Queue empty;
    std::atomic<int> producer_result{-1}, consumer_result{-1};
    std::atomic<bool> draining{false};
    std::string consumer_id;
    std::thread producer([&] { producer_result = full.Put(Item(3)); });
    std::thread consumer([&] {
        consumer_id = bltest::OwnThreadId();
        draining = true;
        std::vector<intptr_t> got;
        consumer_result = empty.DrainAll(Collect, &got, 0, 0);  // waits without limit
    });
    // Both wait before the queues are cleared, so that it is the clear that ends their waits.
    EXPECT_TRUE(Eventually([&] { return full.WaitingProducers() == 1; }));
    EXPECT_TRUE(Eventually([&] { return draining.load(); }));
    EXPECT_TRUE(Eventually([&] { return bltest::ThreadState(consumer_id) == 'S'; }));
    EXPECT_EQ(producer_result.load(), -1);
    EXPECT_EQ(consumer_result.load(), -1);
    full.Clear();
    empty.Clear();
    const bool both_returned =
        Eventually([&] { return producer_result.load() != -1 && consumer_result.load() != -1; });
    if (!both_returned) {  // lets a failed case end
        empty.Wake();
        full.Init(3, nullptr);
    }
    producer.join();
    consumer.join();
    EXPECT_TRUE(both_returned) << "a wait went on after the clear";
    EXPECT_EQ(producer_result.load(), 0);
    EXPECT_EQ(consumer_result.load(), 0);
    EXPECT_EQ(g_freed, (std::vector<intptr_t>{1, 2}));

    EXPECT_FALSE(full.Put(Item(4)));  // closed
    ASSERT_TRUE(full.Init(2, RecordFree));
    EXPECT_TRUE(full.Put(Item(4)));
}

TEST(BlCondQueueTest, WakeEndsOneWaitAndKeepsTheItems) {
    Queue queue;
    ASSERT_TRUE(queue.Init(4, nullptr));
    std::vector<intptr_t> got;
    // A wake given before the consumer waits is kept: its drain (without limit) returns at once, with
    // no item; its next wait is a real one again and takes the item put later.
    queue.Wake();
    std::atomic<int> rounds{0};
    std::atomic<int> last{-1};
    std::thread consumer([&] {
        for (int i = 0; i < 2; ++i) {
            last = queue.DrainAll(Collect, &got, 0, 0);
            ++rounds;
        }
    });
    EXPECT_TRUE(Eventually([&] { return rounds.load() == 1; }));
    EXPECT_EQ(last.load(), 0);
    EXPECT_TRUE(queue.Put(Item(7)));
    EXPECT_TRUE(Eventually([&] { return rounds.load() == 2; }));
    if (rounds.load() < 2) queue.Clear();  // never leave the thread blocked
    consumer.join();
    EXPECT_EQ(last.load(), 1);
    EXPECT_EQ(got, (std::vector<intptr_t>{7}));
}

TEST(BlCondQueueTest, ManyProducersOneConsumerLoseNothing) {
    Queue q;
    ASSERT_TRUE(q.Init(8, nullptr));
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&q, p] {
            for (int i = 0; i < kEach; ++i) q.Put(Item(p * kEach + i + 1));
        });
    }
    std::vector<intptr_t> got;
    while (got.size() < size_t{kProducers * kEach}) q.DrainAll(Collect, &got, 1, 0);
    for (auto& t : producers) t.join();
    std::sort(got.begin(), got.end());
    for (int i = 0; i < kProducers * kEach; ++i) ASSERT_EQ(got[i], i + 1);
}

}  // namespace
