// The host's process-wide state outlives the destructors of statics: a thread (the disk service's notifier
// asks for the host directory every 50 ms) may still use it while the process exits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "winhost/winhost.h"

using namespace winhost;

namespace {

// Waits up to `bound` for the child; its exit status, or -1 when it had to be killed or ended by a signal.
int WaitChild(pid_t pid, std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 || std::chrono::steady_clock::now() > until) break;
        std::this_thread::yield();
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

}  // namespace

// Each child selects a directory whose name is too long to sit inside the string object, keeps a thread
// reading it, and exits. Under AddressSanitizer a read of the freed name ends the child with an error
// instead of 0; several children make the race likely to show.
TEST(WinhostProcesses, HostDirectoryStaysReadableWhileTheProcessExits) {
    for (int child = 0; child < 8; ++child) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            SetHostDir("/tmp/winhost-exit-test-a-directory-name-longer-than-the-inline-buffer");
            static std::atomic<bool> started{false};
            std::thread([] {
                for (;;) {
                    std::string dir = HostDir();
                    if (dir.empty()) std::_Exit(3);
                    started.store(true);
                }
            }).detach();
            while (!started.load()) std::this_thread::yield();
            std::exit(0);
        }
        EXPECT_EQ(0, WaitChild(pid, std::chrono::seconds(20))) << "child " << child;
    }
}
