#pragma once
// One link of fw::BfClient: its socket, its queue and its three threads (sender, receiver, heartbeat).
//
// A link counts as up only between the end of a successful connect (with the handshake, when encryption
// is on) and the next failure: the socket layer marks a socket connected as soon as it is bound, so the
// link threads test the link's own readiness, never the socket's flag alone. Every use of the socket by
// a link thread is bracketed by Enter/Leave with the connection's generation; a reconnect first ends the
// old generation and waits until no thread still uses the socket, so a late failure report of an old
// connection never shuts down a new one, and no link thread reads or writes a socket being connected.
#include <atomic>
#include <cstdint>

#include "basic/bl_cond_queue.h"
#include "basic/bl_network.h"
#include "basic/bl_thread.h"

namespace fw {

class BfClient;
struct BfClientLink;

class BfClientSend : public bl::BlThread {
  public:
    BfClientSend() = default;
    ~BfClientSend() override;
    bool Init(BfClientLink* link, BfClient* client);
    void RequestStop() override;

    // Tests only: every sender calls `pause` (null: nothing) once it has taken its link queue and before it
    // looks at the write queue, so that a test can hold a sender exactly there.
    static void SetWriteQueuePause(void (*pause)());
    // Tests only: every sender calls `pause` (null: nothing) under the send lock once it has found the write
    // queue not held, before it takes its link queue and the write queue.
    static void SetWriteQueueTakePause(void (*pause)());

    // The drain callback: stamps and sends one packet (user data: the sender).
    static void _DoSend(void*& packet, void* sender);
    // The same for a packet of the client's write queue.
    static void _DoSendApplication(void*& packet, void* sender);

  protected:
    bool Run() override;

  private:
    using DrainCallback = void (*)(void*& packet, void* sender);
    // Drains the queue without waiting for it; true when it held packets.
    bool TakeAll(bl::BlCondQueue<void*>* queue, DrainCallback callback);
    BfClientLink* OtherLink();
    void Send(void* packet, bool from_write_queue);
    void Requeue(void* packet);

    BfClientLink* link_ = nullptr;
    BfClient* client_ = nullptr;
    bl::BlNetwork* socket_ = nullptr;
    bl::BlCondQueue<void*>* link_queue_ = nullptr;
    bool initialised_ = false;
};

class BfClientRecv : public bl::BlThread {
  public:
    BfClientRecv() = default;
    ~BfClientRecv() override;
    bool Init(BfClientLink* link, bl::BlCondQueue<void*>* read_queue, BfClient* client);
    void RequestStop() override;

    // Tests only: every receiver calls `pause` (null: nothing) as it enters its link, right before the flush
    // count of the connection is read, so that a test can hold a receiver there across a reconnect.
    static void SetEnterPause(void (*pause)());
    // Runs that pause when called on a receiver's thread (BfClientLink::Enter calls it).
    static void PauseAtEnter();

  protected:
    bool Run() override;

  private:
    BfClientLink* link_ = nullptr;
    BfClient* client_ = nullptr;
    bl::BlNetwork* socket_ = nullptr;
    bl::BlCondQueue<void*>* read_queue_ = nullptr;
    bool initialised_ = false;
};

class BfClientHeartbeat : public bl::BlThread {
  public:
    BfClientHeartbeat() = default;
    // Frees a one-shot body still pending.
    ~BfClientHeartbeat() override;
    bool Init(BfClient* client, BfClientLink* link, int period);
    void RequestStop() override;

    // Builds one heartbeat (carrying the one-shot body, if any) and puts it on the link queue.
    void SendHeartbeat();
    // One-shot body for the next heartbeat; a null pointer or a length of 0 or less does nothing.
    void SetData(const void* data, int length);
    void ClearData();

  protected:
    bool Run() override;

  private:
    struct Body {
        int length;
        // the bytes follow
    };
    Body* TakeData();

    BfClient* client_ = nullptr;
    BfClientLink* link_ = nullptr;
    bl::BlNetwork* socket_ = nullptr;
    bl::BlCondQueue<void*>* link_queue_ = nullptr;
    int period_ = 0;
    Body* body_ = nullptr;
    BlMutex body_lock_;
    BlMutex wait_lock_;  // guards the period's wait, so a stop request ends it at once
    BlCond wait_cond_;
    bool initialised_ = false;
};

struct BfClientLink {
    BfClientLink() = default;
    BfClientLink(const BfClientLink&) = delete;
    BfClientLink& operator=(const BfClientLink&) = delete;

    // Up: connected (and authenticated) and not failed since; the link threads and the choice of the
    // link that carries the application's packets use this.
    bool IsUp();
    // When the link is up: counts the caller as a user of the socket, stores the generation and gives true.
    // With `flushes`, also stores the client's flush count, read while the link is known to be up: the
    // queues are flushed only while no link is up, so a later flush means this connection was lost.
    bool Enter(uint64_t* generation, uint64_t* flushes = nullptr);
    void Leave();
    // Reports a failure of the connection of that generation: the link goes down, its socket is shut
    // down and the last attempt becomes now. A report about an earlier connection changes nothing.
    void Fail(uint64_t generation);
    // Starts a new connection: the link goes down, the old socket is shut down and the call waits until
    // no thread uses it any more.
    void BeginConnect();
    // The connect (and handshake) of the current generation completed.
    void MarkUp();
    // The client thread finished connecting (successfully or not).
    void EndConnect();
    // Takes the link down (stop) and shuts its socket down, which ends a send or receive blocked on it;
    // a socket being connected is only interrupted (its connect or handshake fails at once) and left
    // to the thread connecting it.
    void StopUse();
    // Waits up to ms (library clock) for the link to come up, for Wake or (when the waiter's stop was
    // requested before the wait) not at all; true when the link is up.
    bool WaitUp(const bl::BlThread* waiter, int ms);
    void Wake();
    // Woken when the link fails (the queue the client thread waits on), so the link is repaired at once.
    bl::BlCondQueue<void*>* down_watch = nullptr;
    // The client's count of queue flushes (see Enter).
    const std::atomic<uint64_t>* flush_count = nullptr;

    // Send work: something was queued that this link's sender may take (a packet on the link queue, or
    // on the write queue when this link may carry the application's packets), or its stop was requested.
    // The sender reads the count before it looks at its queues and, when they were empty, waits for a
    // later notice, so it never sleeps on one queue while the other holds a packet.
    void NotifySend();
    uint64_t SendWork();
    // Waits up to ms (library clock) for a notice after `seen`; not at all when the waiter's stop was
    // requested.
    void WaitSendWork(const bl::BlThread* waiter, uint64_t seen, int ms);

    bool is_master = false;
    std::atomic<uint32_t> last_attempt{0};
    bl::BlNetwork socket;
    bl::BlCondQueue<void*> queue;
    BfClientSend sender;
    BfClientRecv receiver;
    BfClientHeartbeat heartbeat;
    std::atomic<uint32_t> packet_magic{0xFEFCFEFCu};
    std::atomic<bool> authenticated{false};
    int auth_failures = 0;     // client thread only
    int64_t next_auth_ms = 0;  // client thread only: no handshake before this monotonic time (ms)
    bool initialised = false;

  private:
    BlMutex state_lock_;
    BlCond state_cond_;
    bool ready_ = false;
    uint64_t generation_ = 0;
    int users_ = 0;
    bool connecting_ = false;
    BlMutex send_work_lock_;
    BlCond send_work_cond_;
    uint64_t send_work_ = 0;
};

}  // namespace fw
