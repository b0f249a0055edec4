#pragma once
// fw::BfClientConnect: the thread on which fw::BfClient makes its connect attempts (the connect, the pause
// after it and the handshake), one at a time. The client thread hands an attempt over and, while it runs,
// goes on handing the other link's received packets to the application, so that a link that connects,
// pauses or waits for a handshake reply never holds up the healthy one.
#include "basic/bl_thread.h"

namespace fw {

class BfClient;
struct BfClientLink;

enum BfConnectResult {
    kBfConnectPending = 0,  // the attempt still runs
    kBfConnectFailed,       // no connection (the socket is shut down)
    kBfConnectAuthFailed,   // connected, but the handshake failed (the socket is left to the caller)
    kBfConnectDone,         // connected and, with encryption, authenticated
};

class BfClientConnect : public bl::BlThread {
  public:
    BfClientConnect() = default;
    ~BfClientConnect() override;
    bool Init(BfClient* client);
    void RequestStop() override;

    // Hands an attempt on the link to the thread; false when the thread does not run or an attempt is
    // still pending.
    bool Begin(BfClientLink* link);
    // Waits up to ms (library clock; 0: not at all) for the pending attempt to end and gives its result,
    // which ends it; kBfConnectPending while it runs.
    BfConnectResult Wait(int ms);

  protected:
    bool Run() override;

  private:
    BfClient* client_ = nullptr;
    BlMutex lock_;
    BlCond cond_;
    BfClientLink* job_ = nullptr;  // the attempt handed over and not yet taken by the thread
    bool pending_ = false;         // an attempt was handed over and its result not yet taken
    BfConnectResult result_ = kBfConnectPending;
};

}  // namespace fw
