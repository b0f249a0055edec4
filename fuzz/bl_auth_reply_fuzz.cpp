// Arbitrary bytes as the server's answer to the link client's handshake request, read by the client side
// (bl::BlAuth::RequestAuth, as the link calls it on every connect). A peer thread of its own plays the
// server: it reads the client's 32-byte request over a socket pair, decrypts it (with Crypto++, not with
// the library's cipher), and sends the input as its reply, then closes. Since the client's challenge and
// time are unpredictable, the first input byte lets the peer echo them where a real server does:
//   bit 0  the challenge into reply body word 0      bit 1  the client's time into reply body word 3
//   bit 2  the reply body encrypted with the key     bit 3  the request sent plain (mode 1, not 4)
// The remaining bytes are the reply as sent: fewer than 32 end in a close, more are trailing garbage.
// The client must accept exactly the replies a plain reading of the handshake accepts (right magic, a
// body length word of 16 when the type is 4, both echoes right), store the reply's packet magic only then,
// and leave the magic alone otherwise; nothing may crash, hang or leak.
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "basic/bl_aes.h"
#include "basic/bl_auth.h"
#include "basic/bl_console.h"
#include "basic/bl_log_manager.h"
#include "tests/basic/bl_auth_peer.h"

namespace {

constexpr const char* kKeyText = "00112233445566778899aabbccddeeff";
constexpr size_t kMaxReply = 64;

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

using bltest::Get32;
using bltest::Put32;

// What one exchange gives the peer and what the peer saw.
struct Exchange {
    int socket = -1;
    unsigned char flags = 0;
    std::vector<unsigned char> reply;  // as given; patched and sent by the peer
    bool request_read = false;
    uint32_t request_type = 0;
    uint32_t challenge = 0;
    uint32_t time = 0;
};

// The server end, on a thread of its own for the whole run: the client blocks on its reply.
class Peer {
  public:
    Peer() : thread_([this] { Serve(); }) { thread_.detach(); }

    // Hands the exchange to the peer; Finish waits for the peer to have closed its end.
    void Begin(Exchange* exchange) {
        std::lock_guard<std::mutex> guard(lock_);
        exchange_ = exchange;
        done_ = false;
        changed_.notify_all();
    }
    void Finish() {
        std::unique_lock<std::mutex> guard(lock_);
        changed_.wait(guard, [this] { return done_; });
        exchange_ = nullptr;
    }

  private:
    void Serve() {
        for (;;) {
            Exchange* exchange;
            {
                std::unique_lock<std::mutex> guard(lock_);
                changed_.wait(guard, [this] { return exchange_ != nullptr && !done_; });
                exchange = exchange_;
            }
            Answer(exchange);
            close(exchange->socket);
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
            changed_.notify_all();
        }
    }

    static void Answer(Exchange* x) {
        unsigned char request[32];
        size_t got = 0;
        while (got < sizeof request) {
            ssize_t n = recv(x->socket, request + got, sizeof request - got, 0);
            if (n <= 0) return;
            got += static_cast<size_t>(n);
        }
        x->request_read = true;
        const bltest::AuthRequest opened = bltest::OpenAuthRequest(kKeyText, request);
        x->request_type = opened.type;
        x->challenge = opened.challenge;
        x->time = opened.time;
        std::vector<unsigned char>& reply = x->reply;
        if (reply.size() >= 32) {
            if (x->flags & 1) Put32(reply.data() + 16, x->challenge);
            if (x->flags & 2) Put32(reply.data() + 28, x->time);
            if (x->flags & 4) bltest::PeerCipher(kKeyText, reply.data() + 16, true);
        }
        if (!reply.empty()) {
            ssize_t sent = send(x->socket, reply.data(), reply.size(), MSG_NOSIGNAL);
            (void)sent;  // the client may have given up on a short reply already
        }
    }

    std::mutex lock_;
    std::condition_variable changed_;
    Exchange* exchange_ = nullptr;
    bool done_ = true;
    std::thread thread_;
};

// The plain reading of the handshake: accepted, and the magic it carries.
bool Acceptable(const Exchange& x, uint32_t* magic) {
    const std::vector<unsigned char>& reply = x.reply;
    if (reply.size() < 32 || Get32(reply.data()) != bl::BlAuth::kAuthMagic) return false;
    unsigned char body[16];
    std::memcpy(body, reply.data() + 16, sizeof body);
    if (Get32(reply.data() + 8) == bl::BlAuth::kTypeEncrypted) {
        if (Get32(reply.data() + 12) != 16) return false;
        bltest::PeerCipher(kKeyText, body, false);
    }
    if (Get32(body) != x.challenge || Get32(body + 12) != x.time) return false;
    *magic = Get32(body + 8);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Peer* peer = [] {
        Check(bl::BlAesSetDefaultKeyText(kKeyText));
        bl::BlAesInitDefaultKey();
        // The refusals' log lines are no part of the decision: they are not even formatted.
        bl::BlLogManager::Instance().SetLogLevel(BL_LOG_ERROR + 1);
        return new Peer();  // its thread lives as long as the process
    }();
    if (size == 0) return 0;

    int ends[2];
    Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
    Exchange exchange;
    exchange.socket = ends[1];
    exchange.flags = data[0];
    exchange.reply.assign(data + 1, data + (size - 1 > kMaxReply ? kMaxReply + 1 : size));
    const int mode = (data[0] & 8) ? static_cast<int>(bl::BlAuth::kTypePlain)
                                   : static_cast<int>(bl::BlAuth::kTypeEncrypted);

    unsigned magic = 0x5A5A5A5A;
    bool accepted;
    {
        bl::BlConsole::Capture quiet;  // refusals are logged
        peer->Begin(&exchange);
        accepted = bl::BlAuth::RequestAuth(ends[0], magic, mode);
        peer->Finish();
    }
    close(ends[0]);

    // The request the client sent: the header's words, and a body the key opens.
    Check(exchange.request_read);
    Check(exchange.request_type == static_cast<uint32_t>(mode));
    uint32_t expected_magic = 0;
    const bool acceptable = Acceptable(exchange, &expected_magic);
    Check(accepted == acceptable);
    Check(magic == (accepted ? expected_magic : 0x5A5A5A5Au));
    return 0;
}
