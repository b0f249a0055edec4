#include "basic/bl_network.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "bl_test_socket.h"
#include "tests/basic/test_util.h"

namespace {

using bltest::LoopbackListener;

class BlNetworkTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(listener_.ok()); }
    void TearDown() override {
        bl::BlClock::UseReal();
        if (peer_ >= 0) close(peer_);
    }

    // Connects `net` to the listener and keeps the accepted side in peer_.
    void Connect(bl::BlNetwork* net) {
        ASSERT_EQ(net->SetNetType(1), 0);
        ASSERT_EQ(net->NetConnect("127.0.0.1", listener_.port()), 0);
        peer_ = listener_.Accept();
        ASSERT_GE(peer_, 0);
    }

    LoopbackListener listener_;
    int peer_ = -1;
};

std::vector<char> Pattern(size_t size) {
    std::vector<char> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 131 + i / 7);
    return data;
}

// Waits until the thread is asleep in the kernel (blocked in a call), within a bound.
bool WaitUntilBlocked(long tid) {
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(path);
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t paren = text.rfind(')');
        if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'S') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(BlNetworkTest, ConnectRefusedConnectAndShutdown) {
    bl::BlNetwork net;
    EXPECT_EQ(net.GetStatus(), BL_NET_ERROR);
    EXPECT_FALSE(net.IsConnected());
    EXPECT_EQ(net.GetSocket(), -1);
    Connect(&net);
    EXPECT_EQ(net.GetStatus(), BL_NET_OK);
    EXPECT_TRUE(net.IsConnected());
    int handle = net.GetSocket();
    EXPECT_GT(handle, 2);

    bl::BlConsole::Capture capture;
    EXPECT_EQ(net.NetShutdown(), 0);
    EXPECT_FALSE(net.IsConnected());
    EXPECT_EQ(net.GetSocket(), -1);
    EXPECT_EQ(net.GetLastSocket(), handle);
    EXPECT_NE(capture.Err().find("shutdown fd:" + std::to_string(handle) + "\n"), std::string::npos);
    EXPECT_EQ(net.NetShutdown(), -1);  // no socket any more

    // A refused connect logs the Windows error number and leaves the status as it was.
    bl::BlNetwork refused;
    int port = bltest::ClosedPort();
    ASSERT_EQ(refused.SetNetType(1), 0);
    capture.Clear();
    EXPECT_EQ(refused.NetConnect("127.0.0.1", port), -1);
    EXPECT_NE(capture.Err().find("Connect {127.0.0.1:" + std::to_string(port) + "} failed, err:10061"),
              std::string::npos)
        << capture.Err();
    EXPECT_EQ(refused.GetStatus(), BL_NET_ERROR);
}

TEST_F(BlNetworkTest, StatusTypeAndSocketlessModes) {
    struct Step {
        int set;
        int expected;
    };
    // The first failure after a success sticks; codes outside 0..4 are ignored.
    const std::vector<std::vector<Step>> cases = {
        {{2, 1}},
        {{0, 0}, {3, 3}, {2, 3}},
        {{0, 0}, {7, 0}, {-1, 0}, {4, 4}, {0, 0}},
    };
    for (const auto& steps : cases) {
        bl::BlNetwork net;
        for (const Step& step : steps) {
            net.SetStatus(step.set);
            EXPECT_EQ(net.GetStatus(), step.expected) << "after " << step.set;
        }
    }

    bl::BlNetwork net;
    EXPECT_EQ(net.SetNetType(0), -1);
    EXPECT_EQ(net.SetNetType(3), -1);
    EXPECT_EQ(net.SetNetType(257), 0);  // taken as a byte: 1
    EXPECT_EQ(net.NetConnect("127.0.0.1", listener_.port()), 0);
    EXPECT_GT(net.GetSocket(), 2);

    // Type 2: no socket at all, yet set-up and connect succeed.
    bl::BlNetwork none;
    EXPECT_EQ(none.SetNetType(2), 0);
    EXPECT_EQ(none.NetInit("0.0.0.0", 0), 0);
    EXPECT_EQ(none.NetConnect("127.0.0.1", listener_.port()), 0);
    EXPECT_EQ(none.GetSocket(), -1);
    EXPECT_TRUE(none.IsConnected());
    EXPECT_EQ(none.GetStatus(), BL_NET_OK);

    // Port -1 creates nothing; the connect then creates the socket.
    bl::BlNetwork local;
    EXPECT_EQ(local.NetInit("/tmp/x", -1), 0);
    EXPECT_EQ(local.GetSocket(), -1);
    EXPECT_EQ(local.NetConnect("127.0.0.1", listener_.port()), 0);
    EXPECT_GT(local.GetSocket(), 2);

    // Without a type nothing can be set up.
    bl::BlNetwork untyped;
    EXPECT_EQ(untyped.NetConnect("127.0.0.1", listener_.port()), -1);

    // The platform client's build has no IPv6.
    bl::BlNetwork::SetIPv6Support(false);
    bl::BlNetwork v6;
    EXPECT_EQ(v6.SetNetType(1), 0);
    EXPECT_EQ(v6.NetInit("::1", 5000), -1);
    EXPECT_EQ(v6.NetConnect("::1", 5000), -1);
    EXPECT_EQ(v6.GetSocket(), -1);
    bl::BlNetwork::SetIPv6Support(true);
    EXPECT_TRUE(bl::BlNetwork::IsIPv6("::1"));
    EXPECT_FALSE(bl::BlNetwork::IsIPv6("127.0.0.1"));
}

