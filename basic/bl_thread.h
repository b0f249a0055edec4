#pragma once
// Threading primitives: bl::BlThread (a thread object whose body is Run), BlMutex (recursive lock),
// BlAutoLock (its scoped guard) and BlCond (condition on which the queues and the pool wait).
// Every timed wait reads the library clock (bl::BlClock), so tests can speed time up.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class BlMutex {
  public:
    BlMutex() = default;
    BlMutex(const BlMutex&) = delete;
    BlMutex& operator=(const BlMutex&) = delete;

    bool Lock() {
        mutex_.lock();
        return true;
    }
    bool TryLock() { return mutex_.try_lock(); }
    bool Unlock() {
        mutex_.unlock();
        return true;
    }

  private:
    std::recursive_mutex mutex_;
};

class BlAutoLock {
  public:
    explicit BlAutoLock(BlMutex* mutex) : mutex_(mutex) { mutex_->Lock(); }
    ~BlAutoLock() { mutex_->Unlock(); }
    BlAutoLock(const BlAutoLock&) = delete;
    BlAutoLock& operator=(const BlAutoLock&) = delete;

  private:
    BlMutex* mutex_;
};

// Wait and TimedWait return true only when a Signal or Broadcast released the caller: there are no
// spurious wake-ups. Broadcast releases exactly the waiters registered at the call; a Signal without a
// waiter is lost. The caller holds its BlMutex exactly once around Wait and TimedWait.
class BlCond {
  public:
    BlCond() = default;
    BlCond(const BlCond&) = delete;
    BlCond& operator=(const BlCond&) = delete;

    bool Wait(BlMutex* lock);
    // Waits at most sec*1000 + ms milliseconds (negative counts as 0); false on time-out.
    bool TimedWait(BlMutex* lock, int sec, int ms);
    bool Signal();
    bool Broadcast();

  private:
    // One registered waiter, living on its own stack; each has its own condition variable so that a
    // Signal wakes exactly the waiter it releases.
    struct Waiter {
        std::condition_variable cv;
        bool released = false;
        Waiter* prev = nullptr;
        Waiter* next = nullptr;
    };

    bool WaitUntil(BlMutex* lock, const std::chrono::steady_clock::time_point* deadline);
    void Unlink(Waiter* waiter);

    std::mutex mutex_;
    Waiter* first_ = nullptr;  // registered waiters, oldest first
    Waiter* last_ = nullptr;
};

namespace bl {

class BlThread {
  public:
    BlThread();
    virtual ~BlThread();
    BlThread(const BlThread&) = delete;
    BlThread& operator=(const BlThread&) = delete;

    // Starts a thread running Run. False when creation fails or this object still holds a thread
    // (join it first). The new body never sees a stop request made before this call.
    bool Start();
    virtual void RequestStop();
    bool IsStopRequested() const { return stop_.load(std::memory_order_acquire); }
    // Waits for the thread to end and forgets it; true when no thread is held.
    bool Join();
    // Waits at most sec*1000 + ms milliseconds (negative counts as 0); false when the thread still runs.
    bool TimedJoin(int sec, int ms);
    // Forced termination is not available on this platform: requests a stop and returns false
    // (false at once when no thread is held).
    bool Kill();
    // True from a successful Start until a successful Join or TimedJoin.
    bool IsRunning() const { return thread_.joinable(); }
    static unsigned long GetCurrentThreadId();

  protected:
    virtual bool Run() = 0;

  private:
    struct Completion {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
    };

    std::thread thread_;
    std::shared_ptr<Completion> completion_;
    bool joinable_ = true;
    std::atomic<bool> stop_{false};
};

}  // namespace bl
