#include "basic/bl_task_manager.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "tests/basic/test_util.h"

namespace {

using bl::BlTaskManager;
using bltest::Eventually;
using bltest::OwnThreadId;
using bltest::ThreadState;

class CountingTask : public bl::BlTask {
  public:
    CountingTask(std::atomic<int>* runs, std::atomic<int>* ends) : runs_(runs), ends_(ends) {}
    ~CountingTask() override { ++*ends_; }
    void Run() override { ++*runs_; }
    void Destroy() override { delete this; }

  private:
    std::atomic<int>* runs_;
    std::atomic<int>* ends_;
};

// Runs until released; lets a test hold workers busy.
class BlockingTask : public bl::BlTask {
  public:
    BlockingTask(std::atomic<bool>* release, std::atomic<int>* started)
        : release_(release), started_(started) {}
    void Run() override {
        ++*started_;
        while (!release_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void Destroy() override { delete this; }

  private:
    std::atomic<bool>* release_;
    std::atomic<int>* started_;
};

class BlTaskManagerTest : public ::testing::Test {
  protected:
    void TearDown() override { bl::BlClock::UseReal(); }
    BlTaskManager& pool = BlTaskManager::Instance();
};

TEST_F(BlTaskManagerTest, InitSizesTable) {
    struct Case {
        int* wanted;
        int value;
        int workers;
        unsigned capacity;
    };
    int one = 1, twenty = 20, many = 500;
    // Capacity only grows, so the cases run from small to large.
    for (Case c : {Case{nullptr, 0, 5, 24}, Case{&one, 1, 5, 24}, Case{&twenty, 20, 20, 40},
                   Case{&many, 500, 128, 256}}) {
        bl::BlConsole::Capture capture;
        ASSERT_TRUE(pool.Init(c.wanted));
        EXPECT_EQ(pool.GetWorkerCount(), c.workers);
        EXPECT_EQ(pool.GetQueueCapacity(), c.capacity);
        EXPECT_NE(capture.Err().find("BlTaskManager init ok, thread_number:" + std::to_string(c.workers) +
                                     ", reference:1."),
                  std::string::npos);
        EXPECT_NE(capture.Err().find("bl::BlTaskManager::Init"), std::string::npos);
        pool.UnInit();
        EXPECT_EQ(pool.GetWorkerCount(), 0);
        EXPECT_EQ(pool.GetQueueCapacity(), 0u);
    }
}

TEST_F(BlTaskManagerTest, ReferenceCountedStartAndStop) {
    bl::BlConsole::Capture capture;
    // Each step must log its own line: the capture is emptied before every step, so an earlier line with
    // the same text cannot stand in for it.
    auto step = [&](const std::function<void()>& action, const std::string& line) {
        capture.Clear();
        action();
        const std::string err = capture.Err();
        EXPECT_NE(err.find(line), std::string::npos) << "expected " << line << " in: " << err;
        EXPECT_EQ(err.find("BlTaskManager "), err.rfind("BlTaskManager ")) << "one line per step: " << err;
    };
    int five = 5, ten = 10;
    step([&] { pool.Init(&five); }, "BlTaskManager init ok, thread_number:5, reference:1.");
    step([&] { pool.Init(&ten); }, "BlTaskManager init ok, thread_number:10, reference:2.");
    EXPECT_EQ(pool.GetWorkerCount(), 10);
    EXPECT_EQ(pool.GetQueueCapacity(), 24u);
    step([&] { pool.UnInit(); }, "BlTaskManager busy, reference:1.");
    EXPECT_EQ(pool.GetWorkerCount(), 10);
    step([&] { pool.UnInit(); }, "BlTaskManager uninit ok, reference:0.");
    EXPECT_EQ(pool.GetWorkerCount(), 0);

    step([&] { pool.UnInit(); }, "BlTaskManager has been destroyed, reference:-1.");  // one too many
    step([&] { pool.Init(nullptr); }, "BlTaskManager init ok, thread_number:5, reference:0.");  // back to 0 only
    step([&] { pool.UnInit(); }, "BlTaskManager has been destroyed, reference:-1.");
    // Restore a clean count for later tests: -1 -> 0 -> 1 -> 0 stops the workers.
    step([&] { pool.Init(nullptr); }, "reference:0.");
    step([&] { pool.Init(nullptr); }, "reference:1.");
    step([&] { pool.UnInit(); }, "BlTaskManager uninit ok, reference:0.");
    EXPECT_EQ(pool.GetWorkerCount(), 0);
}

TEST_F(BlTaskManagerTest, PostingToNoWorkersOrAStoppedPoolFails) {
    bl::BlConsole::Capture capture;
    std::atomic<int> runs{0}, ends{0};
    CountingTask task(&runs, &ends);
    EXPECT_FALSE(pool.PostTask(&task, 3));  // no workers: no division by zero
    EXPECT_NE(capture.Err().find("Unexpected work_id: 3"), std::string::npos);
    EXPECT_FALSE(pool.PostTask(&task, -1));  // never started: capacity 0
}

TEST_F(BlTaskManagerTest, EveryTaskRunsExactlyOnce) {
    bl::BlConsole::Capture capture;
    pool.Init(nullptr);
    std::atomic<int> runs{0}, ends{0};
    constexpr int kProducers = 4, kEach = 500;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                // Alternate between the shared queue and a given worker (ids wrap round, -2 included).
                int id = (i % 2 == 0) ? -1 : (p * kEach + i) % 9 - 2;
                if (id == -1) id = 7;
                ASSERT_TRUE(pool.PostTask(new CountingTask(&runs, &ends), id));
            }
        });
    }
    for (auto& t : producers) t.join();
    ASSERT_TRUE(Eventually([&] { return ends.load() == kProducers * kEach; }));
    EXPECT_EQ(runs.load(), kProducers * kEach);
    pool.UnInit();
}