TEST_F(BlNetworkTest, ListenAcceptAndAttach) {
    bl::BlNetwork server;
    ASSERT_EQ(server.SetNetType(1), 0);
    ASSERT_EQ(server.NetInit("127.0.0.1", 0), 0);
    ASSERT_EQ(server.NetListen(), 0);
    EXPECT_EQ(server.GetStatus(), BL_NET_OK);
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ASSERT_EQ(getsockname(server.GetSocket(), reinterpret_cast<sockaddr*>(&address), &length), 0);

    bl::BlNetwork client;
    ASSERT_EQ(client.SetNetType(1), 0);
    ASSERT_EQ(client.NetConnect("127.0.0.1", ntohs(address.sin_port)), 0);
    std::string peer;
    int accepted = server.NetAccept(&peer);
    ASSERT_GT(accepted, 2);
    EXPECT_EQ(peer, "127.0.0.1");

    bl::BlNetwork attached;
    EXPECT_EQ(attached.NetAttach(0), -1);
    ASSERT_EQ(attached.NetAttach(accepted), 0);
    EXPECT_TRUE(attached.IsConnected());
    ASSERT_EQ(client.NetSend(5, "hello", false), 0);
    char buffer[5];
    ASSERT_EQ(attached.NetRecv(5, buffer, 0), 0);
    EXPECT_EQ(std::string(buffer, 5), "hello");

    // IPv6, where the host has it: a fresh object connects from an unbound IPv6 socket.
    int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 loopback6{};
    loopback6.sin6_family = AF_INET6;
    loopback6.sin6_addr = in6addr_loopback;
    socklen_t length6 = sizeof loopback6;
    if (v6 < 0 || bind(v6, reinterpret_cast<sockaddr*>(&loopback6), sizeof loopback6) != 0 ||
        listen(v6, 1) != 0 || getsockname(v6, reinterpret_cast<sockaddr*>(&loopback6), &length6) != 0) {
        if (v6 >= 0) close(v6);
        GTEST_SKIP() << "no IPv6 loopback on this host";
    }
    bl::BlNetwork client6;
    ASSERT_EQ(client6.SetNetType(1), 0);
    EXPECT_EQ(client6.NetConnect("::1", ntohs(loopback6.sin6_port)), 0);
    EXPECT_EQ(client6.GetStatus(), BL_NET_OK);
    close(v6);
}

