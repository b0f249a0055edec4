#include <string>

#include "basic/bl_console.h"
#include "link/bf_client.h"
#include "link/bf_client_link.h"
#include "link/bf_packet.h"

namespace fw {

BfClientSend::~BfClientSend() {
    RequestStop();
    Join();
}

bool BfClientSend::Init(BfClientLink* link, BfClient* client) {
    if (link == nullptr || client == nullptr)
        return false;
    link_ = link;
    client_ = client;
    socket_ = &link->socket;
    link_queue_ = &link->queue;
    initialised_ = true;
    return true;
}

void BfClientSend::RequestStop() {
    bl::BlThread::RequestStop();
}

bool BfClientSend::Run() {
    if (!initialised_) {
        bl::BlConsole::Err("[BfClientSend] must be init first\n");
        return false;
    }
    bl::BlConsole::Out("[BfClientSend] start\n");
    BlMutex* send_lock = client_->GetSendLock();
    while (!IsStopRequested()) {
        // The master carries the application's packets while it is up (or when it is the only link);
        // the slave only while the master is not up.
        const bool carries = link_->is_master ? (!client_->IsDoubleLink() || link_->IsUp())
                                              : !client_->GetMasterLink()->IsUp();
        if (carries && send_lock->TryLock()) {
            // Heartbeats and moved packets first, then wait on the application's queue, so that a packet
            // handed to SendData leaves as soon as it is queued.
            link_queue_->DrainAll(_DoSend, this, 0, 1);
            client_->GetWriteQueue()->DrainAll(_DoSendApplication, this, 1, 0);
            send_lock->Unlock();
        } else {
            link_queue_->DrainAll(_DoSend, this, 1, 0);
        }
    }
    bl::BlConsole::Out("[BfClientSend] exit\n");
    return true;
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
            BfClientLink* other = link_->is_master ? client_->GetSlaveLink() : client_->GetMasterLink();
            if (other->IsUp() && other->queue.Put(packet))
                return;
        }
        BfPacketFree(packet);
        return;
    }
    // Flags of the link that sends; a packet moved here after a failed send keeps the first link's.
    uint32_t flags = 0;
    if (client_->IsDoubleLink())
        flags |= kBfFlagDoubleLink;
    if (!link_->is_master)
        flags |= kBfFlagSlaveLink;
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
        BfClientLink* other = link_->is_master ? client_->GetSlaveLink() : client_->GetMasterLink();
        // A packet of the master goes to the slave whatever its state; one of the slave only to a master
        // that is up.
        if (link_->is_master || other->IsUp()) {
            if (other->queue.Put(packet))
                return;
        }
    }
    BfPacketFree(packet);
}

}  // namespace fw
