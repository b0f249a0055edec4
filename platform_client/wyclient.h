#pragma once
// WyClient, the platform client: it owns the link to the management platform, the handler of its events,
// the disk scan for the host facts and the readiness mark. WyClientHandler answers the platform: the
// host-facts handshake on every connect, a refresh (control code 1) with the same document under the
// request's packet id, and an update (control code 2) by running the updater program beside the binary.
//
// Requests run on the link's workers, several at a time, and the handshake on the link's client thread, so
// two documents can be built at once; the disk scans through the one storage door are serialised.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "basic/bl_thread.h"
#include "link/bf_client.h"
#include "link/bf_client_task.h"
#include "platform_client/jx_wyclient_hep.h"
#include "storage/bl_san_disk_info.h"
#include "storage/bl_storage_mgr.h"

// The updater program, beside the binary.
constexpr const char* kWyUpdaterName = "Kestrune.exe";
// The identity-reset marker, in the common application-data folder.
constexpr const char* kWyResetMarkerName = "reset.conf";

class WyClient;

class WyClientHandler : public fw::IClientHandler {
  public:
    void OnConnect() override;
    void OnGetData(fw::IClientTask* task) override;
    void OnClose(fw::IClientTask* task) override;
    void OnError(fw::IClientTask* task) override;
    ~WyClientHandler() override = default;

    void SetClient(WyClient* owner) { client = owner; }

    // Sends the host-facts document (bare, no frame, no NUL) under the task's packet id.
    void _OnFreshClient(fw::IClientTask* task);
    // Runs the updater with [<dir>Kestrune.exe, ServerIP, port, 1|0] and waits for it to end.
    void _OnUpdateClient(bool https, int port);

  private:
    WyClient* client = nullptr;
};

class WyClient : public bl::BlThread {
  public:
    WyClient();
    ~WyClient() override;
    WyClient(const WyClient&) = delete;
    WyClient& operator=(const WyClient&) = delete;

    // Loads the link settings from directory + "/" + file, honours the reset marker, marks the client
    // ready, checks the identity and the settings of "cd_agent.conf" and prepares the link. False (logged)
    // at the first failing step.
    bool Init(const std::string& directory, const std::string& file);
    // Starts the link.
    bool Start();
    bool Stop();

    // True when the reset marker was honoured (the identity and the adapters' addresses removed).
    bool _CheckResetClientInfo();

    // The host-facts document, built anew from the settings and a full scan of the host.
    std::string GetHandshakeMsg();
    // The document in a handshake frame (with its NUL) under packet id 0.
    bool SendHandshake();
    // A fixed answer in a reply frame under the given packet id.
    bool SendAck(uint64_t packet_id);
    // The disk list text and the adapter list text of the host.
    std::string GetDisksConfig();
    std::string GetNetConfig();

    fw::BfClient client;
    WyClientHandler handler;
    bl::BLStorageMgr storage;
    JxWyClientHelp ready;

  protected:
    // Sends a handshake every 5000 ms until a stop is requested; the program never starts it.
    bool Run() override;

  private:
    // Scans the host's disks into the list through the storage door, one scan at a time.
    void _ScanDisks(std::vector<bl::BlSanDiskInfo>& disks);

    std::mutex storage_lock_;
};
