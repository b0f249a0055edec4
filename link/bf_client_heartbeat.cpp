/*
 * Sends a heartbeat on one link each period while the link is up. It builds the packet, puts it on
 * the link queue and notifies the link's sender thread, which does the actual send. SetData stores
 * a one-shot body that the next heartbeat takes, so it goes out once. A newer SetData replaces a
 * body not yet taken.
 */
#include <cstdlib>
#include <cstring>
#include <new>

#include "basic/bl_console.h"
#include "link/bf_client.h"
#include "link/bf_client_link.h"
#include "link/bf_packet.h"

namespace fw {

BfClientHeartbeat::~BfClientHeartbeat() {
    RequestStop();
    Join();
    ClearData();
}

bool BfClientHeartbeat::Init(BfClient* client, BfClientLink* link, int period) {
    if (client == nullptr || link == nullptr || period < 1) return false;
    client_ = client;
    link_ = link;
    socket_ = &link->socket;
    link_queue_ = &link->queue;
    period_ = period;
    initialised_ = true;
    return true;
}

void BfClientHeartbeat::RequestStop() {
    bl::BlThread::RequestStop();
    BlAutoLock guard(&wait_lock_);
    wait_cond_.Broadcast();
}

bool BfClientHeartbeat::Run() {
    if (!initialised_) {
        bl::BlConsole::Err("[BfClientHeartbeat] must be init first\n");
        return false;
    }
    bl::BlConsole::Out("[BfClientHeartbeat] start\n");
    while (!IsStopRequested()) {
        if (link_->IsUp()) SendHeartbeat();
        BlAutoLock guard(&wait_lock_);
        // RequestStop broadcasts under wait_lock_, so a stop requested after the loop test is
        // either seen here or ends the wait. Otherwise the wait lasts period_ seconds.
        if (!IsStopRequested()) wait_cond_.TimedWait(&wait_lock_, period_, 0);
    }
    bl::BlConsole::Out("[BfClientHeartbeat] exit\n");
    return true;
}

void BfClientHeartbeat::SendHeartbeat() {
    Body* body = TakeData();
    // Without a body the heartbeat is header only, with length 0.
    const int length = body != nullptr ? body->length : 0;
    void* packet = BfPacketAlloc(client_->GetName().c_str(), 0, length);
    if (packet == nullptr) {
        // Skipped; the next period tries again.
        std::free(body);
        return;
    }
    if (body != nullptr) {
        // The bytes sit right after the Body header, at body + 1. For example, SetData of 8 bytes
        // allocates sizeof(Body) + 8.
        std::memcpy(BfPacketBody(packet), body + 1, static_cast<size_t>(length));
        std::free(body);
    }
    // When Put refuses the packet it is freed, and the one-shot body copied into it is not
    // restored.
    if (link_queue_->Put(packet)) {
        link_->NotifySend();
    } else {
        BfPacketFree(packet);
    }
}

void BfClientHeartbeat::SetData(const void* data, int length) {
    // A length of kBfLengthFieldLimit or more is ignored like a null or empty one, leaving any
    // pending body in place.
    if (data == nullptr || length <= 0 || length >= kBfLengthFieldLimit) return;
    Body* body = static_cast<Body*>(std::malloc(sizeof(Body) + static_cast<size_t>(length)));
    if (body == nullptr) return;
    body->length = length;
    std::memcpy(body + 1, data, static_cast<size_t>(length));
    // Allocated and filled before the lock, so TakeData never waits on the copy. The replaced body
    // is freed unsent.
    BlAutoLock guard(&body_lock_);
    std::free(body_);
    body_ = body;
}

BfClientHeartbeat::Body* BfClientHeartbeat::TakeData() {
    BlAutoLock guard(&body_lock_);
    Body* body = body_;
    body_ = nullptr;
    return body;
}

void BfClientHeartbeat::ClearData() {
    BlAutoLock guard(&body_lock_);
    std::free(body_);
    body_ = nullptr;
}

}  // namespace fw
