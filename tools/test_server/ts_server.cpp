/*
 * Runs a TCP server for tests. OpenListener binds a socket and starts one accept thread. That
 * thread records each accepted peer in records_ and starts a ServeConnection thread for it, which
 * runs Handshake and then reads packets until the socket ends, recording each one. A Conn holds
 * one socket and its flags; the serving thread shares it with the Send, Close and Pause methods,
 * which find it by its record index. lock_ guards the settings, records_ and conns_, and each
 * Conn's write_lock orders writes, shutdowns and the final close; the code never holds both at
 * once. Every recorded change notifies changed_, which WaitFor polls.
 */
#include "tools/test_server/ts_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

#include "basic/bl_auth.h"

namespace ts {
namespace {

// The server refuses to read a body longer than this; the connection is then closed.
constexpr int kMaxBody = 16 * 1024 * 1024;

}  // namespace

// Shared through shared_ptr by the accept thread, the serving thread and the public methods, so a
// Conn returned by Find stays valid after Stop has moved it out of conns_; index is its position
// in records_.
struct TsServer::Conn {
    size_t index = 0;
    int fd = -1;
    std::mutex write_lock;  // guards writes, shutdown and the close of fd
    // Set only by ServeConnection, under write_lock, just before it closes fd; every other path
    // that touches fd checks it under the same lock, so none acts on a descriptor number the
    // system may already have reused.
    bool fd_closed = false;
    std::atomic<bool> paused{false};   // read nothing more
    std::atomic<bool> closing{false};  // shut down by the server: a pause ends
    std::atomic<bool> reset{false};    // end with a reset: no orderly shutdown before the close
    std::thread thread;
};

// Counts header-only packets among the recorded ones, that is those with a zero or negative
// length; with recording off, packets is empty and the count is 0.
size_t TsConnection::HeartbeatCount() const {
    size_t count = 0;
    for (const TsPacket& packet : packets) count += packet.IsHeartbeat() ? 1 : 0;
    return count;
}

// Copies the packets with a positive length in arrival order, for example 3 of 5 recorded packets
// when 2 were heartbeats.
std::vector<TsPacket> TsConnection::DataPackets() const {
    std::vector<TsPacket> data;
    for (const TsPacket& packet : packets) {
        if (!packet.IsHeartbeat()) data.push_back(packet);
    }
    return data;
}

TsServer::TsServer() = default;

// Stop joins the accept and connection threads, which still call into this object, so it has to
// finish before the members are destroyed.
TsServer::~TsServer() {
    Stop();
}

// The key text is stored even when the cipher rejects it. Connections copy cipher_ under lock_ for
// each handshake and each packet, so a new key applies from the next one read.
bool TsServer::SetKeyText(const std::string& key_text) {
    std::lock_guard<std::mutex> guard(lock_);
    key_text_ = key_text;
    return cipher_.SetKeyText(key_text);
}

void TsServer::SetAuthMode(TsAuthMode mode) {
    std::lock_guard<std::mutex> guard(lock_);
    auth_mode_ = mode;
}

void TsServer::SetAuthModeFor(const std::string& peer_address, TsAuthMode mode) {
    std::lock_guard<std::mutex> guard(lock_);
    peer_auth_modes_[peer_address] = mode;
}

void TsServer::SetRecordPackets(bool record) {
    std::lock_guard<std::mutex> guard(lock_);
    record_packets_ = record;
}

void TsServer::SetEchoHeartbeats(bool echo) {
    std::lock_guard<std::mutex> guard(lock_);
    echo_heartbeats_ = echo;
}

void TsServer::SetPacketCallback(std::function<void(const TsPacket&)> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    packet_callback_ = std::move(callback);
}

void TsServer::SetConnectCallback(std::function<void(size_t)> callback) {
    std::lock_guard<std::mutex> guard(lock_);
    connect_callback_ = std::move(callback);
}

bool TsServer::Start(const std::string& address, int port) {
    // Stopping first ends any earlier listener and its connections, so Start can be called again;
    // records_ and the refused peers stay as they were.
    Stop();
    {
        std::lock_guard<std::mutex> guard(lock_);
        address_ = address;
        port_ = port;
    }
    return OpenListener();
}

// Also used by SetRefuse(false): when a listener is already open it returns true at once. Port 0
// binds an ephemeral port, which getsockname reads back into port_, so GetPort and Restart see the
// real number.
bool TsServer::OpenListener() {
    std::string address;
    int port;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (listen_fd_ >= 0) return true;
        address = address_;
        port = port_;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // SO_REUSEADDR lets a restart bind the same port again while the old connections still sit in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton accepts only a dotted IPv4 address, so a host name fails here; every failure
    // closes the new socket before returning false.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        return false;
    }
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    std::lock_guard<std::mutex> guard(lock_);
    port_ = ntohs(addr.sin_port);
    listen_fd_ = fd;
    // The thread starts while lock_ is held, but AcceptLoop takes lock_ only after an accept, so
    // at most it waits until this method returns.
    accept_thread_ = std::thread(&TsServer::AcceptLoop, this, fd);
    return true;
}

