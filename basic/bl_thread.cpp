/*
 * Implements the threading primitives on the standard library. BlCond keeps its own queue of
 * waiters, each with a private condition variable, so Signal releases the oldest unreleased waiter
 * and nothing wakes without a release. BlThread runs Run on a std::thread and records its end in a
 * shared completion record so TimedJoin can wait with a bound. Thread ids are cached per thread
 * and refreshed after a fork.
 */
#include "basic/bl_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "basic/bl_clock.h"
#include "winhost/wh_signal_stack.h"

namespace {

// Raised in the child of a fork: a thread's remembered id is then its parent's thread's.
std::atomic<unsigned> g_fork_generation{0};

void ForkedChild() {
    g_fork_generation.fetch_add(1, std::memory_order_relaxed);
}

int64_t TotalMs(int sec, int ms) {
    // For example, (1, 500) gives 1500 ms and (0, -5) clamps to 0.
    int64_t total = static_cast<int64_t>(sec) * 1000 + ms;
    return total < 0 ? 0 : total;
}

}  // namespace

bool BlCond::Wait(BlMutex* lock) {
    return WaitUntil(lock, nullptr);
}

bool BlCond::TimedWait(BlMutex* lock, int sec, int ms) {
    auto deadline = bl::BlClock::Deadline(TotalMs(sec, ms));
    return WaitUntil(lock, &deadline);
}

bool BlCond::WaitUntil(BlMutex* lock, const std::chrono::steady_clock::time_point* deadline) {
    Waiter self;
    std::unique_lock<std::mutex> guard(mutex_);
    // Registered before the caller's lock is released, so a Signal given after that is not lost.
    self.prev = last_;
    (last_ != nullptr ? last_->next : first_) = &self;
    last_ = &self;
    lock->Unlock();
    auto released = [&self] { return self.released; };
    bool signalled = true;
    if (deadline == nullptr) {
        // The predicate absorbs spurious wakes of the standard condition variable: only a set
        // released flag ends the wait.
        self.cv.wait(guard, released);
    } else {
        // With a predicate, wait_until returns the flag itself, false when the deadline passed
        // unreleased.
        signalled = self.cv.wait_until(guard, *deadline, released);
    }
    // Unlinked whether released or timed out, before this stack frame and its Waiter disappear.
    Unlink(&self);
    guard.unlock();
    lock->Lock();
    return signalled;
}

void BlCond::Unlink(Waiter* waiter) {
    (waiter->prev != nullptr ? waiter->prev->next : first_) = waiter->next;
    (waiter->next != nullptr ? waiter->next->prev : last_) = waiter->prev;
}

bool BlCond::Signal() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (Waiter* w = first_; w != nullptr; w = w->next) {
        // Released waiters stay listed until they wake and unlink themselves; skipping them keeps
        // a second Signal from being spent on one already released.
        if (!w->released) {
            w->released = true;
            w->cv.notify_one();
            break;
        }
    }
    return true;
}

bool BlCond::Broadcast() {
    std::lock_guard<std::mutex> guard(mutex_);
    for (Waiter* w = first_; w != nullptr; w = w->next) {
        if (!w->released) {
            w->released = true;
            w->cv.notify_one();
        }
    }
    return true;
}

namespace bl {

BlThread::BlThread() = default;

BlThread::~BlThread() {
    if (!Join() && thread_.joinable()) thread_.detach();  // joining oneself is impossible; never terminate
}

bool BlThread::Start() {
    if (thread_.joinable()) return false;
    // Clears any earlier stop request; the old value is put back if creation throws.
    const bool old_stop = stop_.exchange(false);
    auto completion = std::make_shared<Completion>();
    try {
        // The lambda holds its own reference to the completion record, so the record stays valid
        // even after Join resets completion_.
        thread_ = std::thread([this, completion] {
            winhost::EnsureSignalStack();  // a stack overflow of this thread still writes its crash dump
            Run();
            std::lock_guard<std::mutex> guard(completion->lock);
            completion->done = true;
            completion->done_cv.notify_all();
        });
    } catch (const std::system_error&) {
        stop_.store(old_stop);
        return false;
    }
    completion_ = completion;
    return true;
}

void BlThread::RequestStop() {
    stop_.store(true, std::memory_order_release);
}

bool BlThread::Join() {
    if (!thread_.joinable()) return true;
    if (!joinable_) return false;
    // Joining from inside the thread itself would deadlock, so this reports false.
    if (thread_.get_id() == std::this_thread::get_id()) return false;
    thread_.join();
    completion_.reset();
    return true;
}

bool BlThread::TimedJoin(int sec, int ms) {
    if (!thread_.joinable()) return true;
    if (thread_.get_id() == std::this_thread::get_id()) return false;
    {
        std::unique_lock<std::mutex> guard(completion_->lock);
        if (!completion_->done_cv.wait_until(guard, BlClock::Deadline(TotalMs(sec, ms)),
                                             [this] { return completion_->done; })) {
            return false;
        }
    }
    thread_.join();
    completion_.reset();
    return true;
}

bool BlThread::Kill() {
    if (!thread_.joinable()) return false;
    RequestStop();
    return false;
}

unsigned long BlThread::GetCurrentThreadId() {
    // Asked for by every log line: remembered per thread instead of a system call each time.
    static const int registered = pthread_atfork(nullptr, nullptr, ForkedChild);
    (void)registered;
    thread_local unsigned long id = 0;
    thread_local unsigned generation = 0;
    const unsigned now = g_fork_generation.load(std::memory_order_relaxed);
    // An id of 0 means it has not yet been read on this thread; a changed fork generation means
    // the cached id belongs to the parent.
    if (id == 0 || generation != now) {
        id = static_cast<unsigned long>(::syscall(SYS_gettid));
        generation = now;
    }
    return id;
}

}  // namespace bl
