/*
 * Runs the client's connect attempts on their own thread, one at a time. Begin hands a link over,
 * and Run takes it and calls the client's _Attempt without holding the lock. Run then stores the
 * result, and Wait hands it back. Wait clears pending_, which lets the next Begin through.
 */
#include "link/bf_client_connect.h"

#include "link/bf_client.h"

namespace fw {

BfClientConnect::~BfClientConnect() {
    RequestStop();
    Join();
}

bool BfClientConnect::Init(BfClient* client) {
    if (client == nullptr) return false;
    client_ = client;
    return true;
}

void BfClientConnect::RequestStop() {
    bl::BlThread::RequestStop();
    BlAutoLock guard(&lock_);
    cond_.Broadcast();
}

bool BfClientConnect::Begin(BfClientLink* link) {
    if (!IsRunning() || IsStopRequested() || link == nullptr) return false;
    BlAutoLock guard(&lock_);
    // Only one attempt at a time: a second Begin before Wait has taken the first result is
    // refused.
    if (pending_) return false;
    pending_ = true;
    job_ = link;
    result_ = kBfConnectPending;
    cond_.Broadcast();
    return true;
}

BfConnectResult BfClientConnect::Wait(int ms) {
    BlAutoLock guard(&lock_);
    // A single timed wait, so a stop broadcast or any other wakeup while the attempt runs gives
    // kBfConnectPending, and the caller asks again.
    if (result_ == kBfConnectPending && pending_ && ms > 0) cond_.TimedWait(&lock_, 0, ms);
    if (!pending_ || result_ == kBfConnectPending) return kBfConnectPending;
    const BfConnectResult result = result_;
    pending_ = false;
    result_ = kBfConnectPending;
    return result;
}

bool BfClientConnect::Run() {
    if (client_ == nullptr) return false;
    for (;;) {
        BfClientLink* link = nullptr;
        {
            BlAutoLock guard(&lock_);
            while (job_ == nullptr && !IsStopRequested()) cond_.Wait(&lock_);
            // An attempt handed over before the stop still runs (and ends at once: the client stops too),
            // so its caller never waits for a result that does not come.
            if (job_ == nullptr) break;
            link = job_;
            job_ = nullptr;
        }
        // Runs outside the lock, so Begin and Wait never block while the connect and handshake
        // take their time.
        const BfConnectResult result = client_->_Attempt(link);
        BlAutoLock guard(&lock_);
        result_ = result;
        cond_.Broadcast();
    }
    return true;
}

}  // namespace fw