// A server text that does not parse in the socket's family fails with the connect message and -1; it
// never falls back to the zero address, which would reach a listener of this host on that port.
TEST_F(BlNetworkTest, UnparsableServerTextDoesNotConnect) {
    int v6 = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 any6{};
    any6.sin6_family = AF_INET6;
    any6.sin6_addr = in6addr_any;
    socklen_t length6 = sizeof any6;
    if (v6 < 0 || bind(v6, reinterpret_cast<sockaddr*>(&any6), sizeof any6) != 0 || listen(v6, 8) != 0 ||
        getsockname(v6, reinterpret_cast<sockaddr*>(&any6), &length6) != 0) {
        if (v6 >= 0) close(v6);
        GTEST_SKIP() << "no IPv6 on this host";
    }
    int port = ntohs(any6.sin6_port);
    struct Case {
        const char* server;
        const char* local;  // set-up address before the connect, or null for none
    };
    const Case cases[] = {
        {"zz::zz", nullptr},
        {"fe80::1%eth0", nullptr},
        {"127.0.0.1", "::"},  // an IPv4 text on an object set up for IPv6
        {"not-an-address", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        bl::BlNetwork net;
        ASSERT_EQ(net.SetNetType(1), 0);
        if (c.local != nullptr) {
            ASSERT_EQ(net.NetInit(c.local, 0), 0);
        }
        bl::BlConsole::Capture capture;
        EXPECT_EQ(net.NetConnect(c.server, port), -1);
        EXPECT_NE(capture.Err().find("Connect {" + std::string(c.server) + ":" + std::to_string(port) +
                                     "} failed, err:10049"),
                  std::string::npos)
            << capture.Err();
        EXPECT_EQ(net.GetStatus(), BL_NET_ERROR);
        // A loopback connect is queued on the listener before connect returns: nothing may be waiting.
        pollfd entry{v6, POLLIN, 0};
        EXPECT_EQ(poll(&entry, 1, 0), 0);
    }
    // The listener itself is reachable, so the refusals above are the texts' doing.
    bl::BlNetwork good;
    ASSERT_EQ(good.SetNetType(1), 0);
    EXPECT_EQ(good.NetConnect("::1", port), 0);
    close(v6);
}

TEST_F(BlNetworkTest, WholeBuffersBothWays) {
    bl::BlNetwork net;
    Connect(&net);
    const std::vector<char> data = Pattern(4 << 20);
    // The peer echoes everything back while the sender is still sending.
    std::thread echo([&] {
        std::vector<char> chunk(64 << 10);
        size_t left = data.size();
        while (left > 0) {
            ssize_t n = recv(peer_, chunk.data(), std::min(chunk.size(), left), 0);
            if (n <= 0 || !bltest::WriteAll(peer_, chunk.data(), static_cast<size_t>(n))) return;
            left -= static_cast<size_t>(n);
        }
    });
    EXPECT_EQ(net.NetSend(static_cast<int>(data.size()), data.data(), false), 0);
    std::vector<char> back(data.size());
    EXPECT_EQ(net.NetRecv(static_cast<int>(back.size()), back.data(), 0), 0);
    echo.join();
    EXPECT_TRUE(back == data);
    EXPECT_EQ(net.GetStatus(), BL_NET_OK);

    // Negative lengths are refused; a length of 0 moves nothing and succeeds (a receive of 0 bytes does not
    // read as the peer's close). The status stays as it was.
    char byte = 0;
    EXPECT_EQ(net.NetSend(-1, &byte, false), -1);
    EXPECT_EQ(net.NetRecv(-5, &byte, 0), -1);
    EXPECT_EQ(bl::BlNetwork::NetSend(net.GetSocket(), -1, &byte), -1);
    EXPECT_EQ(bl::BlNetwork::NetRecv(net.GetSocket(), -1, &byte, 0), -1);
    EXPECT_EQ(net.NetSend(0, &byte, false), 0);
    EXPECT_EQ(net.NetRecv(0, &byte, 0), 0);
    EXPECT_EQ(bl::BlNetwork::NetSend(net.GetSocket(), 0, nullptr), 0);
    EXPECT_EQ(bl::BlNetwork::NetRecv(net.GetSocket(), 0, nullptr, 1), 0);
    EXPECT_EQ(net.GetStatus(), BL_NET_OK);
    // Nothing reached the peer.
    EXPECT_EQ(net.NetSend(1, "z", false), 0);
    char first = 0;
    ASSERT_EQ(recv(peer_, &first, 1, 0), 1);
    EXPECT_EQ(first, 'z');
}

TEST_F(BlNetworkTest, PeerCloseGivesClosedStatus) {
    bl::BlNetwork net;
    Connect(&net);
    ASSERT_TRUE(bltest::WriteAll(peer_, "0123456789", 10));
    close(peer_);
    peer_ = -1;
    char buffer[20];
    EXPECT_EQ(net.NetRecv(20, buffer, 0), -2);
    EXPECT_EQ(net.GetStatus(), BL_NET_PEER_CLOSED);

    // The static receive reports the same and touches no status.
    bl::BlNetwork other;
    Connect(&other);
    close(peer_);
    peer_ = -1;
    EXPECT_EQ(bl::BlNetwork::NetRecv(other.GetSocket(), 4, buffer, 0), -2);
    EXPECT_EQ(other.GetStatus(), BL_NET_OK);
}

TEST_F(BlNetworkTest, ReceiveTimeouts) {
    bl::BlNetwork net;
    Connect(&net);
    ASSERT_EQ(net.SetNonBlock(), 0);
    char buffer[8];

    // Non-blocking: polls every 100 ms of the library clock until the time-out, then status 3.
    bl::BlClock::SetScale(50);
    int64_t start_ms = bl::BlClock::MonotonicNow() / 10000;
    EXPECT_EQ(net.NetRecv(8, buffer, 1), -1);
    EXPECT_GE(bl::BlClock::MonotonicNow() / 10000 - start_ms, 1000);
    EXPECT_EQ(net.GetStatus(), BL_NET_RECV_TIMEOUT);
    bl::BlClock::UseReal();

    // Blocking with a receive time-out: the socket layer's time-out error (10060), the old option restored.
    bl::BlNetwork blocking;
    Connect(&blocking);
    int handle = blocking.GetSocket();
    timeval old_timeout{7, 0};
    ASSERT_EQ(setsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &old_timeout, sizeof old_timeout), 0);
    bl::BlConsole::Capture capture;
    EXPECT_EQ(bl::BlNetwork::NetRecv(handle, 8, buffer, 1), -1);
    EXPECT_NE(capture.Err().find("[BlNetwork::NetRecv] recv len:-1, error:10060"), std::string::npos)
        << capture.Err();
    timeval now_timeout{};
    socklen_t size = sizeof now_timeout;
    ASSERT_EQ(getsockopt(handle, SOL_SOCKET, SO_RCVTIMEO, &now_timeout, &size), 0);
    EXPECT_EQ(now_timeout.tv_sec, 7);
    EXPECT_EQ(blocking.GetStatus(), BL_NET_OK);
}

