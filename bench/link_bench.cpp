// link_bench: what the link costs beside a plain socket. In one run it measures, through one fw::BfClient
// link against the test management server on loopback,
//   - small-packet round trips per second (the server answers each packet with one of the same size), and
//   - large-packet throughput (1 MiB bodies, client to server),
// then the same traffic, framed the same way, over a plain loopback TCP socket, and prints the ratios.
//
// Options: --seconds N (time per round-trip measurement, default 2), --megabytes N (volume of the
// throughput measurement, default 256), --crypto (authenticate and encrypt the link with a bench key).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_aes.h"
#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "link/bf_client.h"
#include "tools/test_server/ts_codec.h"
#include "tools/test_server/ts_server.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kSmallBody = 64;
constexpr size_t kLargeBody = 1024 * 1024;
const char* const kBenchKey = "b3c4e5f60718293a4b5c6d7e8f901a2b";  // a bench-only key

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Counts the data packets the handler sees and wakes a waiter on each.
class CountingHandler : public fw::IClientHandler {
  public:
    void OnConnect() override {
        std::lock_guard<std::mutex> guard(lock_);
        connected_ = true;
        changed_.notify_all();
    }
    void OnGetData(fw::IClientTask*) override {
        std::lock_guard<std::mutex> guard(lock_);
        ++received_;
        changed_.notify_all();
    }
    void OnClose(fw::IClientTask*) override {}
    void OnError(fw::IClientTask*) override {}

    bool WaitConnected() {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(30), [&] { return connected_; });
    }
    // Waits until more than `seen` packets arrived; false after 10 s.
    bool WaitBeyond(uint64_t seen) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::seconds(10), [&] { return received_ > seen; });
    }
    uint64_t Received() {
        std::lock_guard<std::mutex> guard(lock_);
        return received_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool connected_ = false;
    uint64_t received_ = 0;
};

struct Result {
    double round_trips_per_second = 0;
    double megabytes_per_second = 0;
};

bool RunLink(int seconds, int megabytes, bool crypto, Result* result) {
    ts::TsServer server;
    server.SetRecordPackets(false);
    if (crypto) {
        server.SetKeyText(kBenchKey);
        server.SetAuthMode(ts::TsAuthMode::kNormal);
    }
    std::atomic<uint64_t> bytes{0};
    server.SetPacketCallback([&](const ts::TsPacket& packet) {
        if (packet.IsHeartbeat()) return;
        bytes += packet.body.size();
        if (packet.body.size() == kSmallBody) {
            ts::TsSendOptions options;
            options.encrypt = crypto && packet.body.size() > ts::kTsEncryptedPrefix;
            server.SendPacket(packet.connection, packet.id, packet.body, options);
        }
    });
    if (!server.Start("127.0.0.1", 0)) return false;

    fw::BfClientConf conf;
    conf.ServerIP = "127.0.0.1";
    conf.ServerPort = server.GetPort();
    conf.EnableCrypto = crypto ? 1 : 0;
    conf.WorkThreadNum = 5;
    CountingHandler handler;
    fw::BfClient client;
    if (!client.Init(conf)) return false;
    client.SetName("link-bench");
    client.SetHandler(&handler);
    if (!client.Start() || !handler.WaitConnected()) {
        std::fprintf(stderr, "link_bench: the link did not come up\n");
        return false;
    }

    // The measurement runs on the production clock: a wait of the link that does not end on data costs
    // its real length here, as it does in the programs.
    bl::BlClock::SetScale(1);

    // Round trips: one packet out, wait for its answer, again.
    const std::string small(kSmallBody, 's');
    uint64_t trips = 0;
    const auto round_start = Clock::now();
    const auto round_end = round_start + std::chrono::seconds(seconds);
    while (Clock::now() < round_end) {
        const uint64_t seen = handler.Received();
        if (!client.SendData(trips + 1, small.data(), static_cast<int>(small.size())) ||
            !handler.WaitBeyond(seen)) {
            std::fprintf(stderr, "link_bench: a round trip through the link failed\n");
            return false;
        }
        ++trips;
    }
    result->round_trips_per_second = static_cast<double>(trips) / Seconds(Clock::now() - round_start);

    // Throughput: large bodies, until the server has them all.
    const std::string large(kLargeBody, 'L');
    const uint64_t before = bytes.load();
    const uint64_t total = static_cast<uint64_t>(megabytes) * kLargeBody;
    const auto bulk_start = Clock::now();
    for (int i = 0; i < megabytes; ++i) {
        if (!client.SendData(1000000 + i, large.data(), static_cast<int>(large.size()))) return false;
    }
    if (!server.WaitFor([&] { return bytes.load() - before >= total; }, 120000)) {
        std::fprintf(stderr, "link_bench: the server did not receive every large packet\n");
        return false;
    }
    result->megabytes_per_second = static_cast<double>(megabytes) / Seconds(Clock::now() - bulk_start);
    client.Stop();
    server.SetPacketCallback(nullptr);
    server.Stop();
    return true;
}

