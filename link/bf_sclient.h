#pragma once
// fw::BfSClient: a stand-alone client that opens its own connection (optionally authenticated), sends one
// packet and reads one reply on the calling thread. Used by one thread at a time.
#include <cstdint>
#include <string>

#include "basic/bl_network.h"

namespace fw {

// Results of fw::BfSClient::SendData.
enum BfSClientResult {
    kBfSOk = 0,
    kBfSNoAddress = 1,     // no server address and no local socket path
    kBfSBadPort = 2,       // port negative or above 65535, and no local socket path
    kBfSNoConnection = 3,  // the connection could not be made
    kBfSBadParam = 4,
    kBfSSendFailed = 5,  // send or encryption failed
    kBfSRecvFailed = 6,  // authentication, reply reception or reply decryption failed
    kBfSNoMemory = 7,
    kBfSTimeout = 8,  // no reply within the receive time-out
};

class BfSClient {
  public:
    BfSClient(const char* server_address, int port, int timeout_seconds, int encryption);
    BfSClient(const char* local_socket_path, int timeout_seconds);
    BfSClient();
    ~BfSClient();
    BfSClient(const BfSClient&) = delete;
    BfSClient& operator=(const BfSClient&) = delete;

    void SetServerIP(const char* address) { server_address_ = address ? address : ""; }
    void SetServerPort(int port) { server_port_ = port; }
    // Seconds to wait for a reply; 0: no limit.
    void SetTimeout(int seconds) { timeout_ = seconds; }
    void SetSendLimit(int64_t bytes_per_second) { socket_.SetSendLimit(bytes_per_second); }

    // Sends one packet (packet id 0, empty sender name) and, when both reply pointers are given, reads
    // one reply packet; the reply body (null for an empty reply) is the caller's, released with free.
    // Returns a BfSClientResult. The connection is kept for later calls unless a step failed.
    int SendData(const void* data, int length, void** reply, int* reply_length);

  private:
    int _InitNetwork();
    int _RecvAck(void** reply, int* reply_length);
    // Reads exactly length bytes within the time-out: 0, kBfSTimeout or kBfSRecvFailed.
    int _RecvExact(void* buffer, int length, int64_t deadline_units);
    void _Drop();

    std::string server_address_;
    int server_port_ = -1;
    std::string local_socket_path_;
    std::string own_socket_path_;
    int timeout_ = 0;
    bl::BlNetwork socket_;
    int encryption_ = 0;
    uint32_t packet_magic_ = 0xFEFCFEFCu;
    bool connected_ = false;
};

}  // namespace fw