std::atomic<int> g_interrupts{0};
void CountInterrupt(int) {
    g_interrupts.fetch_add(1);
}

// Signals that interrupt a blocked receive or send do not end the transfer.
TEST_F(BlNetworkTest, InterruptedCallsAreRepeated) {
    struct sigaction action {
    }, old_action{};
    action.sa_handler = CountInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no automatic restart: the calls see EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &old_action), 0);

    bl::BlNetwork net;
    Connect(&net);
    auto interrupt = [](pthread_t thread, long tid) {
        ASSERT_TRUE(WaitUntilBlocked(tid));
        int before = g_interrupts.load();
        for (int i = 0; i < 5; ++i) {
            pthread_kill(thread, SIGUSR1);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (g_interrupts.load() <= before + i && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
            }
            ASSERT_TRUE(WaitUntilBlocked(tid));
        }
    };

    // Receive.
    std::atomic<long> tid{0};
    int result = 1;
    char buffer[6] = {0};
    std::thread receiver([&] {
        tid.store(syscall(SYS_gettid));
        result = net.NetRecv(6, buffer, 0);
    });
    while (tid.load() == 0) std::this_thread::yield();
    interrupt(receiver.native_handle(), tid.load());
    ASSERT_TRUE(bltest::WriteAll(peer_, "signal", 6));
    receiver.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(std::string(buffer, 6), "signal");

    // Send: more than the (small) socket buffers hold, so the sender blocks until the peer reads.
    int small = 64 << 10;
    setsockopt(net.GetSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const std::vector<char> data = Pattern(16 << 20);
    tid.store(0);
    std::thread sender([&] {
        tid.store(syscall(SYS_gettid));
        result = net.NetSend(static_cast<int>(data.size()), data.data(), false);
    });
    while (tid.load() == 0) std::this_thread::yield();
    interrupt(sender.native_handle(), tid.load());
    std::vector<char> received(data.size());
    EXPECT_TRUE(bltest::ReadAll(peer_, received.data(), received.size()));
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(received == data);
    EXPECT_GE(g_interrupts.load(), 10);
    sigaction(SIGUSR1, &old_action, nullptr);
}

