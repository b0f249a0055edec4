#include "agent/qdisk/qov_qdisk_basic_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "basic/bl_console.h"
#include "tests/agent_qdisk/qdisk_test_host.h"
#include "winhost/wh_device_file.h"

namespace {

using qdtest::kBase;

class QdiskBasic : public ::testing::Test {
  protected:
    qdtest::QdiskHost disk;
    QovQdiskBasicIntf io;
};

TEST_F(QdiskBasic, ReadCopiesOnlyTheAskedBytesOfTheWholeSector) {
    std::vector<uint8_t> sector(512);
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i + 1);
    disk.Write(kBase, sector);
    uint8_t out[32];
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(io.qdisk_read(disk.Device().c_str(), kBase, out, 16), 0);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], i + 1);
    for (int i = 16; i < 32; ++i) EXPECT_EQ(out[i], 0xEE) << "guard byte " << i;
    EXPECT_EQ(winhost::OpenDeviceHandles(), 0);
}

TEST_F(QdiskBasic, WriteReplacesTheWholeSectorAndLeavesItsNeighbours) {
    disk.Write(kBase, std::vector<uint8_t>(1536, 0xFF));
    const uint8_t stamp[8] = {5, 0, 0, 0, 0, 0, 0, 0};
    ASSERT_EQ(io.qdisk_write(disk.Device().c_str(), kBase + 512, stamp, 8), 0);
    auto area = disk.Read(kBase, 1536);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(area[i], 0xFF) << i;
    EXPECT_EQ(area[512], 5);
    for (int i = 513; i < 1024; ++i) ASSERT_EQ(area[i], 0) << i;
    for (int i = 1024; i < 1536; ++i) ASSERT_EQ(area[i], 0xFF) << i;

    // Length 0 clears one sector; 513 bytes take two.
    ASSERT_EQ(io.qdisk_write(disk.Device().c_str(), kBase + 1024, stamp, 0), 0);
    area = disk.Read(kBase, 1536);
    for (int i = 1024; i < 1536; ++i) ASSERT_EQ(area[i], 0) << i;
    std::vector<uint8_t> long_block(513, 0x11);
    disk.Write(kBase, std::vector<uint8_t>(1536, 0xFF));
    ASSERT_EQ(io.qdisk_write(disk.Device().c_str(), kBase, long_block.data(), 513), 0);
    area = disk.Read(kBase, 1536);
    EXPECT_EQ(area[512], 0x11);
    EXPECT_EQ(area[513], 0);
    EXPECT_EQ(area[1023], 0);
    EXPECT_EQ(area[1024], 0xFF);
}

TEST_F(QdiskBasic, FailuresGiveMinusOneAndCloseTheDevice) {
    uint8_t block[16] = {1};
    // Misaligned: a warning, then the device refuses the transfer.
    EXPECT_EQ(io.qdisk_write(disk.Device().c_str(), 100, block, 16), -1);
    EXPECT_EQ(io.qdisk_read(disk.Device().c_str(), 100, block, 16), -1);
    // Negative position and past the end.
    EXPECT_EQ(io.qdisk_write(disk.Device().c_str(), -512, block, 16), -1);
    EXPECT_EQ(io.qdisk_write(disk.Device().c_str(), static_cast<int64_t>(qdtest::kDiskSize), block, 16), -1);
    // A staged write failure of that disk.
    disk.host.SetCallFault("WriteFile@disk" + std::to_string(disk.disk_number), 1117, 0, 1);
    EXPECT_EQ(io.qdisk_write(disk.Device().c_str(), kBase, block, 16), -1);
    EXPECT_EQ(io.qdisk_write(disk.Device().c_str(), kBase, block, 16), 0);
    // No such drive.
    EXPECT_EQ(io.qdisk_test("\\\\?\\PhysicalDrive97"), -1);
    EXPECT_EQ(io.qdisk_read("\\\\?\\PhysicalDrive97", kBase, block, 16), -1);
    EXPECT_EQ(winhost::OpenDeviceHandles(), 0);
}

TEST_F(QdiskBasic, TheOpenIsExclusive) {
    winhost::HANDLE held = winhost::INVALID_HANDLE_VALUE;
    ASSERT_EQ(io.qdisk_open(disk.Device().c_str(), held), 0);
    {
        // The failure is logged with the system error code and that code's system text.
        bl::BlConsole::Capture capture;
        EXPECT_EQ(io.qdisk_test(disk.Device().c_str()), -1);
        const std::string log = capture.Err();
        EXPECT_NE(log.find("can not open the disk " + disk.Device() +
                           ",err:20 The process cannot access the file because it is being used by another "
                           "process.\n"),
                  std::string::npos)
            << log;
    }
    uint8_t block[8] = {0};
    EXPECT_EQ(io.qdisk_write(disk.Device().c_str(), kBase, block, 8), -1);
    io.qdisk_close(held);
    EXPECT_EQ(io.qdisk_test(disk.Device().c_str()), 0);
    winhost::HANDLE none = winhost::INVALID_HANDLE_VALUE;
    EXPECT_EQ(io.qdisk_close(none), 0);
    EXPECT_EQ(winhost::OpenDeviceHandles(), 0);
}

