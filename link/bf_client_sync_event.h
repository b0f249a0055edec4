#pragma once
// fw::BfClientSyncEvent: the one waiter of a synchronous exchange over fw::BfClient. The client thread
// hands it the next received data packet (Notify); the sending thread waits for it (Wait).
#include <cstdint>

#include "basic/bl_thread.h"

namespace fw {

class BfClientSyncEvent {
  public:
    // The answer's copy and length are stored through these two pointers.
    BfClientSyncEvent(uint64_t id, void** answer, int* answer_length);
    ~BfClientSyncEvent();
    BfClientSyncEvent(const BfClientSyncEvent&) = delete;
    BfClientSyncEvent& operator=(const BfClientSyncEvent&) = delete;

    // Stores a copy of the body (state 1) or, without a body or memory, marks the exchange failed
    // (state 2); either way the waiter is woken. False when the waiter no longer takes a packet (it was
    // answered or gave up): the packet then belongs to the handler as usual.
    bool Notify(const void* body, int length);
    // Waits up to `seconds` for the answer; true when it arrived. On false the waiter is finished and
    // takes no later packet.
    bool Wait(int seconds);
    uint64_t GetId() const { return id_; }

  private:
    enum State { kWaiting = 0, kArrived = 1, kFailed = 2 };

    uint64_t id_;
    void** answer_;
    int* answer_length_;
    int state_ = kWaiting;
    bool given_up_ = false;
    BlMutex lock_;
    BlCond cond_;
};

}  // namespace fw
