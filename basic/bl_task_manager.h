#pragma once
// bl::BlTaskManager: the process-wide worker pool. A fixed set of workers takes tasks from one shared
// bounded queue and from a bounded queue of their own; each task runs once and is then destroyed.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>

#include "basic/bl_singleton.h"
#include "basic/bl_task.h"
#include "basic/bl_thread.h"

namespace bl {

class BlTaskManager;

// A bounded queue of tasks, oldest first. Put waits while it is full; a capacity of 0 closes it.
class BlTaskQueue {
  public:
    explicit BlTaskQueue(unsigned capacity) : capacity_(capacity) {}

    // Appends the task, waiting for room; false (the task stays the caller's) once the queue is closed.
    bool Put(BlTask* task);
    // The oldest task or null; wakes one waiting producer either way.
    BlTask* Take();
    // Raises the capacity to size when that is larger; never lowers it.
    void Raise(unsigned size);
    // Capacity 0: every waiting producer returns false; the queued tasks stay.
    void Shut();
    // Shut, and hands back the tasks that were still queued.
    std::deque<BlTask*> Close();
    unsigned Capacity();

  private:
    std::deque<BlTask*> tasks_;
    unsigned capacity_;
    BlCond not_full_;
    BlMutex lock_;
};

class BlWorkThread : public BlThread {
  public:
    static constexpr unsigned kDefaultQueueSize = 24;

    BlWorkThread(std::atomic<int>* manager_stop, BlTaskManager* manager);
    // Stops and joins the thread, then destroys the tasks still in its own queue (without running them).
    ~BlWorkThread() override;

    // Appends a task to this worker's queue, waiting while it is full; false once the worker is closing.
    bool PutTask(BlTask* task);
    BlTask* GetTask();
    BlTask* GetNextTask();
    void SetQueueSize(unsigned size);
    // Closes the worker's own queue: producers waiting for room, and every later PutTask, get false.
    void ShutQueue() { queue_.Shut(); }

  protected:
    bool Run() override;

  private:
    BlTaskQueue queue_{kDefaultQueueSize};
    std::atomic<int>* manager_stop_;
    BlTaskManager* manager_;
};

class BlTaskManager : public BlSingleton<BlTaskManager, int*, void*> {
  public:
    static constexpr int kMinWorkers = 5;
    static constexpr int kMaxWorkers = 128;
    static constexpr unsigned kMinQueueSize = 24;
    static constexpr unsigned kMaxQueueSize = 256;
    // Upper bound of the time a posted task waits for an idle worker.
    static constexpr int kIdlePollMs = 1000;

    // Starts (or grows) the pool to *workers workers (5 when null; clamped to 5..128). Always true.
    bool Init(int* workers) override;
    // Drops one Init; the last one stops and joins every worker and deletes the tasks still queued.
    bool UnInit(void* ignored = nullptr) override;
    // work_id -1: the shared queue (waits while it is full); otherwise the worker work_id (modulo the
    // number of workers). False when the pool is stopped or the worker does not exist.
    bool PostTask(BlTask* task, int work_id);
    void SetQueueSize(unsigned size);
    BlTask* GetTask();

    int GetWorkerCount();
    unsigned GetQueueCapacity();

  private:
    friend class BlSingleton<BlTaskManager, int*, void*>;
    friend class BlWorkThread;
    BlTaskManager() = default;

    // Idle workers wait here until work may have arrived, at most kIdlePollMs.
    void WaitForWork(uint64_t seen_generation);
    uint64_t WorkGeneration() const { return work_generation_.load(std::memory_order_acquire); }
    // A task for any worker wakes one idle worker; one for a given worker (or a stop) wakes them all.
    void AnnounceWork(bool everyone);

    std::map<int, BlWorkThread*> workers_;
    BlTaskQueue queue_{0};
    BlCond work_ready_;
    int init_count_ = 0;
    BlMutex lock_;
    // Posts to a given worker still using the worker's pointer outside the lock; the last UnInit waits for
    // them before it deletes the workers.
    int posting_ = 0;
    BlCond posts_done_;
    std::atomic<int> stop_{0};
    std::atomic<uint64_t> work_generation_{0};
};

}  // namespace bl
