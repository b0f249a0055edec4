// The platform-independent half of bl::BlNetwork: status, ACK wait counter, rate limits, dispatch of the
// set-up by address family.
#include "basic/bl_network.h"

#include <atomic>
#include <string>

#include "basic/bl_clock.h"
#include "basic/bl_console.h"

namespace bl {

// Shared by every object in the process; NetInitV6 reads it before creating a socket.
std::atomic<bool> BlNetwork::ipv6_support_{true};

BlNetwork::BlNetwork() {
    // Both rate windows open at construction, so Throttle's first second counts from here.
    send_limit_.window_start = BlTime::Now(false);
    recv_limit_.window_start = BlTime::Now(false);
}

BlNetwork::BlNetwork(int socket_handle) : BlNetwork() {
    socket_.store(socket_handle);
}

int BlNetwork::GetStatus() {
    BlAutoLock guard(&status_lock_);
    return status_;
}

void BlNetwork::SetStatus(int code) {
    if (code < BL_NET_OK || code > BL_NET_STATUS_4) return;
    BlAutoLock guard(&status_lock_);
    if (code == BL_NET_OK || status_ == BL_NET_OK) status_ = code;
}

int BlNetwork::SetNetType(int type) {
    // Only the low byte is checked, so 257 is taken as 1, a stream socket.
    uint8_t value = static_cast<uint8_t>(type);
    if (value != 1 && value != 2) return -1;
    type_ = value;
    return 0;
}

void BlNetwork::SetSendLimit(int64_t bytes_per_second) {
    send_limit_.limit.store(bytes_per_second);
}

void BlNetwork::SetRecvLimit(int64_t bytes_per_second) {
    recv_limit_.limit.store(bytes_per_second);
}

int BlNetwork::NetInit(const std::string& address, int port) {
    // An object never given a type becomes a stream socket; type 2 is kept.
    if (type_ != 2) type_ = 1;
    // Port -1 selects a local socket, whose set-up does nothing and succeeds.
    if (port == -1) return NetInitLocal(address);
    // Any colon in the text picks the IPv6 path.
    if (IsIPv6(address)) return NetInitV6(address, port);
    return NetInitV4(address, port);
}

int BlNetwork::NetInitLocal(const std::string&) {
    return 0;
}
int BlNetwork::NetConnectLocal(const std::string&) {
    return 0;
}
int BlNetwork::NetAcceptLocal() {
    return 0;
}

bool BlNetwork::IsIPv6(const std::string& address) {
    return address.find(':') != std::string::npos;
}

void BlNetwork::SetIPv6Support(bool enabled) {
    ipv6_support_.store(enabled);
}

void BlNetwork::ResetAckWait() {
    BlAutoLock guard(&ack_lock_);
    ack_wait_ = 0;
}

void BlNetwork::_ThrottleSend(int64_t length) {
    Throttle(&send_limit_, length);
}

void BlNetwork::_ThrottleRecv(int64_t length) {
    // True means the receive window was full and this call slept before opening a new window.
    if (Throttle(&recv_limit_, length)) {
        uint64_t count;
        {
            BlAutoLock guard(&recv_limit_.lock);
            // Read under the window's lock, because Throttle writes count under it.
            count = recv_limit_.count;
        }
        BlConsole::Out("sleep and reset:" + std::to_string(count) + "\n");
    }
}

// One-second windows: once a window has carried the limit, the next call sleeps until the window is over
// and opens a new one. The sleep is at most one second, also when the wall clock was set back.
bool BlNetwork::Throttle(RateLimit* rate, int64_t length) {
    int64_t limit = rate->limit.load();
    // Checked before locking, so an unlimited direction takes no lock.
    if (limit == 0) return false;
    BlAutoLock guard(&rate->lock);
    int64_t elapsed = BlTime::Now(false).ToMilliseconds() - rate->window_start.ToMilliseconds();
    // A second or more since the window opened: this length starts a new window with no sleep.
    if (elapsed >= 1000) {
        rate->window_start = BlTime::Now(false);
        rate->count = static_cast<uint64_t>(length);
        return false;
    }
    // With a limit of 1000, a count of 900 still lets a 200-byte call through, raising it to 1100;
    // the next call at 500 ms then sleeps 500 ms.
    if (rate->count >= static_cast<uint64_t>(limit)) {
        int64_t wait = 1000 - elapsed;
        if (wait > 1000) wait = 1000;
        BlClock::Sleep(wait);
        rate->count = static_cast<uint64_t>(length);
        rate->window_start = BlTime::Now(false);
        return true;
    }
    rate->count += static_cast<uint64_t>(length);
    return false;
}

}  // namespace bl
