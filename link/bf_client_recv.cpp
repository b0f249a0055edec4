#include <atomic>
#include <string>

#include "basic/bl_console.h"
#include "link/bf_client.h"
#include "link/bf_client_link.h"
#include "link/bf_packet.h"

namespace fw {

namespace {
std::atomic<void (*)()> g_enter_pause{nullptr};
// Set on the receivers' threads: only a receiver's entry into its link is held by the pause.
thread_local bool t_is_receiver = false;
}  // namespace

void BfClientRecv::SetEnterPause(void (*pause)()) {
    g_enter_pause.store(pause);
}

void BfClientRecv::PauseAtEnter() {
    if (!t_is_receiver) return;
    if (void (*pause)() = g_enter_pause.load()) pause();
}

BfClientRecv::~BfClientRecv() {
    RequestStop();
    Join();
}

bool BfClientRecv::Init(BfClientLink* link, bl::BlCondQueue<void*>* read_queue, BfClient* client) {
    if (link == nullptr || read_queue == nullptr || client == nullptr) return false;
    link_ = link;
    client_ = client;
    socket_ = &link->socket;
    read_queue_ = read_queue;
    initialised_ = true;
    return true;
}

void BfClientRecv::RequestStop() {
    bl::BlThread::RequestStop();
    if (link_ != nullptr) link_->Wake();
}

bool BfClientRecv::Run() {
    if (!initialised_) {
        bl::BlConsole::Err("[BfClientRecv] must be init first\n");
        return false;
    }
    bl::BlConsole::Out("[BfClientRecv] start\n");
    t_is_receiver = true;
    bl::BlNetwork* socket = socket_;
    const BfReadExact read = [socket](void* buffer, int length) {
        return socket->NetRecv(length, buffer, 0);
    };
    while (!IsStopRequested()) {
        // The flush count of the connection entered: a flush of the queues after it (a new connection's
        // OnConnect is next) makes the packet one of an old connection, which must not be handed on after
        // it. Read before entering, a receiver held up across a reconnect would measure the new
        // connection's packets against the old count and drop them.
        uint64_t flushes = 0;
        uint64_t generation = 0;
        if (!link_->Enter(&generation, &flushes)) {
            link_->WaitUp(this, 1000);
            continue;
        }
        void* packet = nullptr;
        BfPacketHeader header{};
        const BfRecvResult result =
            BfRecvPacket(read, client_->IsCryptoEnabled(), &packet, &header, link_->packet_magic.load());
        link_->Leave();
        switch (result) {
            case kBfRecvPacket:
                // A packet still waiting for room when the queues are flushed is dropped with them; only a
                // closed queue is a failure of the link.
                if (!read_queue_->PutIf(packet, [&] { return client_->FlushCount() == flushes; })) {
                    BfPacketFree(packet);
                    if (client_->FlushCount() == flushes) link_->Fail(generation);
                }
                continue;
            case kBfRecvEmpty:
                continue;
            case kBfRecvHeaderError:
                bl::BlConsole::Err("[BfClientRecv] recv header error\n");
                break;
            case kBfRecvTooLong:
                // Never allocated: a length this large is a broken or hostile stream.
                bl::BlConsole::Err("[BfClientRecv] bad body length:" + std::to_string(header.GetLength()) +
                                   "\n");
                break;
            case kBfRecvNoMemory:
                bl::BlConsole::Err("[BfClientRecv] malloc error\n");
                break;
            case kBfRecvBodyError:
                bl::BlConsole::Err("[BfClientRecv] recv body error\n");
                break;
            case kBfRecvDecryptError:
                bl::BlConsole::Err("[BfClientRecv] decrypt body error\n");
                break;
            case kBfRecvBadMagic:
                // Garbage, or a packet cut short: every later header would be read out of step.
                bl::BlConsole::Err("[BfClientRecv] bad magic number:" + std::to_string(header.magic) +
                                   ", the link is dropped\n");
                break;
        }
        link_->Fail(generation);
    }
    bl::BlConsole::Out("[BfClientRecv] exit\n");
    return true;
}

}  // namespace fw
