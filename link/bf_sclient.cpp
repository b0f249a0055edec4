/*
 * Sends one request packet over its own network or local-socket connection and, when asked, reads
 * one reply, all on the calling thread. SendData drives the sequence: _InitNetwork connects once
 * and keeps connected_ set, and optional authentication replaces packet_magic_. The packet is then
 * built and its body prefix encrypted, and _RecvAck reads the reply through _RecvExact under one
 * deadline. Each failure after connecting goes through _Drop, so the next call connects again.
 */
#include "link/bf_sclient.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "basic/bl_aes.h"
#include "basic/bl_auth.h"
#include "basic/bl_clock.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "basic/bl_thread.h"
#include "link/bf_packet.h"

namespace fw {
namespace {

constexpr int kAuthModeEncrypted = 4;
// BlClock units per millisecond. They turn the time-out in seconds into a deadline, and a
// remaining time back into milliseconds.
constexpr int64_t kUnitsPerMs = 10000;

}  // namespace

BfSClient::BfSClient(const char* server_address, int port, int timeout_seconds, int encryption)
    : server_address_(server_address ? server_address : ""),
      server_port_(port),
      timeout_(timeout_seconds),
      encryption_(encryption) {}

BfSClient::BfSClient(const char* local_socket_path, int timeout_seconds)
    : local_socket_path_(local_socket_path ? local_socket_path : ""), timeout_(timeout_seconds) {}

BfSClient::BfSClient() = default;

BfSClient::~BfSClient() {
    // Local sockets create no file on this platform, so there is no own socket file to remove; a file
    // at that path belongs to someone else.
    socket_.NetShutdown();
    connected_ = false;
}

void BfSClient::_Drop() {
    socket_.NetShutdown();
    connected_ = false;
}

int BfSClient::SendData(const void* data, int length, void** reply, int* reply_length) {
    // The length must fit the 28-bit length field as a positive number, the same bound
    // BfPacketAlloc enforces. An empty body is refused.
    if (data == nullptr || length <= 0 || length >= kBfLengthFieldLimit) return kBfSBadParam;
    int result = _InitNetwork();
    if (result != 0) {
        BL_SYS_LOG("Init network connection failed, err:%d", result);
        return result;
    }
    // With encryption on, authentication runs on every call, even over a connection kept from an
    // earlier call. The magic it returns is stamped into this packet and later ones.
    if (encryption_ != 0) {
        unsigned magic = packet_magic_;
        if (!bl::BlAuth::RequestAuth(socket_.GetSocket(), magic, kAuthModeEncrypted)) {
            BL_SYS_LOG("Authenticate failed");
            _Drop();
            return kBfSRecvFailed;
        }
        packet_magic_ = magic;
        BL_SYS_LOG("Auth ok, magic[%u]", magic);
    }
    void* packet = BfPacketAlloc("", 0, length);
    if (packet == nullptr) {
        BL_SYS_LOG("Allocate memory failed");
        return kBfSNoMemory;
    }
    // Replaces the default magic from BfPacketAlloc with packet_magic_, which still holds the
    // default unless authentication changed it.
    BfPacketSetMagic(packet, packet_magic_);
    std::memcpy(BfPacketBody(packet), data, static_cast<size_t>(length));
    // A body shorter than the encrypted prefix goes plain and unflagged, as the link client sends it.
    if (encryption_ != 0 && length >= kBfEncryptedPrefix) {
        unsigned char block[kBfEncryptedPrefix];
        if (bl::BlAesEncrypt(BfPacketBody(packet), kBfEncryptedPrefix, block) != kBfEncryptedPrefix) {
            BfPacketFree(packet);
            BL_SYS_LOG("Send data failed, err:%d", 0);
            return kBfSSendFailed;
        }
        std::memcpy(BfPacketBody(packet), block, sizeof block);
        BfPacketAddFlags(packet, kBfFlagEncrypted);
    }
    // The block is the wire image, so the whole packet goes out in one send. It is freed before
    // the result is checked because it is not needed either way.
    result = socket_.NetSend(BfPacketWireSize(packet), packet, false);
    BfPacketFree(packet);
    if (result != 0) {
        BL_SYS_LOG("Send data failed, err:%d", result);
        _Drop();
        return kBfSSendFailed;
    }
    if (reply == nullptr || reply_length == nullptr) return kBfSOk;
    result = _RecvAck(reply, reply_length);
    if (result != 0) {
        BL_SYS_LOG("Recv ack failed, err:%d", result);
        _Drop();
        return result;
    }
    return kBfSOk;
}

int BfSClient::_InitNetwork() {
    if (connected_) return 0;
    // connected_ short-circuits everything, so address or port changes take effect only after a
    // failure has dropped the connection.
    if (server_address_.empty() && local_socket_path_.empty()) return kBfSNoAddress;
    // A port above 65535 is refused like a negative one: the socket layer would cut it to 16 bits.
    if ((server_port_ < 0 || server_port_ > 65535) && local_socket_path_.empty()) return kBfSBadPort;
    socket_.NetShutdown();
    if (socket_.SetNetType(1) != 0) return kBfSNoConnection;
    int result;
    // A server address takes precedence over a local socket path when both are set. The socket is
    // initialised on the wildcard address of the server's family with port 0 before connecting.
    if (!server_address_.empty()) {
        result = bl::BlNetwork::IsIPv6(server_address_) ? socket_.NetInitV6("::", 0)
                                                        : socket_.NetInitV4("0.0.0.0", 0);
    } else {
        own_socket_path_ = "/var/tmp/" + std::to_string(bl::BlThread::GetCurrentThreadId()) + ".sock";
        result = socket_.NetInitLocal(own_socket_path_);
    }
    if (result != 0) {
        socket_.NetShutdown();
        BL_SYS_LOG("NetInit failed");
        return kBfSNoConnection;
    }
    result = !server_address_.empty() ? socket_.NetConnect(server_address_, server_port_)
                                      : socket_.NetConnectLocal(local_socket_path_);
    if (result != 0) {
        // errno is saved before NetShutdown can overwrite it.
        const int error = errno;
        socket_.NetShutdown();
        BL_SYS_LOG("NetConnect{%s:%d} failed, err:%d", server_address_.c_str(), server_port_, error);
        return kBfSNoConnection;
    }
    bl::BlFunction::BlSleep(2000);
    connected_ = true;
    return 0;
}

int BfSClient::_RecvExact(void* buffer, int length, int64_t deadline_units) {
    const int fd = socket_.GetSocket();
    if (fd < 0) return kBfSRecvFailed;
    char* at = static_cast<char*>(buffer);
    int remaining = length;
    while (remaining > 0) {
        // Wait in short real slices so that the library clock (and its scale) decides the time-out.
        int slice_ms = 50;
        // A deadline of 0 means no limit: the loop keeps polling in 50 ms slices until data or an
        // error arrives.
        if (deadline_units > 0) {
            const int64_t left_units = deadline_units - bl::BlClock::MonotonicNow();
            if (left_units <= 0) return kBfSTimeout;
            // Example: 123456 units left give 12 ms plus 1, converted by the library clock to a
            // real duration and clamped to 1-50 ms. The added 1 keeps a remaining fraction of a
            // millisecond from becoming a 0 ms slice.
            const auto real = bl::BlClock::RealDuration(left_units / kUnitsPerMs + 1);
            const auto real_ms = std::chrono::duration_cast<std::chrono::milliseconds>(real).count();
            slice_ms = static_cast<int>(std::max<int64_t>(1, std::min<int64_t>(real_ms, 50)));
        }
        pollfd item{fd, POLLIN, 0};
        const int ready = ::poll(&item, 1, slice_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return kBfSRecvFailed;
        }
        if (ready == 0) continue;
        // MSG_DONTWAIT keeps the blocking socket from stalling if readiness reported by poll
        // yields no data. That case lands in the EAGAIN branch and polls again.
        const ssize_t got = ::recv(fd, at, static_cast<size_t>(remaining), MSG_DONTWAIT);
        if (got == 0) return kBfSRecvFailed;  // closed by the peer
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return kBfSRecvFailed;
        }
        at += got;
        remaining -= static_cast<int>(got);
    }
    return 0;
}

