#include "link/bf_client_link.h"

#include "basic/bl_time.h"

namespace fw {

bool BfClientLink::IsUp() {
    BlAutoLock guard(&state_lock_);
    return ready_ && socket.IsConnected();
}

bool BfClientLink::Enter(uint64_t* generation, uint64_t* flushes) {
    // A test may hold a receiver here, right before it reads the flush count of the connection.
    BfClientRecv::PauseAtEnter();
    BlAutoLock guard(&state_lock_);
    if (!ready_ || !socket.IsConnected()) return false;
    ++users_;
    *generation = generation_;
    // Under the lock that marks the link up: the flush before this connection's OnConnect is counted,
    // and any later one comes only after the link went down.
    if (flushes != nullptr) *flushes = flush_count != nullptr ? flush_count->load() : 0;
    return true;
}

void BfClientLink::Leave() {
    BlAutoLock guard(&state_lock_);
    if (--users_ == 0) state_cond_.Broadcast();
}

void BfClientLink::Fail(uint64_t generation) {
    {
        BlAutoLock guard(&state_lock_);
        if (generation != generation_) return;
        ready_ = false;
        socket.NetShutdown();
        last_attempt.store(static_cast<uint32_t>(BlTime::Now(false).ToSeconds()));
        state_cond_.Broadcast();
    }
    if (down_watch != nullptr) down_watch->Wake();
}

void BfClientLink::BeginConnect() {
    BlAutoLock guard(&state_lock_);
    ready_ = false;
    connecting_ = true;
    ++generation_;
    socket.NetShutdown();
    // The shutdown ends any send or receive still running on the old socket; wait for them to leave.
    while (users_ > 0) state_cond_.TimedWait(&state_lock_, 0, 100);
}

void BfClientLink::EndConnect() {
    BlAutoLock guard(&state_lock_);
    connecting_ = false;
}

void BfClientLink::MarkUp() {
    BlAutoLock guard(&state_lock_);
    ready_ = true;
    state_cond_.Broadcast();
}

void BfClientLink::StopUse() {
    BlAutoLock guard(&state_lock_);
    ready_ = false;
    // A socket being connected stays open for the thread connecting it (which may use its number), but
    // its connect or handshake ends at once.
    if (connecting_) {
        socket.NetInterrupt();
    } else {
        socket.NetShutdown();
    }
    state_cond_.Broadcast();
}

bool BfClientLink::WaitUp(const bl::BlThread* waiter, int ms) {
    BlAutoLock guard(&state_lock_);
    if (!ready_ && !waiter->IsStopRequested()) state_cond_.TimedWait(&state_lock_, 0, ms);
    return ready_ && socket.IsConnected();
}

void BfClientLink::Wake() {
    BlAutoLock guard(&state_lock_);
    state_cond_.Broadcast();
}

void BfClientLink::NotifySend() {
    {
        BlAutoLock guard(&send_work_lock_);
        ++send_work_;
    }
    send_work_cond_.Signal();
}

uint64_t BfClientLink::SendWork() {
    BlAutoLock guard(&send_work_lock_);
    return send_work_;
}

void BfClientLink::WaitSendWork(const bl::BlThread* waiter, uint64_t seen, int ms) {
    BlAutoLock guard(&send_work_lock_);
    if (send_work_ == seen && !waiter->IsStopRequested()) send_work_cond_.TimedWait(&send_work_lock_, 0, ms);
}

}  // namespace fw
