/*
 * Allocates the records that carry socket events, lets a task own one, exposes its fields
 * read-only and dispatches it to the handler by type. Alloc and Free pair up on one calloc block.
 * The task's destructor frees its event and tells the client that the task is done.
 */
#include "link/bf_client_task.h"

#include <cstdlib>
#include <cstring>

#include "basic/bl_console.h"
#include "link/bf_client.h"

namespace fw {

BfSockEvent* BfSockEvent::Alloc(uint32_t type, const void* payload, int length, uint64_t connect_time,
                                uint64_t packet_id) {
    if (length < 0 || (length > 0 && payload == nullptr)) return nullptr;
    // One zero byte beyond the payload, so that a text payload always ends.
    void* block = std::calloc(1, sizeof(BfSockEvent) + static_cast<size_t>(length) + 1);
    if (block == nullptr) return nullptr;
    // calloc zeroes the block, so the byte after the payload is already the terminating zero.
    // Payload() starts right after the struct.
    BfSockEvent* event = static_cast<BfSockEvent*>(block);
    event->type = type;
    event->length = static_cast<uint32_t>(length);
    event->connect_time = connect_time;
    event->packet_id = packet_id;
    if (length > 0) std::memcpy(event->Payload(), payload, static_cast<size_t>(length));
    return event;
}

void BfSockEvent::Free(BfSockEvent* event) {
    std::free(event);
}

BfClientTask::~BfClientTask() {
    if (event_ != nullptr) {
        // Only close and error events clear the client's close pending, and they do so when the
        // task holding them is destroyed.
        if ((event_->type == kBfEventClose || event_->type == kBfEventError) && client_ != nullptr) {
            client_->SetClosePending(false);
        }
        BfSockEvent::Free(event_);
        event_ = nullptr;
    }
    if (client_ != nullptr) client_->ReleaseTaskRef();
}

const void* BfClientTask::GetData() {
    return event_ != nullptr ? event_->Payload() : nullptr;
}

int BfClientTask::GetDataLen() {
    return event_ != nullptr ? static_cast<int>(event_->length) : 0;
}

uint64_t BfClientTask::GetPacketId() {
    return event_ != nullptr ? event_->packet_id : 0;
}

int BfClientTask::GetErrorCode() {
    if (event_ == nullptr || event_->length < 4) return 0;
    const unsigned char* p = event_->Payload();
    // Little-endian: payload bytes 01 02 00 00 give 0x0201, which is 513.
    return static_cast<int>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                            static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

uint64_t BfClientTask::GetConnectTime() {
    return event_ != nullptr ? event_->connect_time : 0;
}

bool BfClientTask::SetSockEvent(BfSockEvent* event) {
    if (event_ != nullptr) return false;
    event_ = event;
    return true;
}

bool BfClientTask::HandleSockEvent(BfSockEvent* event) {
    if (handler_ == nullptr) {
        bl::BlConsole::Err("[BfClientTask::HandleSockEvent] no event handler found\n");
        return false;
    }
    // A null argument falls back to the stored event. The event only selects the callback: the
    // handler is given this task, whose accessors read event_.
    if (event == nullptr) event = event_;
    if (event == nullptr) return false;
    switch (event->type) {
        case kBfEventData:
            handler_->OnGetData(this);
            return true;
        case kBfEventClose:
            handler_->OnClose(this);
            return true;
        case kBfEventError:
            handler_->OnError(this);
            return true;
        default:
            return false;
    }
}

}  // namespace fw
