#pragma once
// Link events: the record of one event (fw::BfSockEvent), the application's handler interface
// (fw::IClientHandler), the read-only view of an event (fw::IClientTask) and the reference-counted task
// that carries an event to the handler on the worker pool (fw::BfClientTask).
#include <cstdint>

#include "basic/bl_unknown.h"

namespace fw {

class BfClient;

// Event types.
enum BfSockEventType : uint32_t {
    kBfEventData = 0,
    kBfEventClose = 1,
    kBfEventError = 2,
};

// One heap block: these fields followed by the payload bytes (and one NUL byte beyond them, not counted
// in the length, so that a text payload can be read safely).
struct BfSockEvent {
    uint32_t type;
    uint32_t length;
    uint64_t connect_time;
    uint64_t packet_id;

    unsigned char* Payload() { return reinterpret_cast<unsigned char*>(this + 1); }

    // Null when memory is short or the length is negative.
    static BfSockEvent* Alloc(uint32_t type, const void* payload, int length, uint64_t connect_time,
                              uint64_t packet_id);
    static void Free(BfSockEvent* event);
};

class IClientTask {
  public:
    IClientTask() = default;
    virtual ~IClientTask() = default;

    // Each returns 0 (or null) when the task holds no event.
    virtual const void* GetData() = 0;
    virtual int GetDataLen() = 0;
    virtual uint64_t GetPacketId() = 0;
    // The first 32-bit word of the payload (little-endian); 0 when the payload is shorter than 4 bytes.
    virtual int GetErrorCode() = 0;
    virtual uint64_t GetConnectTime() = 0;
};

class IClientHandler {
  public:
    // A link came up after all links had been down; on the client thread.
    virtual void OnConnect() = 0;
    // One received data packet; on a worker.
    virtual void OnGetData(IClientTask* task) = 0;
    // All links are down; on a worker.
    virtual void OnClose(IClientTask* task) = 0;
    // An error event; on a worker.
    virtual void OnError(IClientTask* task) = 0;
    virtual ~IClientHandler() = default;
};

class BfClientTask : public bl::BlUnkown, public IClientTask {
  public:
    BfClientTask() = default;
    // Clears the client's close pending for a close or error event, frees the event and lowers the
    // client's count of tasks in flight.
    ~BfClientTask() override;

    const void* GetData() override;
    int GetDataLen() override;
    uint64_t GetPacketId() override;
    int GetErrorCode() override;
    uint64_t GetConnectTime() override;

    void SetClient(BfClient* client) { client_ = client; }
    void SetHandler(IClientHandler* handler) { handler_ = handler; }
    // Stores the event (the task owns it from then on) when the task holds none yet; otherwise false and
    // the first event stays.
    bool SetSockEvent(BfSockEvent* event);
    // Calls the handler for the event's type; false without a handler or for an unknown type.
    bool HandleSockEvent(BfSockEvent* event);

  private:
    IClientHandler* handler_ = nullptr;
    BfSockEvent* event_ = nullptr;
    BfClient* client_ = nullptr;
};

}  // namespace fw