TEST_F(BlNetworkTest, SendToResetPeerFailsWithoutSigpipe) {
    struct sigaction action {
    }, old_action{};
    action.sa_handler = SIG_DFL;  // a SIGPIPE would end this test program
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGPIPE, &action, &old_action), 0);

    bl::BlNetwork net;
    Connect(&net);
    bltest::CloseWithReset(peer_);
    peer_ = -1;
    bl::BlConsole::Capture capture;
    const std::vector<char> data = Pattern(4096);
    int result = 0;
    for (int i = 0; i < 100 && result == 0; ++i)
        result = net.NetSend(static_cast<int>(data.size()), data.data(), false);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(net.GetStatus(), BL_NET_ERROR);
    EXPECT_NE(capture.Err().find("send error:10054\n"), std::string::npos) << capture.Err();
    EXPECT_EQ(bl::BlNetwork::NetSend(net.GetSocket(), 16, data.data()), -1);
    sigaction(SIGPIPE, &old_action, nullptr);
}

TEST_F(BlNetworkTest, AckWaitCounterRefusesSendsUntilAReceive) {
    bl::BlNetwork net;
    Connect(&net);
    const char header[56] = {0};
    for (int i = 0; i < 11; ++i) EXPECT_EQ(net.NetSend(56, header, true), 0) << "heartbeat " << i;
    bl::BlConsole::Capture capture;
    EXPECT_EQ(net.NetSend(56, header, true), -1);
    EXPECT_EQ(net.NetSend(56, header, false), -1);
    EXPECT_NE(capture.Err().find("Check ACK wait counter failed.\n"), std::string::npos);

    ASSERT_TRUE(bltest::WriteAll(peer_, "ack!", 4));
    char reply[4];
    ASSERT_EQ(net.NetRecv(4, reply, 0), 0);
    EXPECT_EQ(net.NetSend(56, header, true), 0);
    std::vector<char> sink(56 * 12);
    EXPECT_TRUE(bltest::ReadAll(peer_, sink.data(), sink.size()));
}

TEST_F(BlNetworkTest, SendRateLimitSleepsAtMostUntilTheWindowEnds) {
    // The windows are moved by hand. While no send should sleep the clock all but stands still (a real
    // second is a millisecond of it), so a send that a busy machine holds up is not taken for one that
    // slept; the sends that sleep run on a clock whose sleeps last a few hundred real milliseconds, so
    // that their lengths stand well above such noise.
    constexpr double kStill = 0.001;
    const int64_t start = 1700000000LL * 10000000;  // units since 1970
    bl::BlClock::InstallFake(start, 0);
    bl::BlClock::SetScale(kStill);
    bl::BlNetwork net;
    Connect(&net);
    net.SetSendLimit(1000);
    const std::vector<char> data = Pattern(600);
    auto now_ms = [] { return BlTime::Now(false).ToMilliseconds(); };
    auto timed_send = [&] {
        int64_t before = now_ms();
        EXPECT_EQ(net.NetSend(600, data.data(), false), 0);
        return now_ms() - before;
    };
    // The window opened at the socket's creation is over: the first send opens the next one.
    bl::BlClock::AdvanceFake(1000);
    const int64_t window_start = now_ms();
    EXPECT_LT(timed_send(), 100);  // 600 in the window
    EXPECT_LT(timed_send(), 100);  // 1200: the limit is compared before adding
    // 100 ms of the window are left: the next send sleeps until the window's second is over, and no
    // longer, then counts 600.
    bl::BlClock::AdvanceFake(900);
    bl::BlClock::SetScale(1);
    timed_send();
    const int64_t slept_until = now_ms() - window_start;
    EXPECT_GE(slept_until, 999);
    EXPECT_LT(slept_until, 1000 + 500) << "slept past the end of the window";
    bl::BlClock::SetScale(kStill);
    EXPECT_LT(timed_send(), 100);  // 1200 in the new window

    // The clock set back by an hour: the wait is still at most one second.
    bl::BlClock::AdvanceFake(-3600 * 1000);
    bl::BlClock::SetScale(2);
    auto real_before = std::chrono::steady_clock::now();
    int64_t waited = timed_send();
    EXPECT_LE(waited, 2000);
    EXPECT_LT(std::chrono::steady_clock::now() - real_before, std::chrono::seconds(10));
    std::vector<char> sink(600 * 5);
    EXPECT_TRUE(bltest::ReadAll(peer_, sink.data(), sink.size()));
}

