#pragma once
// bl::BlCondQueue: a bounded blocking first-in-first-out queue of item pointers. Producers block while it
// is full; a consumer takes everything queued in one step and handles the items outside the lock.
#include <deque>

#include "basic/bl_log.h"
#include "basic/bl_thread.h"

namespace bl {

template <typename T>
class BlCondQueue {
  public:
    using FreeFunction = void (*)(T& item);
    using DrainCallback = void (*)(T& item, void* user_data);

    static constexpr unsigned kMinSize = 1;
    static constexpr unsigned kMaxSize = 10000;

    BlCondQueue() = default;
    BlCondQueue(const BlCondQueue&) = delete;
    BlCondQueue& operator=(const BlCondQueue&) = delete;

    // Sets the capacity (1..10000) and the function that disposes of items a Clear throws away. May be
    // called again later, also after Clear, to reopen the queue.
    bool Init(unsigned size, FreeFunction free_function) {
        if (size < kMinSize || size > kMaxSize) {
            BL_SYS_LOG("Bad queue size[%u], expected[1, 10000]", size);
            return false;
        }
        {
            BlAutoLock guard(&lock_);
            capacity_ = size;
            free_function_ = free_function;
        }
        // A larger capacity is room too: every waiting producer looks again.
        not_full_.Broadcast();
        return true;
    }

    // Appends the item, waiting while the queue is full. False on a cleared queue: the item stays the
    // caller's.
    bool Put(T item) {
        return PutIf(item, [] { return true; });
    }

    // Put for an item that may go stale while it waits for room: still_wanted() is asked (under the
    // queue's lock) before the item goes in, also after every wait; false when it answers no, the item
    // staying the caller's. Whatever makes room wakes every waiting producer, so one that gives up here
    // takes no wake-up away from another.
    template <typename StillWanted>
    bool PutIf(T item, StillWanted still_wanted) {
        lock_.Lock();
        while (capacity_ != 0 && still_wanted()) {
            if (items_.size() < capacity_) {
                items_.push_back(item);
                lock_.Unlock();
                not_empty_.Signal();
                return true;
            }
            ++waiting_producers_;
            not_full_.Wait(&lock_);
            --waiting_producers_;
        }
        lock_.Unlock();
        return false;
    }

    // Waits until at least one item is queued (for sec*1000 + ms milliseconds per wait, or without limit
    // when both are 0), takes every queued item in one step and calls callback(item, user_data) for each,
    // in queue order, without any lock held. False on time-out, on a Wake or on a cleared queue.
    bool DrainAll(DrainCallback callback, void* user_data, int sec, int ms) {
        std::deque<T> taken;
        lock_.Lock();
        while (capacity_ != 0 && items_.empty() && !woken_) {
            if (sec != 0 || ms != 0) {
                if (!not_empty_.TimedWait(&lock_, sec, ms)) break;
            } else {
                not_empty_.Wait(&lock_);
            }
        }
        woken_ = false;
        if (capacity_ == 0 || items_.empty()) {
            lock_.Unlock();
            return false;
        }
        taken.swap(items_);
        lock_.Unlock();
        // The queue is empty now: every waiting producer may put. Waking only one would leave the others
        // asleep on a queue with room when the one woken finds its item stale and goes away.
        not_full_.Broadcast();
        for (T& item : taken) callback(item, user_data);
        return true;
    }

    // Ends the consumer's current DrainAll wait at once, as a time-out would; when no consumer waits, the
    // next DrainAll returns without waiting (the wake is kept until a DrainAll takes it).
    void Wake() {
        {
            BlAutoLock guard(&lock_);
            woken_ = true;
        }
        not_empty_.Broadcast();
    }

    // Closes the queue: capacity 0, every waiting producer and consumer returns false, and the queued items
    // go to the free function in queue order (or are dropped when there is none).
    void Clear() {
        std::deque<T> taken;
        FreeFunction free_function;
        {
            BlAutoLock guard(&lock_);
            capacity_ = 0;
            taken.swap(items_);
            free_function = free_function_;
        }
        not_empty_.Broadcast();
        not_full_.Broadcast();
        if (free_function == nullptr) return;
        for (T& item : taken) free_function(item);
    }

    unsigned Size() {
        BlAutoLock guard(&lock_);
        return static_cast<unsigned>(items_.size());
    }

    // Producers waiting for room at this moment (lets a test see that a Put blocks).
    unsigned WaitingProducers() {
        BlAutoLock guard(&lock_);
        return waiting_producers_;
    }

  private:
    std::deque<T> items_;
    unsigned capacity_ = 100;
    BlMutex lock_;
    BlCond not_full_;
    BlCond not_empty_;
    FreeFunction free_function_ = nullptr;
    bool woken_ = false;
    unsigned waiting_producers_ = 0;
};

}  // namespace bl