// Takes the descriptor and the thread out under lock_ but joins outside it, because AcceptLoop
// needs lock_ to record a connection and would otherwise deadlock. The close comes after the join,
// so the thread never calls accept on a reused descriptor number.
void TsServer::CloseListener() {
    int fd;
    std::thread thread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        fd = listen_fd_;
        listen_fd_ = -1;
        thread = std::move(accept_thread_);
    }
    // No listener is open, for example after a second SetRefuse(true), so there is nothing to
    // close.
    if (fd < 0) return;
    ::shutdown(fd, SHUT_RDWR);  // wakes the accept
    if (thread.joinable()) thread.join();
    ::close(fd);
}

namespace {

// Ends a connection: an orderly shutdown, or (reset) a zero linger and a shutdown of the reading side
// only, which wakes the reader without sending anything, so that its close sends a reset.
void ShutdownConnection(int fd, bool reset) {
    // Called with the connection's write_lock held and fd still open.
    if (!reset) {
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
    linger abort{};
    abort.l_onoff = 1;
    abort.l_linger = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::shutdown(fd, SHUT_RD);
}

}  // namespace

// conns_ is emptied first, so Find and CloseAll no longer reach these connections, while their
// records stay for later queries. The flags are set under write_lock, so ServeConnection's final
// block, which takes the same lock, sees reset and skips its orderly shutdown.
void TsServer::Stop(bool reset) {
    CloseListener();
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> guard(lock_);
        conns.swap(conns_);
    }
    for (auto& conn : conns) {
        {
            std::lock_guard<std::mutex> guard(conn->write_lock);
            // closing ends a pause in ReadExact, which would otherwise never reach the recv that
            // the shutdown wakes.
            conn->closing = true;
            if (!conn->fd_closed) {
                conn->reset = reset;
                ShutdownConnection(conn->fd, reset);
            }
        }
        if (conn->thread.joinable()) conn->thread.join();
    }
}

// address_ and port_ are read before Stop. port_ holds the bound port by then, so a server started
// on port 0 comes back on the same ephemeral port if it is still free.
bool TsServer::Restart(bool reset) {
    std::string address;
    int port;
    {
        std::lock_guard<std::mutex> guard(lock_);
        address = address_;
        port = port_;
    }
    Stop(reset);
    return Start(address, port);
}

int TsServer::GetPort() const {
    std::lock_guard<std::mutex> guard(lock_);
    return port_;
}

// While refusing, connects fail because nothing listens; connections already established are left
// alone.
bool TsServer::SetRefuse(bool refuse) {
    if (refuse) {
        CloseListener();
        return true;
    }
    return OpenListener();
}

// Collects the matching connections under lock_ and shuts them down afterwards, each under its
// write_lock. Ending a refusal only removes the address, and closed connections stay closed.
// Matches can include connections that have already ended, which the fd_closed check skips.
void TsServer::SetRefuseFrom(const std::string& peer_address, bool refuse) {
    std::vector<std::shared_ptr<Conn>> open;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!refuse) {
            refused_peers_.erase(peer_address);
            return;
        }
        refused_peers_.insert(peer_address);
        for (auto& conn : conns_) {
            if (records_[conn->index].peer_address == peer_address) open.push_back(conn);
        }
    }
    for (auto& conn : open) {
        std::lock_guard<std::mutex> guard(conn->write_lock);
        conn->closing = true;
        if (!conn->fd_closed) ::shutdown(conn->fd, SHUT_RDWR);
    }
}