TEST(QdiskGetName, FindsTheFirstDiskWithTheSerial) {
    auto disk = [](const char* name, const char* serial, int status) {
        bl::BlSanDiskInfo d;
        d.name = name;
        d.serialId = serial;
        d.status = status;
        d.totalSize = 4096;
        return d;
    };
    struct Case {
        const char* serial;
        int scan_result;
        int expected;
        const char* name;
    } cases[] = {
        {"LUN-A", 0, 0, "\\\\?\\PhysicalDrive3"},
        {"LUN-B", 0, 6050, ""},  // first offline, then online
        {"lun-a", 0, 6048, ""},
        {"LUN-X", 0, 6048, ""},
        {"LUN-A", 1234, 1234, ""},
        // An empty serial names no disk, not the local disk without a serial listed first; nor does none.
        {"", 0, 6048, ""},
        {nullptr, 0, 6048, ""},
    };
    for (const Case& c : cases) {
        const std::string label = c.serial ? std::string("'") + c.serial + "'" : "no serial";
        QovQdiskBasicIntf::SetScanFunction([&](std::vector<bl::BlSanDiskInfo>& disks) {
            disks = {disk("\\\\?\\PhysicalDrive0", "", 1), disk("\\\\?\\PhysicalDrive1", "LUN-B", 2),
                     disk("\\\\?\\PhysicalDrive3", "LUN-A", 1), disk("\\\\?\\PhysicalDrive4", "LUN-B", 1)};
            return c.scan_result;
        });
        char name[256] = {0};
        uint64_t size = 0;
        QovQdiskBasicIntf io;
        EXPECT_EQ(io.qdisk_getname(c.serial, name, &size), c.expected) << label;
        EXPECT_STREQ(name, c.name) << label;
        EXPECT_EQ(size, c.expected == 0 ? 4096u : 0u) << label;
    }
    QovQdiskBasicIntf::SetScanFunction(nullptr);
}

TEST_F(QdiskBasic, TheStorageScanFindsTheDiskBySerial) {
    char name[256] = {0};
    uint64_t size = 0;
    ASSERT_EQ(io.qdisk_getname(qdtest::kSerial, name, &size), 0);
    EXPECT_EQ(std::string(name), disk.Device());
    EXPECT_EQ(size, qdtest::kDiskSize);
    disk.host.Update([&](winhost::HostState& s) { s.storage.FindDisk(disk.disk_number)->status = 4; });  // offline
    EXPECT_EQ(io.qdisk_getname(qdtest::kSerial, name), 6050);
}

}  // namespace

namespace {

TEST(QdiskBoundedTransferThreads, OnlyATransferThatOutlivedItsWaitBlocksTheOthers) {
    std::atomic<bool> release{false};
    std::atomic<bool> started{false};
    // A slow transfer of one thread does not make the other thread's transfer fail.
    std::thread slow([&] {
        EXPECT_EQ(QdiskBoundedTransfer(
                      "disk-a",
                      [&] {
                          started = true;
                          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          return 0;
                      },
                      60000),
                  0);
    });
    ASSERT_TRUE(qdtest::WaitFor([&] { return started.load(); }));
    std::thread other([&] { EXPECT_EQ(QdiskBoundedTransfer("disk-a", [] { return 7; }, 60000), 7); });
    release = true;
    slow.join();
    other.join();

    // A transfer that outlives its wait counts as failed, and so does a call whose own limit passes while
    // it still hangs.
    release = false;
    started = false;
    // Its caller gives up after 10 ms; a helper that starts only after that skips the work instead (see
    // below), so it is asked again until the work really hangs.
    ASSERT_TRUE(qdtest::WaitFor([&] {
        EXPECT_EQ(QdiskBoundedTransfer(
                      "disk-a",
                      [&] {
                          started = true;
                          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          return 0;
                      },
                      10),
                  -1);
        return started.load();
    }));
    std::atomic<bool> ran{false};
    EXPECT_EQ(QdiskBoundedTransfer("disk-a", [&] { return ran = true, 0; }, 10), -1);
    // A call whose limit outlasts the hang is carried out once the hanging transfer ends.
    std::atomic<int> after_result{-2};
    std::thread after([&] { after_result = QdiskBoundedTransfer("disk-a", [] { return 5; }, 60000); });
    release = true;
    after.join();
    EXPECT_EQ(after_result.load(), 5);
    EXPECT_TRUE(QdiskAwaitTransfers(10000));
    EXPECT_FALSE(ran.load()) << "a transfer given up on while another hung is never carried out";

    // A transfer queued behind a slow one whose caller gave up is never carried out.
    release = false;
    started = false;
    std::thread holder([&] {
        EXPECT_EQ(QdiskBoundedTransfer(
                      "disk-a",
                      [&] {
                          started = true;
                          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          return 0;
                      },
                      60000),
                  0);
    });
    ASSERT_TRUE(qdtest::WaitFor([&] { return started.load(); }));
    std::atomic<bool> late{false};
    EXPECT_EQ(QdiskBoundedTransfer("disk-a", [&] { return late = true, 0; }, 10), -1);
    release = true;
    holder.join();
    EXPECT_TRUE(QdiskAwaitTransfers(10000));
    EXPECT_FALSE(late.load());
    EXPECT_EQ(QdiskBoundedTransfer("disk-a", [] { return 3; }, 60000), 3);
    EXPECT_TRUE(QdiskAwaitTransfers(10000));
}

}  // namespace

