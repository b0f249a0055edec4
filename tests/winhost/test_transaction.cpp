// Host transactions: several facility calls under one hold of the host's lock, written back once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/winhost/registry_counter.h"
#include "winhost/winhost.h"

using namespace winhost;

namespace {

// One counter key shared by every test; each test starts a fresh ScopedHost, and the read-only
// test expects the counter to start at zero.
const char kCounterKey[] = "SOFTWARE\\Counter";
const wh_test::RegistryCounter kCounter(kCounterKey);

// Reads the whole file into one string, so a search covers all of it.
std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each write of the host moves this number, so the difference between two reads counts the writes.
uint64_t Generation(const ScopedHost& host) {
    return host.State().generation;
}

}  // namespace

TEST(WinhostTransaction, CallsInsideActOnTheHeldStateWrittenBackOnce) {
    ScopedHost host;
    const std::string file = host.Dir() + "/host.json";
    const uint64_t before = Generation(host);
    {
        HostTransaction transaction;
        ASSERT_TRUE(transaction.Ok());
        // Registry, IP helper and command runner calls all go to the held state.
        ASSERT_TRUE(kCounter.Increment());
        ASSERT_TRUE(kCounter.Increment());
        IPAddr ip = 0, mask = 0;
        TextToIp("192.0.2.99", &ip);
        TextToIp("255.255.255.0", &mask);
        ULONG context = 0, instance = 0;
        ASSERT_EQ(ERROR_SUCCESS, AddIPAddress(ip, mask, 11, &context, &instance));
        // Reads inside the transaction see its own increments before anything is written back.
        EXPECT_EQ(2u, kCounter.Value());
        // A transaction begun inside joins this one.
        {
            HostTransaction inner;
            EXPECT_TRUE(inner.Ok());
            EXPECT_TRUE(kCounter.Increment());
            // The inner End leaves the write to the outer transaction, which is why the file
            // checks below still find neither change.
            EXPECT_EQ(ERROR_SUCCESS, inner.End());
        }
        EXPECT_EQ(3u, kCounter.Value());
        // Nothing reached the file yet.
        EXPECT_EQ(std::string::npos, FileText(file).find("192.0.2.99"));
        EXPECT_EQ(std::string::npos, FileText(file).find("Counter"));
        EXPECT_EQ(ERROR_SUCCESS, transaction.End());
        // Once ended, the transaction no longer reports itself usable.
        EXPECT_FALSE(transaction.Ok());
    }
    EXPECT_EQ(before + 1, Generation(host));  // one write for all the changes
    EXPECT_EQ(3u, kCounter.Value());
    HostState state = host.State();
    const AdapterRecord* adapter = state.FindAdapterByIndex(11);
    ASSERT_NE(nullptr, adapter);
    // Adapter 11 already held one address; the one added inside the transaction makes two.
    EXPECT_EQ(2u, adapter->addresses.size());
}

TEST(WinhostTransaction, OnlyReadsLeaveTheFileAlone) {
    ScopedHost host;
    const std::string file = host.Dir() + "/host.json";
    struct stat before {};
    // Writing the host replaces its file, so an unchanged inode number after the block means
    // nothing was written.
    ASSERT_EQ(0, stat(file.c_str(), &before));
    {
        HostTransaction transaction;
        ASSERT_TRUE(transaction.Ok());
        EXPECT_EQ(0u, kCounter.Value());
        // An update that returns false changes nothing, inside a transaction as outside.
        EXPECT_EQ(ERROR_SUCCESS, UpdateHost([](HostState& s) {
                      s.system.computer_name = "CHANGED";
                      return false;
                  }));
        ReadHost([](const HostState& s) { EXPECT_NE("CHANGED", s.system.computer_name); });
    }
    struct stat after {};
    ASSERT_EQ(0, stat(file.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
}

TEST(WinhostTransaction, AHostThatCannotBeReadFailsEveryCallInside) {
    // /dev/null is not a directory, so nothing beneath it can be read or created.
    SetHostDir("/dev/null/winhost-no-host");
    {
        HostTransaction transaction;
        EXPECT_FALSE(transaction.Ok());
        HKEY key = nullptr;
        // The registry call fails because the transaction never got a state to act on.
        EXPECT_NE(static_cast<LONG>(ERROR_SUCCESS), RegCreateKeyA(HKEY_LOCAL_MACHINE, kCounterKey, &key));
        EXPECT_EQ(ERROR_NOT_READY, ReadHost([](const HostState&) {}));
        EXPECT_EQ(ERROR_NOT_READY, UpdateHost([](HostState&) { return true; }));
        EXPECT_EQ(ERROR_NOT_READY, transaction.End());
    }
    SetHostDir("");
}

// Each thread's read-modify-write through separate calls is one step when a transaction holds it.
TEST(WinhostConcurrency, TransactionsOfThreadsLoseNoIncrement) {
    ScopedHost host;
    // Four threads of thirty increments each should leave the counter at 120.
    constexpr int kThreads = 4, kIncrements = 30;
    kCounter.IncrementFromThreads(kThreads, kIncrements);
    EXPECT_EQ(static_cast<DWORD>(kThreads * kIncrements), kCounter.Value());
}

// The same across processes: the transaction holds the file lock too.
TEST(WinhostProcesses, TransactionsOfTwoProcessesLoseNoIncrement) {
    ScopedHost host;
    constexpr int kProcesses = 2, kIncrements = 150;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child runs its own transactions against the same host folder; only the file lock
        // keeps the two processes from losing an increment.
        pid_t pid = fork();
        if (pid == 0) {
            int failures = 0;
            for (int i = 0; i < kIncrements; ++i) {
                HostTransaction transaction;
                // Any failed increment or End marks the child as failed through its exit code.
                if (!kCounter.Increment() || transaction.End() != ERROR_SUCCESS) ++failures;
            }
            // _exit ends the child without running the exit handlers it inherited from the parent.
            _exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Two processes of 150 increments each should leave the counter at 300.
    EXPECT_EQ(static_cast<DWORD>(kProcesses * kIncrements), kCounter.Value());
}
