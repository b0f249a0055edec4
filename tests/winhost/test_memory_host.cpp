// The in-memory host: the facilities act on a state kept in the process, with no state file and no lock file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/winhost/registry_counter.h"
#include "winhost/winhost.h"
#include "winhost/wh_host_counters.h"

using namespace winhost;

namespace {

const char kCounterKey[] = "SOFTWARE\\MemoryCounter";
const wh_test::RegistryCounter kCounter(kCounterKey);

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

DWORD ServiceState(const char* name) {
    DWORD state = 0;
    ReadHost([&](const HostState& s) {
        const SvcRecord* svc = const_cast<HostState&>(s).FindService(name);
        state = svc ? svc->state : 0;
    });
    return state;
}

}  // namespace

TEST(WinhostMemoryHost, FacilitiesActOnTheStateInMemoryWithoutStateOrLockFile) {
    ResetHostCounters();
    std::string dir;
    {
        MemoryHost host;
        dir = host.Dir();
        ASSERT_FALSE(dir.empty());
        EXPECT_TRUE(MemoryHostInUse());
        EXPECT_EQ(dir, HostDir());
        // The files beside the state are there: the drives and every disk's image.
        EXPECT_TRUE(Exists(dir + "/drives/C/Windows/system32"));
        for (const DiskRecord& disk : host.State().storage.disks)
            EXPECT_TRUE(Exists(dir + "/disks/disk" + std::to_string(disk.number) + ".img")) << disk.number;

        const uint64_t generation = host.State().generation;
        ASSERT_TRUE(kCounter.Increment());
        ASSERT_TRUE(kCounter.Increment());
        EXPECT_EQ(2u, kCounter.Value());
        EXPECT_GT(host.State().generation, generation);  // every change raises it, as with the file

        // An update that returns false leaves no trace here either.
        EXPECT_EQ(ERROR_SUCCESS, UpdateHost([](HostState& s) {
                      s.system.computer_name = "CHANGED";
                      return false;
                  }));
        EXPECT_NE("CHANGED", host.State().system.computer_name);

        EXPECT_FALSE(Exists(dir + "/host.json"));
        EXPECT_FALSE(Exists(dir + "/host.lock"));
        const HostCounters counters = GetHostCounters();
        EXPECT_EQ(0u, counters.reloads);
        EXPECT_EQ(0u, counters.stores);
        EXPECT_GT(counters.updates, 0u);
    }
    EXPECT_FALSE(MemoryHostInUse());
    EXPECT_FALSE(Exists(dir));
    EXPECT_NE(dir, HostDir());
}

TEST(WinhostMemoryHost, ResetPutsTheMachineBack) {
    HostState initial = DefaultMachine();
    ASSERT_FALSE(initial.services.empty());
    const std::string name = initial.services.front().name;
    initial.services.front().state = SERVICE_RUNNING;
    MemoryHost host(initial);
    ASSERT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(name.c_str()));

    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(nullptr, manager);
    SC_HANDLE service = OpenServiceA(manager, name.c_str(), SERVICE_ALL_ACCESS);
    ASSERT_NE(nullptr, service);
    SERVICE_STATUS status;
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    EXPECT_NE(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(name.c_str()));

    host.Reset(initial);
    EXPECT_EQ(static_cast<DWORD>(SERVICE_RUNNING), ServiceState(name.c_str()));
}

TEST(WinhostMemoryHost, TransactionWritesBackOnceAndOnlyWhenChanged) {
    MemoryHost host;
    const uint64_t generation = host.State().generation;
    {
        HostTransaction transaction;
        ASSERT_TRUE(transaction.Ok());
        ASSERT_TRUE(kCounter.Increment());
        ASSERT_TRUE(kCounter.Increment());
        EXPECT_EQ(ERROR_SUCCESS, transaction.End());
    }
    EXPECT_EQ(2u, kCounter.Value());
    EXPECT_EQ(generation + 1, host.State().generation);
    {
        HostTransaction transaction;
        EXPECT_EQ(2u, kCounter.Value());
    }
    EXPECT_EQ(generation + 1, host.State().generation);
    EXPECT_FALSE(Exists(host.Dir() + "/host.json"));
}

// Threads share the one state under the in-process lock: none of their read-modify-writes is lost.
TEST(WinhostConcurrency, MemoryHostTransactionsOfThreadsLoseNoIncrement) {
    MemoryHost host;
    constexpr int kThreads = 4, kIncrements = 50;
    kCounter.IncrementFromThreads(kThreads, kIncrements);
    EXPECT_EQ(static_cast<DWORD>(kThreads * kIncrements), kCounter.Value());
}

// The file mode stays the default: a scoped host after a memory host is a file again.
TEST(WinhostMemoryHost, FileModeComesBackAfterIt) {
    { MemoryHost host; }
    ScopedHost scoped;
    ASSERT_TRUE(kCounter.Increment());
    EXPECT_TRUE(Exists(scoped.Dir() + "/host.json"));
    EXPECT_EQ(1u, kCounter.Value());
}

// A change of the disk model alone: made on a copy (false leaves no trace), the rest of the state as it was,
// the generation raised once; the same on an in-memory host, a file host and inside a transaction.
TEST(WinhostMemoryHost, ADiskModelChangeTouchesTheModelAlone) {
    enum Kind { kMemory, kFile, kTransaction };
    for (Kind kind : {kMemory, kFile, kTransaction}) {
        SCOPED_TRACE(kind);
        std::unique_ptr<MemoryHost> memory;
        std::unique_ptr<ScopedHost> file;
        if (kind == kFile)
            file = std::make_unique<ScopedHost>();
        else
            memory = std::make_unique<MemoryHost>();
        ASSERT_TRUE(kCounter.Increment());
        auto state = [&] { return memory ? memory->State() : file->State(); };
        const HostState before = state();
        ASSERT_FALSE(before.storage.disks.empty());
        const uint32_t size_before = static_cast<uint32_t>(before.storage.disks[0].size);
        std::unique_ptr<HostTransaction> transaction;
        if (kind == kTransaction) transaction = std::make_unique<HostTransaction>();

        DWORD nested = ERROR_SUCCESS;
        EXPECT_EQ(ERROR_SUCCESS, UpdateDiskModel([&](DiskModel& m) {
                      m.disks[0].size += 4096;
                      m.disks.pop_back();
                      nested = ReadHost([](const HostState&) {});
                      return false;
                  }));
        EXPECT_EQ(static_cast<DWORD>(ERROR_NOT_READY), nested);  // no host call from inside a change
        EXPECT_EQ(ERROR_SUCCESS, UpdateDiskModel([&](DiskModel& m) {
                      m.disks[0].vendor = "Changed";
                      return true;
                  }));
        if (transaction) {
            EXPECT_EQ(ERROR_SUCCESS, transaction->End());
        }

        const HostState after = state();
        EXPECT_EQ(before.generation + 1, after.generation);
        ASSERT_EQ(before.storage.disks.size(), after.storage.disks.size());
        EXPECT_EQ(size_before, static_cast<uint32_t>(after.storage.disks[0].size));
        EXPECT_EQ("Changed", after.storage.disks[0].vendor);
        EXPECT_EQ(before.storage.disks[1].vendor, after.storage.disks[1].vendor);
        EXPECT_EQ(before.system.computer_name, after.system.computer_name);
        EXPECT_EQ(1u, kCounter.Value());
    }
}