namespace {

// Each disk has its own lock and its own wait: a transfer hanging on one disk (its caller gave up) keeps
// further transfers of that disk out and holds up no other disk; transfers of two disks run side by side,
// those of one disk never overlap; a disk's state goes once its transfers have ended.
TEST(QdiskBoundedTransferThreads, AHangingDiskHoldsUpOnlyItself) {
    // Owned by the hanging work too: it outlives this test when an assertion ends it early.
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto started = std::make_shared<std::atomic<bool>>(false);
    // Its caller gives up after 10 ms; asked again until the work really hangs (see above).
    ASSERT_TRUE(qdtest::WaitFor([&] {
        EXPECT_EQ(QdiskBoundedTransfer(
                      "disk-stalled",
                      [release, started] {
                          *started = true;
                          while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                          return 0;
                      },
                      10),
                  -1);
        return started->load();
    }));
    EXPECT_EQ(QdiskTransferDisks(), 1u);

    // Another disk is served at once (a wait of its own limit, 2 s, would fail it), again and again.
    for (int i = 0; i < 20; ++i) ASSERT_EQ(QdiskBoundedTransfer("disk-healthy", [] { return 7; }, 2000), 7) << i;
    // The stalled disk still refuses, without carrying the work out.
    auto ran = std::make_shared<std::atomic<bool>>(false);
    EXPECT_EQ(QdiskBoundedTransfer("disk-stalled", [ran] { return *ran = true, 0; }, 10), -1);

    // Two disks at once: each transfer waits (within a bound) to see the other one running.
    std::atomic<bool> in_b{false};
    std::atomic<bool> in_c{false};
    auto meet = [](std::atomic<bool>& mine, std::atomic<bool>& other) {
        mine = true;
        return qdtest::WaitFor([&] { return other.load(); }, std::chrono::seconds(5)) ? 1 : 0;
    };
    std::atomic<int> b_result{-2};
    std::thread b([&] { b_result = QdiskBoundedTransfer("disk-b", [&] { return meet(in_b, in_c); }, 60000); });
    EXPECT_EQ(QdiskBoundedTransfer("disk-c", [&] { return meet(in_c, in_b); }, 60000), 1);
    b.join();
    EXPECT_EQ(b_result.load(), 1) << "transfers of two disks ran one after the other";

    // One disk from four threads: never two transfers inside at once.
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> users;
    for (int u = 0; u < 4; ++u) {
        users.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                EXPECT_EQ(QdiskBoundedTransfer(
                              "disk-b",
                              [&] {
                                  int now = ++inside;
                                  int seen = most.load();
                                  while (now > seen && !most.compare_exchange_weak(seen, now)) {
                                  }
                                  std::this_thread::sleep_for(std::chrono::microseconds(200));
                                  --inside;
                                  return 0;
                              },
                              60000),
                          0);
            }
        });
    }
    for (std::thread& t : users) t.join();
    EXPECT_EQ(most.load(), 1);

    *release = true;
    EXPECT_TRUE(QdiskAwaitTransfers(10000));
    EXPECT_FALSE(ran->load());
    // Nothing is kept for a disk once its transfers ended, however many disks were named.
    for (int n = 0; n < 500; ++n)
        ASSERT_EQ(QdiskBoundedTransfer("\\\\?\\PhysicalDrive" + std::to_string(n), [] { return 0; }, 60000), 0);
    EXPECT_TRUE(QdiskAwaitTransfers(10000));
    EXPECT_EQ(QdiskTransferDisks(), 0u);
}

}  // namespace
