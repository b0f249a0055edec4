// Arbitrary bytes as the handshake request a server reads: the header check, the answer to a request
// whose header was read (with the header's own words or with any length and type a caller might pass),
// and the whole server side over a socket pair. Nothing may read beyond the 16-byte body, a refused
// request must leave the packet magic alone and write nothing, and every reply must carry the request's
// echoes and the magic it reports.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "basic/bl_aes.h"
#include "basic/bl_auth.h"
#include "basic/bl_console.h"
#include "basic/bl_log_manager.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

uint32_t Get32(const unsigned char* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The two ends of a connection: the server side under test and the client's end the fuzzer holds.
struct Pair {
    int server = -1;
    int client = -1;
    Pair() {
        int ends[2];
        Check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
        server = ends[0];
        client = ends[1];
    }
    ~Pair() {
        close(server);
        close(client);
    }
    // Everything the server wrote so far (it never writes more than a few replies).
    size_t Drain(unsigned char* buffer, size_t capacity) {
        size_t total = 0;
        for (;;) {
            ssize_t n = recv(client, buffer + total, capacity - total, MSG_DONTWAIT);
            if (n <= 0) return total;
            total += static_cast<size_t>(n);
            Check(total < capacity);
        }
    }
};

// A reply answers `request` (the plain 16-byte request body) and reports `magic`.
void CheckReply(const unsigned char* reply, const unsigned char* request, int type, int magic) {
    Check(Get32(reply) == bl::BlAuth::kAuthMagic);
    unsigned char body[16];
    std::memcpy(body, reply + 16, sizeof body);
    if (type == static_cast<int>(bl::BlAuth::kTypeEncrypted)) {
        Check(Get32(reply + 8) == bl::BlAuth::kTypeEncrypted && Get32(reply + 12) == 16);
        Check(bl::BlAesDecrypt(body, 16, body) == 16);
    } else {
        Check(Get32(reply + 8) == bl::BlAuth::kTypePlain);
    }
    Check(Get32(body) == Get32(request));
    Check(Get32(body + 8) == static_cast<uint32_t>(magic));
    Check(Get32(body + 12) == Get32(request + 4));
}

// The request body as the server reads it: decrypted when the type says so.
void PlainRequest(const unsigned char* body, int type, unsigned char* plain) {
    std::memcpy(plain, body, 16);
    if (type == static_cast<int>(bl::BlAuth::kTypeEncrypted)) Check(bl::BlAesDecrypt(plain, 16, plain) == 16);
}

// ResponseAuthWithRequest on a 16-byte body of its own, so that any read or write beyond it is caught.
void Answer(const unsigned char* body_bytes, int body_length, int type) {
    static Pair& pair = *new Pair();  // each answer is drained whole, so one connection serves them all
    std::unique_ptr<unsigned char[]> body(new unsigned char[16]);
    std::memcpy(body.get(), body_bytes, 16);
    int magic = 0x5A5A5A5A;
    const bool answered =
        bl::BlAuth::ResponseAuthWithRequest(pair.server, body.get(), body_length, magic, type);
    unsigned char written[256];
    const size_t length = pair.Drain(written, sizeof written);
    // Only a whole 16-byte body can be answered: a plain one always, an encrypted one once decrypted.
    Check(answered == (body_length == 16));
    if (!answered) {
        Check(magic == 0x5A5A5A5A && length == 0);
        return;
    }
    Check(length == 32);
    unsigned char plain[16];
    PlainRequest(body_bytes, type, plain);
    CheckReply(written, plain, type, magic);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool key_ready = [] {
        bl::BlAesSetDefaultKeyText("00112233445566778899aabbccddeeff");
        bl::BlAesInitDefaultKey();
        // The refusals' log lines are no part of the answers: they are not even formatted.
        bl::BlLogManager::Instance().SetLogLevel(BL_LOG_ERROR + 1);
        return true;
    }();
    (void)key_ready;
    bl::BlConsole::Capture quiet;  // refusals are logged

    // The header check on exactly the bytes given.
    {
        std::unique_ptr<unsigned char[]> header(new unsigned char[size]);
        std::memcpy(header.get(), data, size);
        int type = -7, body_length = -7;
        const bool parsed = bl::BlAuth::ParseAuthHeader(size == 0 ? nullptr : header.get(),
                                                        static_cast<int>(size), type, body_length);
        bool valid = size >= 16 && Get32(data) == bl::BlAuth::kAuthMagic;
        int announced = 16;
        if (valid && Get32(data + 8) == bl::BlAuth::kTypeEncrypted) {
            announced = static_cast<int32_t>(Get32(data + 12));
            valid = announced >= 0 && announced <= 16;
        }
        Check(parsed == valid);
        if (parsed) {
            Check(type == static_cast<int>(Get32(data + 8)) && body_length == announced);
            // The answer to a checked header, on the body that follows it.
            if (size >= 32) Answer(data + 16, body_length, type);
        } else {
            Check(type == -7 && body_length == -7);
        }
    }

    // A caller that passes the header's words unchecked: any length, any type.
    if (size >= 32)
        Answer(data + 16, static_cast<int32_t>(Get32(data + 12)), static_cast<int>(Get32(data + 8)));

    // The whole server side: the request arrives on the socket, as much of it as there is.
    {
        Pair pair;
        const size_t sent = size < 32 ? size : 32;
        Check(send(pair.client, data, sent, MSG_NOSIGNAL) == static_cast<ssize_t>(sent));
        shutdown(pair.client, SHUT_WR);
        int magic = 0x5A5A5A5A;
        const bool answered = bl::BlAuth::ResponseAuth(pair.server, magic);
        unsigned char written[256];
        const size_t length = pair.Drain(written, sizeof written);
        const int type = size >= 12 ? static_cast<int>(Get32(data + 8)) : 0;
        const bool valid = size >= 32 && Get32(data) == bl::BlAuth::kAuthMagic &&
                           (type != static_cast<int>(bl::BlAuth::kTypeEncrypted) || Get32(data + 12) == 16);
        Check(answered == valid);
        if (!answered) {
            Check(magic == 0x5A5A5A5A && length == 0);
        } else {
            Check(length == 32);
            unsigned char plain[16];
            PlainRequest(data + 16, type, plain);
            CheckReply(written, plain, type, magic);
        }
    }
    return 0;
}
