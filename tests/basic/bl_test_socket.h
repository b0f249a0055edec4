#pragma once
// Loopback helpers for the socket and handshake tests: a listener on 127.0.0.1 with an ephemeral port,
// and raw reads and writes on the peer's side (independent of the library's own socket code).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <string>

namespace bltest {

class LoopbackListener {
  public:
    LoopbackListener() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0) {
            close(fd_);
            fd_ = -1;
            return;
        }
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() {
        if (fd_ >= 0) close(fd_);
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    // The listening socket: options set on it (buffer sizes) pass to the sockets it accepts.
    int fd() const { return fd_; }

    // The next connection, or -1 when none came within the bound.
    int Accept(int timeout_ms = 10000) {
        pollfd entry{fd_, POLLIN, 0};
        if (poll(&entry, 1, timeout_ms) != 1) return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A loopback port on which nothing listens (bound for a moment, then released).
inline int ClosedPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

inline bool WriteAll(int fd, const void* data, size_t length) {
    const char* next = static_cast<const char*>(data);
    while (length > 0) {
        ssize_t n = send(fd, next, length, MSG_NOSIGNAL);
        if (n <= 0) return false;
        next += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly length bytes, waiting at most timeout_ms for each piece.
inline bool ReadAll(int fd, void* buffer, size_t length, int timeout_ms = 10000) {
    char* next = static_cast<char*>(buffer);
    while (length > 0) {
        pollfd entry{fd, POLLIN, 0};
        if (poll(&entry, 1, timeout_ms) != 1) return false;
        ssize_t n = recv(fd, next, length, 0);
        if (n <= 0) return false;
        next += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Closes with a reset instead of an orderly close.
inline void CloseWithReset(int fd) {
    linger option{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof option);
    close(fd);
}

}  // namespace bltest
