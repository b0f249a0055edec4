// The socket-layer half of bl::BlNetwork, on the POSIX socket calls. Error numbers are translated to the
// Windows socket numbering (see bl_network.h), sends never raise SIGPIPE, and an interrupted send or
// receive is simply repeated.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>

#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "basic/bl_network.h"
#include "basic/bl_process.h"

namespace bl {
namespace {

constexpr int kListenBacklog = 20;
constexpr unsigned kRecvPollMs = 100;
// Above this many unanswered header-only packets every send is refused.
constexpr int kMaxAckWait = 10;

int MapErrno(int error) {
    switch (error) {
        case 0:
            return 0;
        case EINTR:
            return BL_WSAEINTR;
        case EBADF:
            return BL_WSAENOTSOCK;  // a closed or foreign handle, as the socket layer sees it
        case EACCES:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EMFILE:
        case ENFILE:
            return 10024;
        case EINPROGRESS:
            return 10036;
        case EALREADY:
            return 10037;
        case ENOTSOCK:
            return BL_WSAENOTSOCK;
        case EDESTADDRREQ:
            return 10039;
        case EMSGSIZE:
            return 10040;
        case EPROTOTYPE:
            return 10041;
        case ENOPROTOOPT:
            return 10042;
        case EPROTONOSUPPORT:
            return 10043;
        case ESOCKTNOSUPPORT:
            return 10044;
        case EOPNOTSUPP:
            return BL_WSAEOPNOTSUPP;
        case EPFNOSUPPORT:
            return 10046;
        case EAFNOSUPPORT:
            return 10047;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case ENETDOWN:
            return 10050;
        case ENETUNREACH:
            return 10051;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;
        case ECONNRESET:
        case EPIPE:
            return BL_WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return 10055;
        case EISCONN:
            return 10056;
        case ENOTCONN:
            return 10057;
        case ESHUTDOWN:
            return 10058;
        case ETIMEDOUT:
            return BL_WSAETIMEDOUT;
        case ECONNREFUSED:
            return BL_WSAECONNREFUSED;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        default:
            return error;
    }
}

bool SetTimeoutOption(int handle, int option, int64_t milliseconds) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(milliseconds / 1000);
    tv.tv_usec = static_cast<suseconds_t>((milliseconds % 1000) * 1000);
    return setsockopt(handle, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

int64_t MonotonicMs() {
    return BlClock::MonotonicNow() / 10000;
}

// Waits until the socket can take more bytes (or has failed, which the next send reports); false once
// stall_ms of the library clock have passed since last_progress_ms.
bool WaitWritable(int handle, int64_t last_progress_ms, int64_t stall_ms) {
    constexpr int64_t kMaxPollMs = 100;  // real ms per poll, so a change of the time scale is followed
    for (;;) {
        const int64_t left = last_progress_ms + stall_ms - MonotonicMs();
        if (left <= 0) return false;
        const int64_t real_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(BlClock::RealDuration(left)).count() + 1;
        pollfd entry{handle, POLLOUT, 0};
        const int ready = poll(&entry, 1, static_cast<int>(std::min(real_ms, kMaxPollMs)));
        if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    }
}

// Calls send until every byte is gone, at least once (so a length of 0 still reaches the socket), without
// ever raising SIGPIPE; an interrupted call is repeated. With a time-out above 0 it is applied as the send
// time-out before every call. With a stall limit above 0 (library-clock ms) the calls do not block: the
// send fails with ETIMEDOUT once no byte has moved for that long. -1 when a call fails, with errno as that
// call left it.
int SendAll(int handle, const char* data, int length, int timeout_ms, int64_t stall_ms) {
    const int flags = MSG_NOSIGNAL | (stall_ms > 0 ? MSG_DONTWAIT : 0);
    int64_t last_progress_ms = stall_ms > 0 ? MonotonicMs() : 0;
    int remaining = length;
    for (;;) {
        if (timeout_ms > 0) SetTimeoutOption(handle, SO_SNDTIMEO, timeout_ms);
        ssize_t sent = send(handle, data, static_cast<size_t>(remaining), flags);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (stall_ms > 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (WaitWritable(handle, last_progress_ms, stall_ms)) continue;
                errno = ETIMEDOUT;
            }
            return -1;
        }
        data += sent;
        remaining -= static_cast<int>(sent);
        if (remaining <= 0) return 0;
        if (stall_ms > 0 && sent > 0) last_progress_ms = MonotonicMs();
    }
}

int CreateSocket(int family) {
    BlProcess::ReserveStdDescriptors();
    return socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

}  // namespace

int BlNetwork::GetLastError(int socket_handle) {
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        int flags = fcntl(socket_handle, F_GETFL);
        errno = error;
        // Only a non-blocking socket "would block"; on a blocking one the receive or send time-out expired.
        return flags != -1 && (flags & O_NONBLOCK) ? BL_WSAEWOULDBLOCK : BL_WSAETIMEDOUT;
    }
    return MapErrno(error);
}

BlNetwork::~BlNetwork() {
    int handle = socket_.load();
    if (handle > 0) close(handle);
    std::lock_guard<std::mutex> guard(use_lock_);
    for (int pending : closing_) {
        if (pending != handle) close(pending);
    }
}

bool BlNetwork::SetRecvTimeout(int seconds) {
    if (seconds < 0) return false;
    recv_timeout_ms_ = seconds > INT32_MAX / 1000 ? INT32_MAX : seconds * 1000;
    if (recv_timeout_ms_ < 1) return false;
    return SetTimeoutOption(socket_.load(), SO_RCVTIMEO, recv_timeout_ms_);
}

bool BlNetwork::SetSendTimeout(int seconds) {
    if (seconds < 0) return false;
    send_timeout_ms_ = seconds > INT32_MAX / 1000 ? INT32_MAX : seconds * 1000;
    if (send_timeout_ms_ < 1) return false;
    return SetTimeoutOption(socket_.load(), SO_SNDTIMEO, send_timeout_ms_);
}

int BlNetwork::SetNonBlock() {
    return SetNonBlock(socket_.load());
}

int BlNetwork::SetNonBlock(int socket_handle) {
    int on = 1;
    return ioctl(socket_handle, FIONBIO, &on) == 0 ? 0 : -1;
}

int BlNetwork::StartWinsock() {
    // The socket layer needs no start-up here; the flag only records that this object did its part.
    if ((type_ == 1 || type_ == 2) && !winsock_started_) winsock_started_ = true;
    return 0;
}

// The common end of a successful set-up: the family chosen, connected set, ACK wait counter reset.
int BlNetwork::FinishInit(bool ipv6) {
    ipv6_ = ipv6;
    connected_.store(true);
    ResetAckWait();
    return 0;
}

int BlNetwork::NetInitV4(const std::string& address, int port) {
    if (StartWinsock() != 0) return -1;
    if (type_ == 1) {
        int handle = CreateSocket(AF_INET);
        if (handle < 0) return -1;
        socket_.store(handle);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(address.c_str());
        local.sin_port = htons(static_cast<uint16_t>(port));
        int on = 1;
        if (setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return -1;
        if (bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return -1;
    } else if (type_ != 2) {
        return -1;
    }
    return FinishInit(false);
}

int BlNetwork::NetInitV6(const std::string& address, int port) {
    if (!ipv6_support_.load()) return -1;
    if (StartWinsock() != 0) return -1;
    if (type_ == 1) {
        int handle = CreateSocket(AF_INET6);
        if (handle < 0) {
            BL_SYS_LOG("[NetInitV6] socket failed, err:%d", GetLastError(handle));
            return -1;
        }
        socket_.store(handle);
        if (port > 0) {
            sockaddr_in6 local{};
            local.sin6_family = AF_INET6;
            local.sin6_port = htons(static_cast<uint16_t>(port));
            inet_pton(AF_INET6, address.c_str(), &local.sin6_addr);
            int on = 1;
            if (setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                setsockopt(handle, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
                BL_SYS_LOG("[NetInitV6] setsockopt failed, err:%d", GetLastError(handle));
                return -1;
            }
            if (bind(handle, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
                BL_SYS_LOG("[NetInitV6] bind failed, err:%d", GetLastError(handle));
                return -1;
            }
        }
    } else if (type_ != 2) {
        return -1;
    }
    return FinishInit(true);
}

int BlNetwork::NetConnect(const std::string& address, int port) {
    if (socket_.load() < 0) {
        int result = IsIPv6(address) ? NetInitV6("::", 0) : NetInitV4("0.0.0.0", 0);
        if (result < 0) return result;
    }
    if (type_ == 1) {
        int handle = socket_.load();
        int result;
        // A server text that does not parse in the socket's family must not connect at all: left as the
        // zero address it would reach whatever listens on that port of this host.
        if (ipv6_) {
            sockaddr_in6 server{};
            server.sin6_family = AF_INET6;
            server.sin6_port = htons(static_cast<uint16_t>(port));
            if (inet_pton(AF_INET6, address.c_str(), &server.sin6_addr) == 1) {
                result = connect(handle, reinterpret_cast<sockaddr*>(&server), sizeof server);
            } else {
                errno = EADDRNOTAVAIL;
                result = -1;
            }
        } else {
            sockaddr_in server{};
            server.sin_family = AF_INET;
            server.sin_port = htons(static_cast<uint16_t>(port));
            if (inet_aton(address.c_str(), &server.sin_addr) != 0) {
                result = connect(handle, reinterpret_cast<sockaddr*>(&server), sizeof server);
            } else {
                errno = EADDRNOTAVAIL;
                result = -1;
            }
        }
        if (result != 0) {
            BL_SYS_LOG("Connect {%s:%d} failed, err:%d", address.c_str(), port, GetLastError(handle));
            return -1;
        }
    } else if (type_ != 2) {
        return -1;
    }
    ResetAckWait();
    SetStatus(BL_NET_OK);
    connected_.store(true);
    return 0;
}

int BlNetwork::NetAttach(int socket_handle) {
    if (socket_handle <= 0) return -1;
    socket_.store(socket_handle);
    ResetAckWait();
    connected_.store(true);
    return 0;
}

int BlNetwork::NetListen() {
    if ((type_ == 1 || type_ == 2) && listen(socket_.load(), kListenBacklog) == 0) {
        SetStatus(BL_NET_OK);
        return 0;
    }
    connected_.store(false);
    return -1;
}

int BlNetwork::NetAccept(std::string* peer_address) {
    int listener = socket_.load();
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int handle = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
    if (handle > 0) {
        if (peer_address != nullptr) {
            char text[INET6_ADDRSTRLEN] = {0};
            if (peer.ss_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
            } else if (peer.ss_family == AF_INET6) {
                inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text, sizeof text);
            }
            *peer_address = text;
        }
        ResetAckWait();
        connected_.store(true);
        return handle;
    }
    int error = GetLastError(listener);
    // The listening handle itself is unusable: the object is no longer connected.
    bool unusable = error == BL_WSAEBADF || error == BL_WSAENOTSOCK || error == BL_WSAEOPNOTSUPP;
    connected_.store(!unusable);
    return -1;
}

int BlNetwork::NetShutdown() {
    connected_.store(false);
    int handle;
    {
        std::lock_guard<std::mutex> guard(use_lock_);
        handle = socket_.load();
        if (handle <= 0) return -1;
        socket_.store(-1);
        // Wakes any send or receive blocked on the socket; the number itself stays reserved until its last
        // user has left, so no new socket can get it under a late call.
        shutdown(handle, SHUT_RDWR);
        if (users_.count(handle) == 0) {
            close(handle);
        } else {
            closing_.insert(handle);
        }
    }
    last_socket_.store(handle);
    BlConsole::Err("shutdown fd:" + std::to_string(handle) + "\n");
    return 0;
}

int BlNetwork::NetInterrupt() {
    std::lock_guard<std::mutex> guard(use_lock_);
    // Under the lock that NetShutdown closes the number with, so a number already given back is never hit.
    const int handle = socket_.load();
    if (handle < 0) return -1;
    shutdown(handle, SHUT_RDWR);
    return 0;
}

int BlNetwork::NetShutdown(int socket_handle) {
    if (socket_handle <= 0) return -1;
    shutdown(socket_handle, SHUT_RDWR);
    close(socket_handle);
    BlConsole::Err("shutdown fd:-1\n");
    return 0;
}

int BlNetwork::AcquireSocket() {
    std::lock_guard<std::mutex> guard(use_lock_);
    int handle = socket_.load();
    if (handle >= 0) ++users_[handle];
    return handle;
}

void BlNetwork::ReleaseSocket(int handle) {
    if (handle < 0) return;
    std::lock_guard<std::mutex> guard(use_lock_);
    auto user = users_.find(handle);
    if (user == users_.end() || --user->second > 0) return;
    users_.erase(user);
    if (closing_.erase(handle) > 0) close(handle);
}

int BlNetwork::NetSend(int length, const void* data, bool header_only) {
    if (length < 0 || (data == nullptr && length > 0)) return -1;
    {
        BlAutoLock guard(&ack_lock_);
        if (ack_wait_ > kMaxAckWait) {
            BlConsole::Err("Check ACK wait counter failed.\n");
            return -1;
        }
        if (header_only) ++ack_wait_;
    }
    _ThrottleSend(length);

    int handle = AcquireSocket();
    int result =
        SendAll(handle, static_cast<const char*>(data), length, send_timeout_ms_, send_stall_ms_.load());
    if (result != 0) {
        BlConsole::Err("send error:" + std::to_string(GetLastError(handle)) + "\n");
        SetStatus(BL_NET_ERROR);
    }
    ReleaseSocket(handle);
    return result;
}

int BlNetwork::NetRecv(int length, void* buffer, unsigned timeout_seconds) {
    if (length < 0 || (buffer == nullptr && length > 0)) return -1;
    if (length == 0) return 0;  // nothing to wait for (a receive of 0 bytes would read as the peer's close)
    const uint64_t timeout_ms = static_cast<uint64_t>(timeout_seconds) * 1000;
    uint64_t waited_ms = 0;
    int handle = AcquireSocket();
    char* next = static_cast<char*>(buffer);
    int remaining = length;
    int result = 0;
    while (remaining > 0) {
        ssize_t received = recv(handle, next, static_cast<size_t>(remaining), 0);
        int error = received < 0 ? GetLastError(handle) : 0;
        if (received == 0) {
            SetStatus(BL_NET_PEER_CLOSED);
            result = -2;
            break;
        }
        if (received > 0) {
            next += received;
            remaining -= static_cast<int>(received);
            continue;
        }
        if (error == BL_WSAEINTR) continue;
        if (error == BL_WSAEWOULDBLOCK) {
            if (waited_ms >= timeout_ms) {
                SetStatus(BL_NET_RECV_TIMEOUT);
                result = -1;
                break;
            }
            BlFunction::BlSleep(kRecvPollMs);
            waited_ms += kRecvPollMs;
            continue;
        }
        BL_SYS_LOG("[BlNetwork::NetRecv] recv len:%d, error:%d", static_cast<int>(received), error);
        SetStatus(BL_NET_ERROR);
        result = -1;
        break;
    }
    ReleaseSocket(handle);
    if (result == 0) ResetAckWait();
    return result;
}

int BlNetwork::NetRecv(int socket_handle, int length, void* buffer, unsigned timeout_seconds) {
    if (length < 0 || (buffer == nullptr && length > 0)) return -1;
    timeval old_timeout{};
    if (timeout_seconds > 0) {
        socklen_t size = sizeof old_timeout;
        if (getsockopt(socket_handle, SOL_SOCKET, SO_RCVTIMEO, &old_timeout, &size) != 0) return -1;
        if (!SetTimeoutOption(socket_handle, SO_RCVTIMEO, static_cast<int64_t>(timeout_seconds) * 1000))
            return -1;
    }
    char* next = static_cast<char*>(buffer);
    int remaining = length;
    int result = 0;
    while (remaining > 0) {
        ssize_t received = recv(socket_handle, next, static_cast<size_t>(remaining), 0);
        if (received == 0) {
            result = -2;
            break;
        }
        if (received > 0) {
            next += received;
            remaining -= static_cast<int>(received);
            continue;
        }
        int error = GetLastError(socket_handle);
        if (error == BL_WSAEINTR) continue;
        if (error == BL_WSAEWOULDBLOCK) {
            BL_SYS_LOG("[BlNetwork::NetRecv] recv failed, err:timeout");
        } else {
            BL_SYS_LOG("[BlNetwork::NetRecv] recv len:%d, error:%d", static_cast<int>(received), error);
        }
        result = -1;
        break;
    }
    if (timeout_seconds > 0)
        setsockopt(socket_handle, SOL_SOCKET, SO_RCVTIMEO, &old_timeout, sizeof old_timeout);
    return result;
}

int BlNetwork::NetSend(int socket_handle, int length, const void* data) {
    if (length < 0 || (data == nullptr && length > 0)) return -1;
    return SendAll(socket_handle, static_cast<const char*>(data), length, 0, 0);
}

}  // namespace bl