// A socket shut down while another thread is inside a receive on it keeps its number until that call
// has left, so the next socket of the object cannot get the number under the late call.
TEST_F(BlNetworkTest, ShutdownDefersCloseWhileACallUsesTheSocket) {
    bl::BlNetwork net;
    Connect(&net);
    ASSERT_EQ(net.SetNonBlock(), 0);
    int old_handle = net.GetSocket();
    bl::BlClock::SetScale(0.1);  // the receive polls once a real second
    std::atomic<long> tid{0};
    std::atomic<int> result{1};
    // A non-blocking receive sleeps between polls: it stays inside the call without blocking in the kernel.
    std::thread receiver([&] {
        tid.store(syscall(SYS_gettid));
        char buffer[4];
        result.store(net.NetRecv(4, buffer, 30));
    });
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(WaitUntilBlocked(tid.load()));

    ASSERT_EQ(net.NetShutdown(), 0);
    EXPECT_NE(fcntl(old_handle, F_GETFD), -1) << "closed while a receive still used it";
    ASSERT_EQ(net.SetNetType(1), 0);
    ASSERT_EQ(net.NetConnect("127.0.0.1", listener_.port()), 0);
    EXPECT_NE(net.GetSocket(), old_handle);
    int second_peer = listener_.Accept();
    EXPECT_GE(second_peer, 0);
    if (second_peer >= 0) close(second_peer);  // a receive that landed on the new socket ends too

    receiver.join();
    EXPECT_EQ(result.load(), -2);  // the shut-down socket reads as closed
    EXPECT_EQ(fcntl(old_handle, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

// With a stall limit a send that moves no byte for that long (library clock) fails as timed out; a send
// that keeps moving, however slowly, goes on. The library clock all but stands still (a real second is a
// millisecond of it) and the test moves it by hand, half a limit at a time, so that how long the machine
// takes to move the bytes counts for nothing.
TEST_F(BlNetworkTest, SendStallLimitFailsOnlyASendThatMovesNothing) {
    bl::BlClock::SetScale(0.001);
    // Small socket buffers (the peer's taken from the listener, so that the connection is made with it):
    // together they hold far less than the peer's chunk, so the peer cannot take a chunk before the send
    // has moved most of it.
    const int small = 16 * 1024;
    const size_t kChunk = 256 * 1024;
    ASSERT_EQ(setsockopt(listener_.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    bl::BlNetwork net;
    Connect(&net);
    ASSERT_EQ(setsockopt(net.GetSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    net.SetSendStallLimit(2000);
    const std::vector<char> data = Pattern(6 * kChunk);

    // The peer lets 500 ms of the clock pass before each chunk it takes: the send moves bytes between any
    // two such steps, lasts several limits, and succeeds.
    std::atomic<bool> reading{true};
    std::thread reader([&] {
        std::vector<char> chunk(kChunk);
        size_t total = 0;
        while (reading.load() && total < data.size()) {
            bl::BlClock::AdvanceFake(500);
            if (!bltest::ReadAll(peer_, chunk.data(), std::min(chunk.size(), data.size() - total))) break;
            total += chunk.size();
        }
    });
    const int64_t start = bl::BlClock::MonotonicNow() / 10000;
    EXPECT_EQ(net.NetSend(static_cast<int>(data.size()), data.data(), false), 0);
    EXPECT_GT(bl::BlClock::MonotonicNow() / 10000 - start, 2000);
    reading = false;
    reader.join();

    // A peer that reads nothing: the send fails once nothing moved for the limit, and no later. A local
    // socket pair carries it, since once its buffers are full nothing moves at all (a TCP connection still
    // lets bytes through now and then on its own timers, which would move the stall's start). The sender
    // looks at the clock between polls of at most 100 real ms. The clock is moved on 100 ms at a time, each
    // step only once the sender has had its look at the one before, up to a quarter limit past the limit,
    // and there it stands: a send that waits longer than the limit would wait for ever. The test gives up
    // on such a send after a real bound that no sound run comes near, and ends it.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const int silent_peer = pair[1];
    bl::BlNetwork stalled;
    ASSERT_EQ(stalled.NetAttach(pair[0]), 0);  // closed with it
    constexpr int64_t kLimit = 2000;
    stalled.SetSendStallLimit(kLimit);
    bl::BlConsole::Capture capture;
    const int64_t start_ms = bl::BlClock::MonotonicNow() / 10000;
    std::atomic<bool> started{false};
    std::string sender_id;
    std::atomic<int> result{1};
    std::atomic<int64_t> took{-1};
    std::thread sender([&] {
        sender_id = bltest::OwnThreadId();
        started = true;
        result = stalled.NetSend(static_cast<int>(data.size()), data.data(), false);
        took = bl::BlClock::MonotonicNow() / 10000 - start_ms;
    });
    while (!started.load()) std::this_thread::yield();
    constexpr int64_t kStep = 100, kClockStands = kLimit + kLimit / 4;
    int64_t moved = 0;
    // Each step waits until the sender sleeps in poll in a sleep that began after the step before (its
    // count of sleeps, read after that step, has grown): it has looked at the clock in between. Only a look
    // taken just before a step, whose poll begins just after it, passes for a later one; the sender's next
    // look sees the step, so the send ends at most one step past the limit.
    long sleeps_after_step = -1;  // no step yet
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (took.load() < 0 && std::chrono::steady_clock::now() < give_up) {
        if (moved < kClockStands && bltest::SleepsInPoll(sender_id) &&
            bltest::SleepCount(sender_id) > sleeps_after_step) {
            bl::BlClock::AdvanceFake(kStep);
            moved += kStep;
            sleeps_after_step = bltest::SleepCount(sender_id);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (took.load() < 0) {
        ADD_FAILURE() << "the send waited on with the clock standing " << moved << " ms after it stalled";
        bl::BlClock::AdvanceFake(100 * kClockStands);
        shutdown(silent_peer, SHUT_RDWR);  // and a send that blocks regardless fails
    }
    sender.join();
    close(silent_peer);
    EXPECT_EQ(result.load(), -1);
    EXPECT_GE(took.load(), kLimit);
    // No later than one step past the limit: besides the steps the clock creeps a millisecond a real second,
    // which adds at most 30 before the give-up.
    EXPECT_LE(took.load(), kLimit + kStep + 50);
    EXPECT_EQ(stalled.GetStatus(), BL_NET_ERROR);
    EXPECT_NE(capture.Err().find("send error:10060\n"), std::string::npos) << capture.Err();
}

// NetInterrupt ends a receive blocked on the socket but leaves the number open for its owner.
TEST_F(BlNetworkTest, InterruptEndsABlockedCallAndKeepsTheSocket) {
    bl::BlNetwork net;
    Connect(&net);
    const int handle = net.GetSocket();
    std::atomic<long> tid{0};
    std::atomic<int> result{1};
    std::thread receiver([&] {
        tid.store(syscall(SYS_gettid));
        char buffer[4];
        result.store(net.NetRecv(4, buffer, 0));
    });
    while (tid.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(WaitUntilBlocked(tid.load()));
    EXPECT_EQ(net.NetInterrupt(), 0);
    receiver.join();
    EXPECT_EQ(result.load(), -2);
    EXPECT_EQ(net.GetSocket(), handle);
    EXPECT_TRUE(net.IsConnected());
    EXPECT_NE(fcntl(handle, F_GETFD), -1);
    ASSERT_EQ(net.NetShutdown(), 0);
    EXPECT_EQ(net.NetInterrupt(), -1);  // no socket any more
}

}  // namespace