size_t TsServer::RefusedCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return refused_count_;
}

// Runs until accept fails with anything but EINTR or ECONNABORTED, which CloseListener brings
// about by shutting the socket down.
void TsServer::AcceptLoop(int listen_fd) {
    for (;;) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int fd = ::accept(listen_fd, reinterpret_cast<sockaddr*>(&peer), &size);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // the listener was shut down
        }
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
        auto conn = std::make_shared<Conn>();
        conn->fd = fd;
        std::function<void(size_t)> callback;
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A refused peer is closed with a zero linger, which sends a reset, and gets no
            // record, Conn or thread; changed_ is notified so that a WaitFor on RefusedCount
            // wakes.
            if (refused_peers_.count(text) != 0) {
                ++refused_count_;
                linger abort{};
                abort.l_onoff = 1;
                abort.l_linger = 0;
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(fd);
                changed_.notify_all();
                continue;
            }
            // The index is the record's position and records_ only grows, so indices stay unique
            // across Stop and Start.
            conn->index = records_.size();
            TsConnection record;
            record.index = conn->index;
            record.peer_address = text;
            record.peer_port = ntohs(peer.sin_port);
            records_.push_back(record);
            conns_.push_back(conn);
            // The thread starts before the connect callback runs, so the callback may already find
            // handshake or packet records.
            conn->thread = std::thread(&TsServer::ServeConnection, this, conn);
            callback = connect_callback_;
        }
        changed_.notify_all();
        // Called without lock_, so the callback may call back into the server.
        if (callback) callback(conn->index);
    }
}

// Every record change goes through here. lock_ is held only while change runs, and the notify
// comes after its release so that waiters can take the lock at once.
void TsServer::Record(const std::function<void()>& change) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        change();
    }
    changed_.notify_all();
}