// True once no thread of this process but the caller is running (bounded): the pool's workers have then
// reached their wait for work.
bool OtherThreadsAsleep() {
    const std::string self = OwnThreadId();
    return Eventually([&] {
        DIR* tasks = opendir("/proc/self/task");
        if (tasks == nullptr) return false;
        bool asleep = true;
        while (dirent* entry = readdir(tasks)) {
            const std::string tid = entry->d_name;
            if (tid != "." && tid != ".." && tid != self && ThreadState(tid) == 'R') asleep = false;
        }
        closedir(tasks);
        return asleep;
    });
}

// A post wakes an idle worker: the clock all but stands still here, so a worker that only looked again
// when its idle poll ran out would not see the task for more than a quarter of an hour of real time.
TEST_F(BlTaskManagerTest, TaskStartsPromptlyOnAnIdlePool) {
    bl::BlConsole::Capture capture;
    bl::BlClock::SetScale(0.001);  // the idle poll of a second lasts 1000 s
    pool.Init(nullptr);
    EXPECT_TRUE(OtherThreadsAsleep());  // the workers are idle now
    std::atomic<int> runs{0}, ends{0};
    ASSERT_TRUE(pool.PostTask(new CountingTask(&runs, &ends), -1));
    EXPECT_TRUE(Eventually([&] { return runs.load() == 1; }));
    pool.UnInit();  // wakes the workers: the stop does not wait for the poll either
}

TEST_F(BlTaskManagerTest, StoppingReleasesABlockedProducerAndDropsQueuedTasks) {
    bl::BlConsole::Capture capture;
    pool.Init(nullptr);  // 5 workers, capacity 24
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.PostTask(new BlockingTask(&release, &started), -1));
    ASSERT_TRUE(Eventually([&] { return started.load() == 5; }));  // every worker is busy now
    std::atomic<int> runs{0}, ends{0};
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(pool.PostTask(new CountingTask(&runs, &ends), -1));
    std::atomic<int> blocked_result{-1};
    auto* extra = new CountingTask(&runs, &ends);
    std::atomic<bool> posting{false};
    std::string producer_id;
    std::thread producer([&] {
        producer_id = OwnThreadId();
        posting = true;
        blocked_result = pool.PostTask(extra, -1);
    });
    EXPECT_TRUE(Eventually([&] { return posting.load(); }));
    EXPECT_TRUE(Eventually([&] { return ThreadState(producer_id) == 'S'; }));  // asleep in the post
    EXPECT_EQ(blocked_result.load(), -1);  // still waiting for room

    std::thread stopper([&] { pool.UnInit(); });
    producer.join();
    EXPECT_EQ(blocked_result.load(), 0);
    delete extra;  // refused: still the caller's
    release = true;
    stopper.join();
    EXPECT_EQ(runs.load(), 0);   // queued tasks are deleted without running
    EXPECT_EQ(ends.load(), 25);  // 24 queued + the refused one
}

TEST_F(BlTaskManagerTest, StoppingReleasesAProducerWaitingForAGivenWorker) {
    bl::BlConsole::Capture capture;
    pool.Init(nullptr);  // 5 workers, 24 tasks each of their own
    std::atomic<bool> release{false};
    std::atomic<int> started{0};
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.PostTask(new BlockingTask(&release, &started), -1));
    ASSERT_TRUE(Eventually([&] { return started.load() == 5; }));
    std::atomic<int> runs{0}, ends{0};
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(pool.PostTask(new CountingTask(&runs, &ends), 2));
    std::atomic<int> blocked_result{-1};
    auto* extra = new CountingTask(&runs, &ends);
    std::atomic<bool> posting{false};
    std::string producer_id;
    std::thread producer([&] {
        producer_id = OwnThreadId();
        posting = true;
        blocked_result = pool.PostTask(extra, 2);
    });
    EXPECT_TRUE(Eventually([&] { return posting.load(); }));
    EXPECT_TRUE(Eventually([&] { return ThreadState(producer_id) == 'S'; }));  // asleep in the post
    EXPECT_EQ(blocked_result.load(), -1);  // worker 2's queue is full

    std::thread stopper([&] { pool.UnInit(); });
    producer.join();
    EXPECT_EQ(blocked_result.load(), 0);
    delete extra;
    release = true;
    stopper.join();
    EXPECT_EQ(runs.load(), 0);  // the worker's queued tasks are destroyed without running
    EXPECT_EQ(ends.load(), 25);
}

// Posts to given workers while the pool starts and stops over and over: a post either lands (and its
// task runs or is destroyed) or is refused, and no post reaches a worker that the stop has deleted.
TEST_F(BlTaskManagerTest, PostingToGivenWorkersWhileThePoolStops) {
    bl::BlConsole::Capture capture;
    std::atomic<int> runs{0}, ends{0}, created{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; !done.load(); ++i) {
                auto* task = new CountingTask(&runs, &ends);
                ++created;
                if (!pool.PostTask(task, p + i)) delete task;
            }
        });
    }
    for (int cycle = 0; cycle < 30; ++cycle) {
        pool.Init(nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pool.UnInit();
    }
    done = true;
    for (auto& t : producers) t.join();
    EXPECT_EQ(ends.load(), created.load());
    EXPECT_EQ(pool.GetWorkerCount(), 0);
}

}  // namespace
