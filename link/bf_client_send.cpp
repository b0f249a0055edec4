#include <atomic>
#include <string>

#include "basic/bl_console.h"
#include "link/bf_client.h"
#include "link/bf_client_link.h"
#include "link/bf_packet.h"

namespace fw {

namespace {
std::atomic<void (*)()> g_write_queue_pause{nullptr};
std::atomic<void (*)()> g_write_queue_take_pause{nullptr};
}  // namespace

void BfClientSend::SetWriteQueuePause(void (*pause)()) {
    g_write_queue_pause.store(pause);
}

void BfClientSend::SetWriteQueueTakePause(void (*pause)()) {
    g_write_queue_take_pause.store(pause);
}

BfClientSend::~BfClientSend() {
    RequestStop();
    Join();
}

bool BfClientSend::Init(BfClientLink* link, BfClient* client) {
    if (link == nullptr || client == nullptr) return false;
    link_ = link;
    client_ = client;
    socket_ = &link->socket;
    link_queue_ = &link->queue;
    initialised_ = true;
    return true;
}

void BfClientSend::RequestStop() {
    bl::BlThread::RequestStop();
    if (link_ != nullptr) link_->NotifySend();
}

bool BfClientSend::Run() {
    if (!initialised_) {
        bl::BlConsole::Err("[BfClientSend] must be init first\n");
        return false;
    }
    bl::BlConsole::Out("[BfClientSend] start\n");
    BlMutex* send_lock = client_->GetSendLock();
    bl::BlCondQueue<void*>* write_queue = client_->GetWriteQueue();
    while (!IsStopRequested()) {
        const uint64_t seen = link_->SendWork();
        // Heartbeats and moved packets first.
        bool took = TakeAll(link_queue_, _DoSend);
        if (void (*pause)() = g_write_queue_pause.load()) pause();
        // The master carries the application's packets while it is up (or when it is the only link);
        // the slave only while the master is not up.
        const bool carries = link_->is_master ? (!client_->IsDoubleLink() || link_->IsUp())
                                              : !client_->GetMasterLink()->IsUp();
        if (carries && send_lock->TryLock()) {
            // While OnConnect runs, the write queue waits for the packets it sends on the link queue. Those
            // are queued before the hold ends: once it has ended they are taken first, also when OnConnect
            // returned after the link queue was looked at above.
            if (!client_->WritesHeld()) {
                if (void (*pause)() = g_write_queue_take_pause.load()) pause();
                took = TakeAll(link_queue_, _DoSend) || took;
                took = TakeAll(write_queue, _DoSendApplication) || took;
            }
            send_lock->Unlock();
            // A packet queued while this sender held the lock may be the other sender's to take now.
            if (client_->IsDoubleLink() && write_queue->Size() > 0) OtherLink()->NotifySend();
        }
        // Nothing was waiting: sleep until something is queued for this sender (at most a second, so
        // that a change of the carrying link is seen).
        if (!took) link_->WaitSendWork(this, seen, 1000);
    }
    bl::BlConsole::Out("[BfClientSend] exit\n");
    return true;
}

bool BfClientSend::TakeAll(bl::BlCondQueue<void*>* queue, DrainCallback callback) {
    // A queue only this sender (and a flush or stop of the client) empties: when it holds something,
    // the drain takes it without waiting.
    return queue->Size() > 0 && queue->DrainAll(callback, this, 0, 1);
}

BfClientLink* BfClientSend::OtherLink() {
    return link_->is_master ? client_->GetSlaveLink() : client_->GetMasterLink();
}

void BfClientSend::_DoSend(void*& packet, void* sender) {
    static_cast<BfClientSend*>(sender)->Send(packet, false);
    packet = nullptr;
}

void BfClientSend::_DoSendApplication(void*& packet, void* sender) {
    static_cast<BfClientSend*>(sender)->Send(packet, true);
    packet = nullptr;
}

void BfClientSend::Send(void* packet, bool from_write_queue) {
    uint64_t generation = 0;
    if (!link_->Enter(&generation)) {
        // The link is down. An application packet taken while the other link came up goes there;
        // otherwise it is lost, as the application was told when it queued it.
        if (from_write_queue && client_->IsDoubleLink()) {
            BfClientLink* other = OtherLink();
            if (other->IsUp() && other->queue.Put(packet)) {
                other->NotifySend();
                return;
            }
        }
        BfPacketFree(packet);
        return;
    }
    // Flags of the link that sends; a packet moved here after a failed send keeps the first link's.
    uint32_t flags = 0;
    if (client_->IsDoubleLink()) flags |= kBfFlagDoubleLink;
    if (!link_->is_master) flags |= kBfFlagSlaveLink;
    BfPacketAddFlags(packet, flags);
    BfPacketSetMagic(packet, link_->packet_magic.load());
    const bool header_only = BfPacketLength(packet) == 0;
    const int result = socket_->NetSend(BfPacketWireSize(packet), packet, header_only);
    link_->Leave();
    if (result == 0) {
        BfPacketFree(packet);
        return;
    }
    bl::BlConsole::Err("[BfClientSend::_DoSend] send fail\n");
    link_->Fail(generation);
    Requeue(packet);
}

void BfClientSend::Requeue(void* packet) {
    if (BfPacketLength(packet) > 0 && client_->IsDoubleLink()) {
        BfClientLink* other = OtherLink();
        // A packet of the master goes to the slave whatever its state; one of the slave only to a master
        // that is up.
        if (link_->is_master || other->IsUp()) {
            if (other->queue.Put(packet)) {
                other->NotifySend();
                return;
            }
        }
    }
    BfPacketFree(packet);
}

}  // namespace fw
