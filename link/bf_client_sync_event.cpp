/*
 * Hands one reply packet from a receiving thread to the one sender thread that waits for it.
 * Notify copies the body outside the lock, then under lock_ either publishes the copy through the
 * caller's answer pointers or refuses it. Wait blocks on cond_ for the outcome. Both methods read
 * and write state_ and given_up_ only under lock_, so whichever runs second sees the result of the
 * other.
 */
#include "link/bf_client_sync_event.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "basic/bl_console.h"
#include "basic/bl_log.h"

namespace fw {

BfClientSyncEvent::BfClientSyncEvent(uint64_t id, void** answer, int* answer_length)
    : id_(id), answer_(answer), answer_length_(answer_length) {}

BfClientSyncEvent::~BfClientSyncEvent() = default;

bool BfClientSyncEvent::Notify(const void* body, int length) {
    void* copy = nullptr;
    if (body != nullptr && length > 0) {
        copy = std::malloc(static_cast<size_t>(length));
        if (copy != nullptr) std::memcpy(copy, body, static_cast<size_t>(length));
    }
    bl::BlConsole::Out("Notify data arrival for packet[" + std::to_string(id_) + "]\n");
    BlAutoLock guard(&lock_);
    if (given_up_ || state_ != kWaiting) {
        // The caller no longer waits (or was answered already): the packet is not taken.
        std::free(copy);
        return false;
    }
    if (copy != nullptr) {
        *answer_ = copy;
        *answer_length_ = length;
        state_ = kArrived;
    } else {
        state_ = kFailed;
    }
    cond_.Signal();
    return true;
}

bool BfClientSyncEvent::Wait(int seconds) {
    bl::BlConsole::Out("Wait ACK for packet[" + std::to_string(id_) + "]\n");
    BlAutoLock guard(&lock_);
    if (state_ == kArrived) {
        bl::BlConsole::Out("Data arrived, no wait\n");
        return true;
    }
    if (state_ == kWaiting) cond_.TimedWait(&lock_, seconds, 0);
    if (state_ == kArrived) return true;
    BL_SYS_LOG("Wait ACK timeout for packet[%" PRIu64 "]", id_);
    // Reached on a time-out and also when Notify marked the exchange failed. given_up_ then makes
    // any later Notify refuse its packet, so the answer pointers are not written after Wait
    // returned false.
    state_ = kFailed;
    given_up_ = true;
    return false;
}

}  // namespace fw