int BfSClient::_RecvAck(void** reply, int* reply_length) {
    if (reply == nullptr || reply_length == nullptr) return kBfSBadParam;
    *reply_length = 0;
    // The socket stays blocking for the handshake and for sends; the reply wait polls it instead, so
    // that a silent server gives the time-out rather than a hang.
    const int64_t deadline =
        timeout_ > 0 ? bl::BlClock::MonotonicNow() + static_cast<int64_t>(timeout_) * 1000 * kUnitsPerMs : 0;
    // Example: a time-out of 5 seconds gives 5 * 1000 * 10000 = 50000000 units. The header and the
    // body share this one deadline, so it bounds the whole reply.
    unsigned char head[kBfHeaderSize];
    int result = _RecvExact(head, kBfHeaderSize, deadline);
    if (result != 0) return result;
    const BfPacketHeader header = BfPacketHeader::Decode(head);
    const int length = header.GetLength();
    // The length is sign-extended as in BfRecvPacket. A negative length, or one above 16 MiB,
    // fails before any allocation.
    if (length < 0 || length > kBfMaxBodyLength) {
        BL_SYS_LOG("_RecvAck: bad reply length:%d", length);
        return kBfSRecvFailed;
    }
    // An empty reply succeeds with a null body and the length left at 0.
    if (length == 0) {
        *reply = nullptr;
        return 0;
    }
    unsigned char* body = static_cast<unsigned char*>(std::calloc(1, static_cast<size_t>(length)));
    if (body == nullptr) return kBfSNoMemory;
    result = _RecvExact(body, length, deadline);
    if (result != 0) {
        std::free(body);
        return result;
    }
    // Only a flagged reply is decrypted, and only when this client uses encryption. A flagged body
    // under 48 bytes fails like a failed decryption.
    if (encryption_ != 0 && (header.GetFlags() & kBfFlagEncrypted) != 0) {
        unsigned char plain[kBfEncryptedPrefix];
        if (length < kBfEncryptedPrefix ||
            bl::BlAesDecrypt(body, kBfEncryptedPrefix, plain) != kBfEncryptedPrefix) {
            std::free(body);
            BL_SYS_LOG("_RecvAck: decrypt failed");
            return kBfSRecvFailed;
        }
        std::memcpy(body, plain, sizeof plain);
    }
    *reply = body;
    *reply_length = length;
    return 0;
}

}  // namespace fw