// Loops until length bytes are in. A peer close (recv gives 0) or any error other than EINTR
// returns false and leaves the buffer partly filled. While paused it polls every 2 ms instead of
// reading, so unread bytes back up in the socket; closing ends that wait so that a shutdown can be
// seen.
bool TsServer::ReadExact(Conn* conn, void* buffer, size_t length) {
    char* at = static_cast<char*>(buffer);
    while (length > 0) {
        while (conn->paused.load() && !conn->closing.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const ssize_t got = ::recv(conn->fd, at, length, 0);
        if (got == 0) return false;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        at += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// MSG_NOSIGNAL makes send return an error instead of raising SIGPIPE when the peer is gone. The
// CloseAtEnd guard runs on every return after the fd_closed check, a failed send included, so
// close_after shuts the socket even when not every byte went out.
bool TsServer::WriteAll(Conn* conn, const std::string& bytes, bool close_after) {
    std::lock_guard<std::mutex> guard(conn->write_lock);
    if (conn->fd_closed) return false;
    // Closing under the same lock keeps anything else (a heartbeat answer) from following the bytes.
    struct CloseAtEnd {
        Conn* conn;
        bool close;
        ~CloseAtEnd() {
            if (close) ::shutdown(conn->fd, SHUT_RDWR);
        }
    } close_at_end{conn, close_after};
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(conn->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(sent);
    }
    return true;
}

// The per-peer map overrides auth_mode_ for a listed peer address. A new packet magic is taken on
// every call, kNone included, so magics rise by one per handshake across all connections. On a
// repeated handshake, first holds the 4 bytes ServeConnection already read, and the rest of
// kTsAuthSize is read here.
bool TsServer::Handshake(Conn* conn, const unsigned char* first) {
    TsAuthMode mode;
    TsCipher cipher;
    uint32_t magic;
    {
        std::lock_guard<std::mutex> guard(lock_);
        mode = auth_mode_;
        auto special = peer_auth_modes_.find(records_[conn->index].peer_address);
        if (special != peer_auth_modes_.end()) mode = special->second;
        cipher = cipher_;
        magic = next_magic_++;
    }
    if (mode == TsAuthMode::kNone) return true;

    unsigned char raw[kTsAuthSize];
    size_t have = 0;
    if (first != nullptr) {
        std::memcpy(raw, first, 4);
        have = 4;
    }
    if (!ReadExact(conn, raw + have, sizeof raw - have)) return false;
    TsAuthMessage request = TsAuthMessage::Decode(raw);
    Record([&] {
        records_[conn->index].auth_requested = true;
        records_[conn->index].auth_requests += 1;
        records_[conn->index].auth_request_type = request.type;
    });
    // The request is recorded before its magic is checked, so a wrong magic still counts in
    // auth_requests and then ends the connection.
    if (request.magic != kTsAuthMagic) return false;
    if (mode == TsAuthMode::kNormal) {
        // The library's own server side answers; the server only records what was agreed.
        int type = 0;
        int body_length = 0;
        int agreed = 0;
        // The library reads the type and body length from the header (the body starts at byte 16)
        // and then answers on the socket itself. This happens under write_lock, so nothing else is
        // written in between and fd cannot be closed meanwhile.
        if (!bl::BlAuth::ParseAuthHeader(raw, sizeof raw, type, body_length)) return false;
        {
            std::lock_guard<std::mutex> guard(conn->write_lock);
            if (conn->fd_closed ||
                !bl::BlAuth::ResponseAuthWithRequest(conn->fd, raw + 16, body_length, agreed, type))
                return false;
        }
        Record([&] {
            records_[conn->index].auth_ok = true;
            records_[conn->index].agreed_magic = static_cast<uint32_t>(agreed);
        });
        return true;
    }
    // A type 4 request carries the bytes after its first 16 encrypted. They are decrypted with the
    // copied cipher and the request is decoded again, so the challenge fields used below are the
    // plain ones.
    if (request.type == 4) {
        std::string plain(reinterpret_cast<const char*>(raw), sizeof raw);
        std::string body = plain.substr(16);
        if (!cipher.Decrypt(&body)) return false;
        plain.replace(16, 16, body);
        request = TsAuthMessage::Decode(reinterpret_cast<const unsigned char*>(plain.data()));
    }
    if (mode == TsAuthMode::kSilent) {
        // Never answered: the connection stays open until the client gives up.
        char scratch[256];
        // Reads and discards until the client closes or an error occurs; the false result then
        // records the handshake as not completed.
        while (::recv(conn->fd, scratch, sizeof scratch, 0) > 0) {
        }
        return false;
    }

    // The generator is seeded from the client's challenge, so a given request always gets the same
    // reply. The reply echoes body[0], offers the new magic in body[2] and returns the challenge
    // in body[3]; kWrongEcho adds 1 to the echo, so 7 becomes 8.
    std::mt19937 random(request.body[1]);
    TsAuthMessage reply;
    reply.filler = random();
    reply.body[0] = request.body[0];
    reply.body[1] = random();
    reply.body[2] = magic;
    reply.body[3] = request.body[1];
    if (mode == TsAuthMode::kWrongEcho) reply.body[0] += 1;
    std::string bytes;
    // Only kPlain, kWrongEcho and kBadLength reach this point. kPlain is sent unencrypted as type
    // 1 with a random length field; the other two go as type 4 with the bytes after the first 16
    // encrypted.
    if (mode == TsAuthMode::kPlain) {
        reply.type = 1;
        reply.length = random();
        bytes = reply.Encode();
    } else {
        reply.type = 4;
        reply.length = mode == TsAuthMode::kBadLength ? 17 : 16;
        bytes = reply.Encode();
        std::string body = bytes.substr(16);
        if (!cipher.Encrypt(&body)) return false;
        bytes.replace(16, 16, body);
    }
    if (!WriteAll(conn, bytes)) return false;
    // Only kPlain marks auth_ok, because the other two modes that reach here send deliberately bad
    // replies.
    if (mode == TsAuthMode::kPlain) {
        Record([&] {
            records_[conn->index].auth_ok = true;
            records_[conn->index].agreed_magic = magic;
        });
    }
    return true;
}

// The reason starts as a client close and is replaced only when the loop ends for another cause.
void TsServer::ServeConnection(std::shared_ptr<Conn> conn) {
    std::string reason = "closed by the client";
    if (!Handshake(conn.get(), nullptr)) {
        reason = "handshake not completed";
    } else {
        for (;;) {
            unsigned char head[kTsHeaderSize];
            // Only 4 bytes are read first, so an authentication magic can be told apart from a
            // packet header before the rest is consumed.
            if (!ReadExact(conn.get(), head, 4)) break;
            // A client may authenticate again on a connection it keeps (the one-shot client does).
            bool expect_auth;
            {
                std::lock_guard<std::mutex> guard(lock_);
                expect_auth = auth_mode_ != TsAuthMode::kNone;
            }
            if (expect_auth && TsReadU32(head) == kTsAuthMagic) {
                if (!Handshake(conn.get(), head)) {
                    reason = "handshake not completed";
                    break;
                }
                continue;
            }
            if (!ReadExact(conn.get(), head + 4, sizeof head - 4)) break;
            TsPacket packet;
            packet.connection = conn->index;
            packet.raw_header.assign(reinterpret_cast<const char*>(head), sizeof head);
            packet.header = TsDecodeHeader(head);
            packet.name = packet.header.Name();
            packet.id = packet.header.id;
            packet.magic = packet.header.magic;
            packet.flags = packet.header.Flags();
            packet.length = packet.header.Length();
            // A length above kMaxBody ends the connection without reading the body; a zero or
            // negative length reads no body and counts as a heartbeat.
            if (packet.length > kMaxBody) {
                reason = "body length above the bound: " + std::to_string(packet.length);
                break;
            }
            if (packet.length > 0) {
                packet.raw_body.resize(static_cast<size_t>(packet.length));
                if (!ReadExact(conn.get(), &packet.raw_body[0], packet.raw_body.size())) {
                    reason = "body cut short";
                    break;
                }
            }
            packet.body = packet.raw_body;
            // The settings are copied under lock_ for each packet, so a change applies from the
            // next packet on.
            TsCipher cipher;
            bool echo;
            std::function<void(const TsPacket&)> callback;
            {
                std::lock_guard<std::mutex> guard(lock_);
                cipher = cipher_;
                echo = echo_heartbeats_;
                callback = packet_callback_;
            }
            // Flag bit 2 marks an encrypted prefix, and only the first kTsEncryptedPrefix bytes
            // are decrypted. A shorter body, a missing key or a failed decryption leaves body as
            // received, with decrypted false.
            if ((packet.flags & 2) != 0 && cipher.HasKey() && packet.body.size() >= kTsEncryptedPrefix) {
                std::string prefix = packet.body.substr(0, kTsEncryptedPrefix);
                if (cipher.Decrypt(&prefix)) {
                    packet.body.replace(0, kTsEncryptedPrefix, prefix);
                    packet.decrypted = true;
                }
            }
            Record([&] {
                if (record_packets_) records_[conn->index].packets.push_back(packet);
                records_[conn->index].packet_count += 1;
            });
            if (callback) callback(packet);
            if (packet.IsHeartbeat() && echo) {
                // The echo is a bare header with an empty name, id 0 and a length word of 0.
                WriteAll(conn.get(), TsEncodeHeader("", 0, kTsPacketMagic, 0));
            }
        }
    }
    {
        // fd_closed is set and the socket closed under write_lock, so a concurrent WriteAll either
        // finishes first or sees the flag. When Stop has set reset, the shutdown is skipped, so
        // the close under the zero linger sends a reset.
        std::lock_guard<std::mutex> guard(conn->write_lock);
        conn->fd_closed = true;
        if (!conn->reset) ::shutdown(conn->fd, SHUT_RDWR);
        ::close(conn->fd);
    }
    Record([&] {
        records_[conn->index].closed = true;
        records_[conn->index].close_reason = reason;
    });
}

// Searches only conns_, which Stop empties, so connections from before a Stop are not found even
// though their records remain.
std::shared_ptr<TsServer::Conn> TsServer::Find(size_t index) {
    std::lock_guard<std::mutex> guard(lock_);
    for (auto& conn : conns_) {
        if (conn->index == index) return conn;
    }
    return nullptr;
}

size_t TsServer::ConnectionCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return records_.size();
}

TsConnection TsServer::GetConnection(size_t index) {
    std::lock_guard<std::mutex> guard(lock_);
    return index < records_.size() ? records_[index] : TsConnection();
}

std::vector<TsConnection> TsServer::GetConnections() {
    std::lock_guard<std::mutex> guard(lock_);
    return records_;
}

// Scans from the newest record back; with record 0 open, 1 open and 2 closed it returns 1.
int TsServer::LastOpenConnection() {
    std::lock_guard<std::mutex> guard(lock_);
    for (size_t i = records_.size(); i > 0; --i) {
        if (!records_[i - 1].closed) return static_cast<int>(i - 1);
    }
    return -1;
}

// encrypt covers only the first kTsEncryptedPrefix bytes, and a shorter body goes plain but still
// carries flag 2. options.length can make the length field disagree with the bytes sent. truncate
// cuts the encoded packet, header included, so truncate 10 sends only part of the header.
bool TsServer::SendPacket(size_t index, uint64_t id, const std::string& body, const TsSendOptions& options) {
    auto conn = Find(index);
    if (!conn) return false;
    std::string payload = body;
    uint32_t flags = options.flags;
    if (options.encrypt) {
        TsCipher cipher;
        {
            std::lock_guard<std::mutex> guard(lock_);
            cipher = cipher_;
        }
        if (payload.size() >= kTsEncryptedPrefix) {
            std::string prefix = payload.substr(0, kTsEncryptedPrefix);
            if (!cipher.Encrypt(&prefix)) return false;
            payload.replace(0, kTsEncryptedPrefix, prefix);
        }
        flags |= 2;
    }
    const int64_t length = options.length ? *options.length : static_cast<int64_t>(payload.size());
    std::string bytes =
        TsEncodeHeader(options.name, id, options.magic, TsLengthWord(length, flags)) + payload;
    if (options.truncate != std::string::npos && options.truncate < bytes.size())
        bytes.resize(options.truncate);
    return WriteAll(conn.get(), bytes, options.close_after);
}

bool TsServer::SendHeartbeat(size_t index) {
    auto conn = Find(index);
    return conn && WriteAll(conn.get(), TsEncodeHeader("", 0, kTsPacketMagic, 0));
}

bool TsServer::SendRaw(size_t index, const std::string& bytes) {
    auto conn = Find(index);
    return conn && WriteAll(conn.get(), bytes);
}

void TsServer::CloseConnection(size_t index) {
    auto conn = Find(index);
    if (!conn) return;
    std::lock_guard<std::mutex> guard(conn->write_lock);
    conn->closing = true;
    if (!conn->fd_closed) ::shutdown(conn->fd, SHUT_RDWR);
}

// Only sets the flag, which ReadExact checks before each recv, so a read that is already blocked
// completes first.
void TsServer::PauseReading(size_t index, bool paused) {
    auto conn = Find(index);
    if (conn) conn->paused = paused;
}

// Unlike Stop, this keeps conns_ and does not join; the threads end on their own and record their
// close.
void TsServer::CloseAll() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
        std::lock_guard<std::mutex> guard(lock_);
        conns = conns_;
    }
    for (auto& conn : conns) {
        std::lock_guard<std::mutex> guard(conn->write_lock);
        conn->closing = true;
        if (!conn->fd_closed) ::shutdown(conn->fd, SHUT_RDWR);
    }
}

// pred is called without lock_ because the shown predicates take lock_ themselves. Each wait lasts
// at most 10 ms, so a notify that falls between pred and the wait costs no more than that. The
// deadline is checked only between tries, so a call can run up to about 10 ms past timeout_ms.
bool TsServer::WaitFor(const std::function<bool()>& pred, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait_for(guard, std::chrono::milliseconds(10));
    }
}

bool TsServer::WaitForConnections(size_t count, int timeout_ms) {
    return WaitFor([&] { return ConnectionCount() >= count; }, timeout_ms);
}

bool TsServer::WaitForClosed(size_t index, int timeout_ms) {
    return WaitFor([&] { return GetConnection(index).closed; }, timeout_ms);
}

// Counts the packets kept in the record, so it relies on SetRecordPackets being on; with recording
// off it returns only at the timeout.
bool TsServer::WaitForDataPackets(size_t index, size_t count, int timeout_ms) {
    return WaitFor([&] { return GetConnection(index).DataPackets().size() >= count; }, timeout_ms);
}

}  // namespace ts
