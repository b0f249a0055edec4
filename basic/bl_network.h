#pragma once
// bl::BlNetwork: the TCP socket object of every link. Beside the socket it keeps the status of the last
// failure, an ACK wait counter that refuses sends after too many unanswered header-only packets, and two
// optional rate limits (bytes per one-second window). The static operations work on a bare handle; the
// link handshake uses them on the handle of a freshly connected object.
//
// Error numbers in messages are the socket layer's, in the Windows socket numbering that the link's
// messages have always used (10054 connection reset, 10060 timed out, 10061 refused, ...).
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "basic/bl_thread.h"
#include "basic/bl_time.h"

// Status of the last failure of a bl::BlNetwork.
enum BlNetStatus {
    BL_NET_OK = 0,            // no error (after a successful connect or listen)
    BL_NET_ERROR = 1,         // error; also the state after construction
    BL_NET_PEER_CLOSED = 2,   // connection closed by the peer
    BL_NET_RECV_TIMEOUT = 3,  // receive time-out on a non-blocking socket
    BL_NET_STATUS_4 = 4,      // accepted by SetStatus, set by no operation
};

namespace bl {

// Windows socket error numbers the library reports and branches on.
enum BlSocketError {
    BL_WSAEINTR = 10004,
    BL_WSAEBADF = 10009,
    BL_WSAEWOULDBLOCK = 10035,
    BL_WSAENOTSOCK = 10038,
    BL_WSAEOPNOTSUPP = 10045,
    BL_WSAECONNRESET = 10054,
    BL_WSAETIMEDOUT = 10060,
    BL_WSAECONNREFUSED = 10061,
};

class BlNetwork {
  public:
    BlNetwork();
    explicit BlNetwork(int socket_handle);
    ~BlNetwork();
    BlNetwork(const BlNetwork&) = delete;
    BlNetwork& operator=(const BlNetwork&) = delete;

    bool IsConnected() const { return connected_.load(); }
    int GetSocket() const { return socket_.load(); }
    int GetLastSocket() const { return last_socket_.load(); }
    int GetStatus();
    // Codes outside 0..4 are ignored; 0 is always stored, any other code only while the status is 0,
    // so the first failure after a success sticks until the next success.
    void SetStatus(int code);
    // 1 stream socket, 2 no socket (set-up and connect succeed without one); anything else: -1.
    int SetNetType(int type);
    void SetSendLimit(int64_t bytes_per_second);
    void SetRecvLimit(int64_t bytes_per_second);
    bool SetRecvTimeout(int seconds);
    bool SetSendTimeout(int seconds);
    // A member send that moves no byte for ms milliseconds of the library clock fails (10060), so that a
    // peer that stops reading cannot hold the sender for ever; 0 (the default): no limit.
    void SetSendStallLimit(int64_t ms) { send_stall_ms_.store(ms > 0 ? ms : 0); }
    int64_t GetSendStallLimit() const { return send_stall_ms_.load(); }
    int SetNonBlock();

    // Set-up and connection; 0 success, -1 failure.
    int NetInit(const std::string& address, int port);
    int NetInitV4(const std::string& address, int port);
    int NetInitV6(const std::string& address, int port);
    int NetConnect(const std::string& address, int port);
    int NetAttach(int socket_handle);
    int NetListen();
    // The accepted handle, or -1; the peer's numeric address goes to *peer_address when given.
    int NetAccept(std::string* peer_address);
    // Local (named) sockets are not used by this system: these do nothing and give 0.
    int NetInitLocal(const std::string& path);
    int NetConnectLocal(const std::string& path);
    int NetAcceptLocal();
    // Clears connected; shuts the socket down at once, which wakes a send or receive blocked on it on
    // another thread. The number is closed as soon as no call of this object still uses it, so a new
    // socket of this object never gets the old number under a late send or receive.
    int NetShutdown();
    // Shuts the current socket down in both directions without closing it or changing the object's state:
    // a connect, send or receive blocked on it on another thread ends with a failure, and the thread that
    // owns the connection then ends it with NetShutdown. 0, or -1 without a socket.
    int NetInterrupt();

    // Sends every byte; 0 or -1. A negative length is refused (-1).
    int NetSend(int length, const void* data, bool header_only);
    // Receives exactly length bytes; 0, -2 (closed by the peer) or -1. A negative length is refused (-1); a
    // length of 0 gives 0 at once, touching neither the socket nor the status.
    int NetRecv(int length, void* buffer, unsigned timeout_seconds);

    // Static operations on a bare handle.
    static int NetRecv(int socket_handle, int length, void* buffer, unsigned timeout_seconds);
    static int NetSend(int socket_handle, int length, const void* data);
    static int NetShutdown(int socket_handle);
    static int SetNonBlock(int socket_handle);
    static bool IsIPv6(const std::string& address);

    // The platform client's build has no IPv6: with false, NetInitV6 gives -1 at once. Process-wide;
    // true unless a program switches it off at start-up.
    static void SetIPv6Support(bool enabled);

    // The socket layer's last error in the Windows numbering; handle is the socket concerned (a receive
    // time-out on a blocking socket is reported as 10060, on a non-blocking one as 10035).
    static int GetLastError(int socket_handle);

  private:
    struct RateLimit {
        std::atomic<int64_t> limit{0};  // read without the lock: 0 means no limit
        uint64_t count = 0;
        BlTime window_start;
        BlMutex lock;
    };

    int StartWinsock();
    int FinishInit(bool ipv6);
    void ResetAckWait();
    void _ThrottleSend(int64_t length);
    void _ThrottleRecv(int64_t length);
    static bool Throttle(RateLimit* rate, int64_t length);

    // A member send or receive holds the handle for the duration of its call.
    int AcquireSocket();
    void ReleaseSocket(int handle);
    void CloseWhenUnused(int handle);

    static std::atomic<bool> ipv6_support_;

    std::atomic<int> socket_{-1};
    std::atomic<int> last_socket_{-1};
    uint8_t type_ = 0;
    bool ipv6_ = false;
    int recv_timeout_ms_ = 0;
    int send_timeout_ms_ = 0;
    std::atomic<int64_t> send_stall_ms_{0};
    int status_ = BL_NET_ERROR;
    BlMutex status_lock_;
    int ack_wait_ = 0;
    BlMutex ack_lock_;
    RateLimit send_limit_;
    RateLimit recv_limit_;
    bool winsock_started_ = false;
    std::atomic<bool> connected_{false};

    std::mutex use_lock_;
    std::map<int, int> users_;  // handle -> member calls using it
    std::set<int> closing_;     // handles shut down, closed when their last user leaves
};

}  // namespace bl
