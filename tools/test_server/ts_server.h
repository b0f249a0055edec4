#pragma once
// ts::TsServer: a small management server for tests and demonstrations. It listens on a TCP port,
// authenticates each link (or answers the handshake badly, as told), answers heartbeats, records every
// packet it receives per connection and sends whatever it is told: data packets with any id, flags,
// magic or length, truncated packets, closes and refusals.
//
// All waits of the server are in real time; a test that speeds the library's clock up still bounds its
// waits for the server's records with WaitFor.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tools/test_server/ts_codec.h"

namespace ts {

// How the server answers a link's handshake.
enum class TsAuthMode {
    kNone,       // no handshake: packets follow the connect at once
    kNormal,     // the library's server side of the handshake
    kPlain,      // a correct reply sent plain (type 1)
    kWrongEcho,  // a reply whose challenge echo is wrong
    kBadLength,  // an encrypted reply with a body length of 17
    kSilent,     // the request is read and never answered
};

// One received packet.
struct TsPacket {
    size_t connection = 0;
    std::string raw_header;  // the 56 bytes as received
    TsHeader header;
    std::string name;  // sender name up to its first NUL
    uint64_t id = 0;
    uint32_t magic = 0;
    uint32_t flags = 0;    // bits 28-31 as a 4-bit number
    int length = 0;        // signed 28-bit length
    std::string raw_body;  // as received
    std::string body;      // with the first 48 bytes decrypted when flagged and the server holds the key
    bool decrypted = false;

    bool IsHeartbeat() const { return length <= 0; }
};

// One connection as recorded.
struct TsConnection {
    size_t index = 0;
    std::string peer_address;
    int peer_port = 0;
    bool auth_requested = false;  // a handshake request was read
    int auth_requests = 0;
    uint32_t auth_request_type = 0;
    bool auth_ok = false;       // a good reply was sent
    uint32_t agreed_magic = 0;  // the packet magic given in the reply
    bool closed = false;
    std::string close_reason;
    std::vector<TsPacket> packets;
    size_t packet_count = 0;  // every packet received, recorded or not

    size_t HeartbeatCount() const;
    std::vector<TsPacket> DataPackets() const;
};

// What to send.
struct TsSendOptions {
    std::string name;  // sender name (cut to 40 bytes)
    uint32_t magic = kTsPacketMagic;
    uint32_t flags = 0;                   // added to the length word's flags
    bool encrypt = false;                 // encrypt the first 48 bytes (Crypto++) and add flag 2
    std::optional<int64_t> length;        // length field (low 28 bits); unset: the body's length
    size_t truncate = std::string::npos;  // send only this many bytes of the packet
    bool close_after = false;             // close the connection after sending
};

class TsServer {
  public:
    TsServer();
    ~TsServer();
    TsServer(const TsServer&) = delete;
    TsServer& operator=(const TsServer&) = delete;

    // The key for the handshake and for flagged bodies: the 32-character key text. False otherwise.
    bool SetKeyText(const std::string& key_text);
    void SetAuthMode(TsAuthMode mode);
    // How connections from this peer address are answered (instead of the mode above).
    void SetAuthModeFor(const std::string& peer_address, TsAuthMode mode);
    // Answer every header-only packet with one (default on).
    void SetEchoHeartbeats(bool echo);
    // Keep every received packet in the connection's record (default on); off for long runs, where only
    // the count and the callback remain.
    void SetRecordPackets(bool record);
    // Called (on the connection's thread) for every packet received, after it was recorded.
    void SetPacketCallback(std::function<void(const TsPacket&)> callback);
    // Called for every accepted connection, after it was recorded.
    void SetConnectCallback(std::function<void(size_t)> callback);

    // Listens on address:port (port 0: an ephemeral port). The records of earlier runs stay.
    bool Start(const std::string& address = "127.0.0.1", int port = 0);
    // Closes the listener and every connection and waits for the server's threads. Records stay. With
    // `reset` each connection ends with a reset instead of an orderly close, as when a server dies with
    // bytes unread.
    void Stop(bool reset = false);
    // A stop and a start on the same address and port.
    bool Restart(bool reset = false);
    int GetPort() const;
    const std::string& GetAddress() const { return address_; }

    // Refusal: while on, the listener is closed, so connects are refused at once.
    bool SetRefuse(bool refuse);
    // Refusal of one peer address: while on, the open connections from that address are closed and a
    // new one is closed as soon as it is accepted (with a reset, and not recorded). The listener stays
    // open for every other address.
    void SetRefuseFrom(const std::string& peer_address, bool refuse);
    // Connections from refused addresses closed so far.
    size_t RefusedCount();

    size_t ConnectionCount();
    // A copy of the record of connection `index` (0-based, in the order of acceptance).
    TsConnection GetConnection(size_t index);
    std::vector<TsConnection> GetConnections();
    // Index of the newest connection that is still open, or -1.
    int LastOpenConnection();

    bool SendPacket(size_t index, uint64_t id, const std::string& body, const TsSendOptions& options = {});
    bool SendHeartbeat(size_t index);
    bool SendRaw(size_t index, const std::string& bytes);
    void CloseConnection(size_t index);
    // While paused the server reads nothing more from the connection (the bytes in flight stay in the
    // socket buffers), so that a client sending to it soon blocks; a close or a stop ends the pause.
    void PauseReading(size_t index, bool paused);
    void CloseAll();

    // Waits until pred holds (evaluated whenever the server records something, and at least every 10 ms),
    // at most timeout_ms of real time; true when it held.
    bool WaitFor(const std::function<bool()>& pred, int timeout_ms = 10000);
    bool WaitForConnections(size_t count, int timeout_ms = 10000);
    bool WaitForClosed(size_t index, int timeout_ms = 10000);
    // Waits for `count` data packets (length above 0) on the connection.
    bool WaitForDataPackets(size_t index, size_t count, int timeout_ms = 10000);

  private:
    struct Conn;

    void AcceptLoop(int listen_fd);
    void ServeConnection(std::shared_ptr<Conn> conn);
    // The handshake on a new connection, or (first: its 4 bytes already read) a later one.
    bool Handshake(Conn* conn, const unsigned char* first);
    bool ReadExact(Conn* conn, void* buffer, size_t length);
    // Writes every byte; with close_after the connection is shut down right after, under the same lock.
    bool WriteAll(Conn* conn, const std::string& bytes, bool close_after = false);
    void Record(const std::function<void()>& change);
    std::shared_ptr<Conn> Find(size_t index);
    bool OpenListener();
    void CloseListener();

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::string address_ = "127.0.0.1";
    int port_ = 0;
    int listen_fd_ = -1;
    std::thread accept_thread_;
    std::vector<std::shared_ptr<Conn>> conns_;
    std::vector<TsConnection> records_;
    TsCipher cipher_;
    std::string key_text_;
    TsAuthMode auth_mode_ = TsAuthMode::kNone;
    std::map<std::string, TsAuthMode> peer_auth_modes_;
    std::set<std::string> refused_peers_;
    size_t refused_count_ = 0;
    bool echo_heartbeats_ = true;
    bool record_packets_ = true;
    uint32_t next_magic_ = 0x5A000001u;
    std::function<void(const TsPacket&)> packet_callback_;
    std::function<void(size_t)> connect_callback_;
};

}  // namespace ts