bool ReadExact(int fd, void* buffer, size_t length) {
    char* at = static_cast<char*>(buffer);
    while (length > 0) {
        const ssize_t got = ::recv(fd, at, length, 0);
        if (got <= 0) return false;
        at += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// The same traffic over a plain socket: each packet is a 56-byte header and its body; the server thread
// answers small packets and swallows large ones.
bool RunPlain(int seconds, int megabytes, Result* result) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        return false;
    }
    std::atomic<uint64_t> bytes{0};
    std::thread server([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) return;
        std::vector<char> body;
        unsigned char head[ts::kTsHeaderSize];
        while (ReadExact(fd, head, sizeof head)) {
            const ts::TsHeader header = ts::TsDecodeHeader(head);
            body.resize(static_cast<size_t>(header.Length()));
            if (!ReadExact(fd, body.data(), body.size())) break;
            bytes += body.size();
            if (body.size() == kSmallBody &&
                !WriteAll(fd, std::string(reinterpret_cast<char*>(head), sizeof head) +
                                  std::string(body.data(), body.size()))) {
                break;
            }
        }
        ::close(fd);
    });
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(listener);
        server.join();
        return false;
    }
    const std::string small =
        ts::TsEncodeHeader("plain", 1, ts::kTsPacketMagic, ts::TsLengthWord(kSmallBody, 0)) +
        std::string(kSmallBody, 's');
    std::string answer(small.size(), '\0');
    uint64_t trips = 0;
    const auto round_start = Clock::now();
    const auto round_end = round_start + std::chrono::seconds(seconds);
    bool ok = true;
    while (ok && Clock::now() < round_end) {
        ok = WriteAll(fd, small) && ReadExact(fd, &answer[0], answer.size());
        ++trips;
    }
    result->round_trips_per_second = static_cast<double>(trips) / Seconds(Clock::now() - round_start);

    const std::string large =
        ts::TsEncodeHeader("plain", 2, ts::kTsPacketMagic, ts::TsLengthWord(kLargeBody, 0)) +
        std::string(kLargeBody, 'L');
    const uint64_t before = bytes.load();
    const uint64_t total = static_cast<uint64_t>(megabytes) * kLargeBody;
    const auto bulk_start = Clock::now();
    for (int i = 0; ok && i < megabytes; ++i) ok = WriteAll(fd, large);
    while (ok && bytes.load() - before < total) std::this_thread::sleep_for(std::chrono::microseconds(100));
    result->megabytes_per_second = static_cast<double>(megabytes) / Seconds(Clock::now() - bulk_start);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    server.join();
    ::close(listener);
    return ok;
}

}  // namespace

const char kUsage[] =
    "usage: link_bench [--seconds N] [--megabytes N] [--crypto]\n"
    "Round trips of 64-byte bodies (--seconds each, 2) and the throughput of 1 MiB bodies (--megabytes, 256)\n"
    "through one link against the test management server on loopback, beside a plain socket; --crypto\n"
    "authenticates and encrypts the link.\n";

int main(int argc, char** argv) {
    int seconds = 2;
    int megabytes = 256;
    bool crypto = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--megabytes" && i + 1 < argc) {
            megabytes = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--crypto") {
            crypto = true;
        } else if (arg == "--help") {
            std::printf("%s", kUsage);
            return 0;
        } else {
            std::fprintf(stderr, "%s", kUsage);
            return 2;
        }
    }
    if (crypto) {
        bl::BlAesSetDefaultKeyText(kBenchKey);
        bl::BlAesInitDefaultKey();
    }
    // The connect pauses run on the library clock; speeding it up shortens the set-up (the measurement
    // itself runs at scale 1).
    bl::BlClock::SetScale(50);
    Result link;
    Result plain;
    {
        bl::BlConsole::Capture quiet;  // the link's start and exit lines
        if (!RunLink(seconds, megabytes, crypto, &link)) return 1;
    }
    if (!RunPlain(seconds, megabytes, &plain)) return 1;
    std::printf("%-34s %14s %14s %8s\n", "", "link", "plain socket", "ratio");
    std::printf("%-34s %14.0f %14.0f %8.3f\n", "round trips/s (64-byte bodies)", link.round_trips_per_second,
                plain.round_trips_per_second, link.round_trips_per_second / plain.round_trips_per_second);
    std::printf("%-34s %14.1f %14.1f %8.3f\n", "throughput MiB/s (1 MiB bodies)", link.megabytes_per_second,
                plain.megabytes_per_second, link.megabytes_per_second / plain.megabytes_per_second);
    std::printf("(link %s; ratio = link / plain socket)\n", crypto ? "authenticated and encrypted" : "plain");
    return 0;
}
