/*
 * Runs posted tasks on a pool of BlWorkThread objects, each of which takes first from its own
 * BlTaskQueue and then from the manager's shared one, running and destroying each task it gets. An
 * idle worker sleeps in WaitForWork on a generation counter that every post bumps through
 * AnnounceWork. Init and UnInit are reference counted, and only the last UnInit stops the workers.
 */
#include "basic/bl_task_manager.h"

#include <algorithm>

#include "basic/bl_log.h"

namespace bl {

// ---- bounded task queue ----

bool BlTaskQueue::Put(BlTask* task) {
    lock_.Lock();
    // A loop, not a single check: after each wake the capacity may be 0, or another producer may
    // have filled the freed slot, and Take signals even when it removed nothing.
    while (capacity_ != 0) {
        if (tasks_.size() < capacity_) {
            tasks_.push_back(task);
            lock_.Unlock();
            return true;
        }
        not_full_.Wait(&lock_);
    }
    lock_.Unlock();
    return false;
}

BlTask* BlTaskQueue::Take() {
    BlTask* task = nullptr;
    {
        BlAutoLock guard(&lock_);
        if (!tasks_.empty()) {
            task = tasks_.front();
            tasks_.pop_front();
        }
    }
    // Signalled after the lock is dropped and even when the queue was empty; with no waiting
    // producer the signal is simply lost.
    not_full_.Signal();
    return task;
}

void BlTaskQueue::Raise(unsigned size) {
    BlAutoLock guard(&lock_);
    // Raising from 0 reopens a queue that Shut or Close closed; Init relies on this to reuse the
    // shared queue after a last UnInit.
    if (size > capacity_) capacity_ = size;
}

void BlTaskQueue::Shut() {
    {
        BlAutoLock guard(&lock_);
        capacity_ = 0;
    }
    not_full_.Broadcast();
}

std::deque<BlTask*> BlTaskQueue::Close() {
    Shut();
    std::deque<BlTask*> left;
    BlAutoLock guard(&lock_);
    left.swap(tasks_);
    return left;
}

unsigned BlTaskQueue::Capacity() {
    BlAutoLock guard(&lock_);
    return capacity_;
}

// ---- worker ----

BlWorkThread::BlWorkThread(std::atomic<int>* manager_stop, BlTaskManager* manager)
    : manager_stop_(manager_stop), manager_(manager) {}

BlWorkThread::~BlWorkThread() {
    // Closing first makes later PutTask calls fail; the leftover tasks are destroyed only after
    // Join, when Run can no longer be using this queue.
    std::deque<BlTask*> left = queue_.Close();
    RequestStop();
    Join();
    for (BlTask* task : left) task->Destroy();
}

bool BlWorkThread::PutTask(BlTask* task) {
    if (!queue_.Put(task)) return false;
    // Broadcast rather than one signal: only this worker can take the task, and a single wake
    // could go to another idle worker.
    manager_->AnnounceWork(true);
    return true;
}

BlTask* BlWorkThread::GetTask() {
    return queue_.Take();
}

BlTask* BlWorkThread::GetNextTask() {
    BlTask* task = GetTask();
    return task != nullptr ? task : manager_->GetTask();
}

void BlWorkThread::SetQueueSize(unsigned size) {
    queue_.Raise(size);
}

bool BlWorkThread::Run() {
    while (!IsStopRequested() && manager_stop_->load(std::memory_order_acquire) == 0) {
        // Read before the take: if a task is posted after an empty take, the generation has moved
        // and WaitForWork returns at once instead of sleeping.
        const uint64_t generation = manager_->WorkGeneration();
        BlTask* task = GetNextTask();
        if (task != nullptr) {
            task->Run();
            task->Destroy();
        } else {
            manager_->WaitForWork(generation);
        }
    }
    return true;
}

// ---- pool ----

bool BlTaskManager::Init(int* workers) {
    int wanted = workers != nullptr ? *workers : kMinWorkers;
    wanted = std::clamp(wanted, kMinWorkers, kMaxWorkers);
    // For example, null workers gives 5 workers and max(10, 24) = 24 slots; 100 workers give 200;
    // 128 workers give 256, the upper bound.
    const unsigned queue_size = std::min(std::max(2u * wanted, kMinQueueSize), kMaxQueueSize);
    int count = 0;
    int references = 0;
    {
        BlAutoLock guard(&lock_);
        queue_.Raise(queue_size);
        stop_.store(0, std::memory_order_release);
        // Only grows: ids continue from the current count, so an Init asking for fewer workers
        // than exist starts none.
        for (int id = static_cast<int>(workers_.size()); id < wanted; ++id) {
            auto* worker = new BlWorkThread(&stop_, this);
            worker->Start();
            workers_[id] = worker;
        }
        count = static_cast<int>(workers_.size());
        references = ++init_count_;
    }
    BL_SYS_LOG("BlTaskManager init ok, thread_number:%d, reference:%d.", count, references);
    return true;
}

bool BlTaskManager::UnInit(void*) {
    lock_.Lock();
    const int references = --init_count_;
    if (references >= 1) {
        lock_.Unlock();
        BL_SYS_LOG("BlTaskManager busy, reference:%d.", references);
        return true;
    }
    if (references < 0) {
        lock_.Unlock();
        BL_SYS_LOG("BlTaskManager has been destroyed, reference:%d.", references);
        return true;
    }
    // Set before the wake-up so woken workers leave their loop and WaitForWork returns at once;
    // lock_ is recursive, so AnnounceWork can take it again here.
    stop_.store(1, std::memory_order_release);
    std::deque<BlTask*> left = queue_.Close();  // wakes every producer waiting for room
    AnnounceWork(true);
    // The lock is never held while a worker is joined: a worker finishing its task may still need it.
    std::map<int, BlWorkThread*> workers;
    // Emptying workers_ under the lock makes any later PostTask to a given worker fail with no
    // worker found.
    workers.swap(workers_);
    // A post to a given worker runs outside the lock: shut the workers' queues (a waiting post gives up)
    // and let every post still under way finish before its worker is deleted.
    for (auto& entry : workers) entry.second->ShutQueue();
    while (posting_ != 0) posts_done_.Wait(&lock_);
    lock_.Unlock();
    for (auto& entry : workers) delete entry.second;  // requests the stop and joins
    for (BlTask* task : left) delete task;            // never run: deleted without Run or Destroy
    BL_SYS_LOG("BlTaskManager uninit ok, reference:%d.", references);
    return true;
}

bool BlTaskManager::PostTask(BlTask* task, int work_id) {
    if (work_id == -1) {
        if (!queue_.Put(task)) return false;
        AnnounceWork(false);
        return true;
    }
    BlWorkThread* worker = nullptr;
    {
        BlAutoLock guard(&lock_);
        const unsigned count = static_cast<unsigned>(workers_.size());
        // For example, work_id 7 with 5 workers picks worker 2.
        unsigned id = static_cast<unsigned>(work_id);
        if (count != 0) {
            if (id >= count) id %= count;
            auto found = workers_.find(static_cast<int>(id));
            if (found != workers_.end()) worker = found->second;
        }
        if (worker != nullptr) ++posting_;  // keeps UnInit from deleting the worker under us
    }
    if (worker == nullptr) {
        BL_SYS_LOG("Unexpected work_id: %d", work_id);
        return false;
    }
    const bool posted = worker->PutTask(task);
    {
        BlAutoLock guard(&lock_);
        if (--posting_ == 0) posts_done_.Broadcast();
    }
    return posted;
}

void BlTaskManager::SetQueueSize(unsigned size) {
    queue_.Raise(size);
}

BlTask* BlTaskManager::GetTask() {
    return queue_.Take();
}

int BlTaskManager::GetWorkerCount() {
    BlAutoLock guard(&lock_);
    return static_cast<int>(workers_.size());
}

unsigned BlTaskManager::GetQueueCapacity() {
    return queue_.Capacity();
}

void BlTaskManager::AnnounceWork(bool everyone) {
    lock_.Lock();
    // Bumped under lock_, which WaitForWork holds from its generation check until its waiter is
    // registered, so a bump cannot fall between the two.
    work_generation_.fetch_add(1, std::memory_order_acq_rel);
    lock_.Unlock();
    if (everyone) {
        work_ready_.Broadcast();
    } else {
        work_ready_.Signal();
    }
}

void BlTaskManager::WaitForWork(uint64_t seen_generation) {
    BlAutoLock guard(&lock_);
    if (work_generation_.load(std::memory_order_acquire) != seen_generation) return;
    if (stop_.load(std::memory_order_acquire) != 0) return;
    // Sleeps at most kIdlePollMs; a time-out just sends the worker back to poll both queues.
    work_ready_.TimedWait(&lock_, 0, kIdlePollMs);
}

}  // namespace bl
