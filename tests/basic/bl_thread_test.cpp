#include "basic/bl_thread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/basic/test_util.h"

namespace {

using namespace std::chrono_literals;

using bltest::Eventually;

class LoopThread : public bl::BlThread {
  public:
    ~LoopThread() override {
        RequestStop();
        Join();
    }
    std::atomic<int> runs{0};
    std::atomic<bool> saw_stop_at_start{false};

  protected:
    bool Run() override {
        saw_stop_at_start = IsStopRequested();
        ++runs;
        while (!IsStopRequested()) std::this_thread::sleep_for(1ms);
        return true;
    }
};

class OneShot : public bl::BlThread {
  public:
    ~OneShot() override { Join(); }
    std::atomic<bool> ran{false};

  protected:
    bool Run() override {
        ran = true;
        return true;
    }
};

TEST(BlThreadTest, LifeCycle) {
    OneShot never;
    EXPECT_TRUE(never.Join());
    EXPECT_TRUE(never.TimedJoin(0, 0));
    EXPECT_FALSE(never.Kill());
    EXPECT_FALSE(never.IsRunning());

    OneShot once;
    ASSERT_TRUE(once.Start());
    ASSERT_TRUE(Eventually([&] { return once.ran.load(); }));
    EXPECT_TRUE(once.IsRunning());  // the body ended, the thread is not joined yet
    EXPECT_TRUE(once.Join());
    EXPECT_FALSE(once.IsRunning());
}

TEST(BlThreadTest, StartWhileHeldFailsAndRestartClearsOldStop) {
    LoopThread t;
    ASSERT_TRUE(t.Start());
    EXPECT_FALSE(t.Start());  // still holds a thread
    EXPECT_FALSE(t.TimedJoin(0, 5));
    EXPECT_TRUE(t.IsRunning());
    t.RequestStop();
    EXPECT_TRUE(t.Join());
    ASSERT_TRUE(t.Start());  // the old stop request is not seen by the new body
    ASSERT_TRUE(Eventually([&] { return t.runs.load() == 2; }));
    EXPECT_FALSE(t.saw_stop_at_start.load());
    EXPECT_FALSE(t.Kill());  // no forced termination: it asks the body to stop
    EXPECT_TRUE(t.TimedJoin(5, 0));
}

TEST(BlThreadTest, ThreadIdsDiffer) {
    unsigned long main_id = bl::BlThread::GetCurrentThreadId();
    unsigned long other = 0;
    std::thread([&] { other = bl::BlThread::GetCurrentThreadId(); }).join();
    EXPECT_NE(main_id, 0u);
    EXPECT_NE(main_id, other);
}

// The id is the kernel's thread id, asked again and again (it is remembered), and in the child of a fork
// it is the child's own, not the id its parent's thread had.
TEST(BlThreadTest, ThreadIdIsTheKernelsAlsoAfterAFork) {
    const auto own = static_cast<unsigned long>(syscall(SYS_gettid));
    EXPECT_EQ(own, bl::BlThread::GetCurrentThreadId());
    EXPECT_EQ(own, bl::BlThread::GetCurrentThreadId());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto mine = static_cast<unsigned long>(syscall(SYS_gettid));
        _exit(bl::BlThread::GetCurrentThreadId() == mine && mine != own ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(own, bl::BlThread::GetCurrentThreadId());
}

TEST(BlMutexTest, RecursiveAndTryLock) {
    BlMutex m;
    EXPECT_TRUE(m.Lock());
    EXPECT_TRUE(m.Lock());
    bool other_got_it = true;
    std::thread([&] { other_got_it = m.TryLock(); }).join();
    EXPECT_FALSE(other_got_it);
    m.Unlock();
    m.Unlock();
    std::thread([&] {
        other_got_it = m.TryLock();
        if (other_got_it) m.Unlock();
    }).join();
    EXPECT_TRUE(other_got_it);
}

TEST(BlCondTest, TimedWaitZeroReturnsAtOnceHoldingTheLock) {
    BlMutex m;
    BlCond c;
    m.Lock();
    EXPECT_FALSE(c.TimedWait(&m, 0, 0));
    EXPECT_FALSE(c.TimedWait(&m, -1, -1));  // negative waits count as 0, not as "for ever"
    bool other_got_it = true;
    std::thread([&] { other_got_it = m.TryLock(); }).join();
    EXPECT_FALSE(other_got_it);
    m.Unlock();
}

TEST(BlCondTest, SignalWithoutWaiterIsLost) {
    BlMutex m;
    BlCond c;
    c.Signal();
    m.Lock();
    EXPECT_FALSE(c.TimedWait(&m, 0, 20));
    m.Unlock();
}

// Starts n waiters that each count themselves registered (under the lock) before waiting.
struct Waiters {
    BlMutex m;
    BlCond c;
    std::atomic<int> registered{0};
    std::atomic<int> released{0};
    std::vector<std::thread> threads;

    void Start(int n) {
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([this] {
                m.Lock();
                ++registered;
                if (c.Wait(&m)) ++released;
                m.Unlock();
            });
        }
    }
    void WaitRegistered(int n) {
        ASSERT_TRUE(Eventually([&] { return registered.load() == n; }));
        // A waiter registers inside Wait while still holding the lock: taking the lock here proves that
        // every counted waiter is inside Wait.
        m.Lock();
        m.Unlock();
    }
    ~Waiters() {
        for (auto& t : threads) t.join();
    }
};

TEST(BlCondTest, BroadcastReleasesExactlyThePresentWaiters) {
    Waiters w;
    w.Start(3);
    w.WaitRegistered(3);
    w.c.Broadcast();
    ASSERT_TRUE(Eventually([&] { return w.released.load() == 3; }));

    w.Start(1);  // a fourth waiter after the broadcast waits for the next signal
    w.WaitRegistered(4);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(w.released.load(), 3);
    w.c.Signal();
    ASSERT_TRUE(Eventually([&] { return w.released.load() == 4; }));
}

TEST(BlCondTest, SignalReleasesOneWaiter) {
    Waiters w;
    w.Start(2);
    w.WaitRegistered(2);
    w.c.Signal();
    ASSERT_TRUE(Eventually([&] { return w.released.load() == 1; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(w.released.load(), 1);
    w.c.Signal();
    ASSERT_TRUE(Eventually([&] { return w.released.load() == 2; }));
}

TEST(BlCondTest, TimedOutWaiterDoesNotSwallowALaterSignal) {
    BlMutex m;
    BlCond c;
    m.Lock();
    EXPECT_FALSE(c.TimedWait(&m, 0, 5));  // A times out
    m.Unlock();
    std::atomic<bool> b_released{false};
    std::atomic<bool> b_waiting{false};
    std::thread b([&] {
        m.Lock();
        b_waiting = true;
        if (c.TimedWait(&m, 10, 0)) b_released = true;
        m.Unlock();
    });
    ASSERT_TRUE(Eventually([&] { return b_waiting.load(); }));
    m.Lock();
    m.Unlock();
    c.Signal();
    b.join();
    EXPECT_TRUE(b_released.load());
}

}  // namespace
