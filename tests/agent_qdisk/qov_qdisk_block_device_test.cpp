// The quorum disk on a real Linux block device: a loop device over a temporary file, made by the test when
// it runs as root with /dev/loop-control (skipped with the reason otherwise). The agent's side opens the
// device exclusively (O_EXCL) and unbuffered (O_DIRECT); the test plays the outside party, another host on
// the SAN: it opens the device without O_EXCL and reads and writes it with O_DIRECT, past the page cache.
// The bytes it expects are written out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agent/messages/qov_message.h"
#include "agent/qdisk/qov_agent_qdisk.h"
#include "agent/qdisk/qov_qdisk_basic_win.h"
#include "basic/bl_clock.h"
#include "tests/agent_qdisk/qdisk_test_host.h"
#include "tests/basic/bl_test_dir.h"
#include "winhost/wh_device_file.h"
#include "winhost/wh_error.h"

namespace {

constexpr uint64_t kDeviceSize = 1 << 20;
constexpr int64_t kBase = 65536;

// A loop device with 512-byte sectors over a file in a temporary directory; detached when destroyed.
class LoopDevice {
  public:
    LoopDevice() {
        if (geteuid() != 0) {
            reason_ = "making a loop device needs root";
            return;
        }
        if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
            reason_ = "no /dev/loop-control";
            return;
        }
        const std::string backing = dir_ / "disk.img";
        int file = ::open(backing.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (file < 0 || ::ftruncate(file, kDeviceSize) != 0) {
            reason_ = "cannot create the backing file " + backing;
            if (file >= 0) ::close(file);
            return;
        }
        int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        reason_ = "no free loop device";
        // Another program may take the free device between the question and the set-up: ask again.
        for (int attempt = 0; control >= 0 && attempt < 16 && path_.empty(); ++attempt) {
            int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                reason_ = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
                break;
            }
            const std::string path = "/dev/loop" + std::to_string(number);
            int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                reason_ = "cannot open " + path + ": " + std::strerror(errno);
                break;
            }
            loop_config config;
            std::memset(&config, 0, sizeof config);
            config.fd = static_cast<uint32_t>(file);
            config.block_size = 512;
            config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
                fd_ = fd;
                path_ = path;
            } else {
                reason_ = "LOOP_CONFIGURE on " + path + ": " + std::strerror(errno);
                ::close(fd);
                if (errno != EBUSY) break;
            }
        }
        if (control >= 0) ::close(control);
        ::close(file);
    }
    ~LoopDevice() {
        if (fd_ >= 0) {
            ::ioctl(fd_, LOOP_CLR_FD, 0);
            ::close(fd_);
        }
    }
    LoopDevice(const LoopDevice&) = delete;
    LoopDevice& operator=(const LoopDevice&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& reason() const { return reason_; }
    const std::string& path() const { return path_; }

    // The outside party: unbuffered, not exclusive, through a sector-aligned buffer, whole sectors.
    std::vector<uint8_t> Read(int64_t offset, size_t len) const {
        std::vector<uint8_t> out(len, 0);
        const size_t whole = (len + 511) / 512 * 512;
        Transfer(whole, [&](int fd, void* buffer) {
            if (::pread(fd, buffer, whole, offset) == static_cast<ssize_t>(whole)) std::memcpy(out.data(), buffer, len);
        });
        return out;
    }
    void Write(int64_t offset, const std::vector<uint8_t>& bytes) const {
        bool written = false;
        Transfer(bytes.size(), [&](int fd, void* buffer) {
            std::memcpy(buffer, bytes.data(), bytes.size());
            written = ::pwrite(fd, buffer, bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
        });
        ASSERT_TRUE(written) << path_;
    }
    int64_t Stamp() const {
        return static_cast<int64_t>(qdtest::GetLe(Read(kBase + 512, 8), 0, 8));
    }

  private:
    template <typename F>
    void Transfer(size_t len, F work) const {
        int fd = ::open(path_.c_str(), O_RDWR | O_DIRECT | O_CLOEXEC);
        if (fd < 0) return;
        void* buffer = nullptr;
        if (::posix_memalign(&buffer, 4096, len) == 0) {
            work(fd, buffer);
            std::free(buffer);
        }
        ::close(fd);
    }

    bl_test::TempDir dir_;
    std::string reason_;
    std::string path_;
    int fd_ = -1;
};

// The command sector as the outside party writes it: magic 881004, seq, cmd 1 (stop all), reserved, zeros.
std::vector<uint8_t> StopAllSector(uint8_t seq) {
    std::vector<uint8_t> sector = {0x6C, 0x71, 0x0D, 0x00, seq, 0x00, 0x00, 0x00,
                                   0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    sector.resize(512, 0x00);
    return sector;
}

// A sector of the agent's: the block's bytes, then zeros to 512.
std::vector<uint8_t> Sector(std::vector<uint8_t> block) {
    block.resize(512, 0x00);
    return block;
}

// The device held exclusively by someone else (a mount, a tool): an O_EXCL open of its own.
class ExclusiveHolder {
  public:
    explicit ExclusiveHolder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC)) {}
    ~ExclusiveHolder() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_;
};

class QdiskBlockDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!loop.ok()) GTEST_SKIP() << "no loop device for this test: " << loop.reason();
    }
    LoopDevice loop;
    QovQdiskBasicIntf io;
};

TEST_F(QdiskBlockDevice, RawIoOnTheDeviceByItsPathKeepsTheUnbufferedRulesAndTheExclusiveOpen) {
    winhost::ScopedHost host;
    const char* device = loop.path().c_str();
    loop.Write(kBase, std::vector<uint8_t>(1536, 0xFF));

    // A stamp of 5 at base + 512 replaces that sector only: 05 00 00 00 00 00 00 00, then 504 zeros.
    const int64_t five = 5;
    ASSERT_EQ(io.qdisk_write(device, kBase + 512, &five, 8), 0);
    EXPECT_EQ(loop.Read(kBase + 512, 512), Sector({0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(loop.Read(kBase, 512), std::vector<uint8_t>(512, 0xFF));
    EXPECT_EQ(loop.Read(kBase + 1024, 512), std::vector<uint8_t>(512, 0xFF));

    // The outside party's command comes back as its first 16 bytes.
    loop.Write(kBase, StopAllSector(7));
    QdiskCommandBlock block{};
    ASSERT_EQ(io.qdisk_read(device, kBase, &block, sizeof block), 0);
    EXPECT_EQ(block.magic, 881004u);
    EXPECT_EQ(block.seq, 7u);
    EXPECT_EQ(block.cmd, 1u);

    // A misaligned offset is warned about, tried, and refused.
    EXPECT_EQ(io.qdisk_write(device, 100, &five, 8), -1);
    EXPECT_EQ(io.qdisk_read(device, 100, &block, sizeof block), -1);

    // The unbuffered rules on a handle of the device: offsets, lengths and buffers sector-aligned; nothing
    // past the device's end.
    winhost::HANDLE h = winhost::CreateFileA(device, winhost::GENERIC_READ | winhost::GENERIC_WRITE, 0, nullptr,
                                             winhost::OPEN_EXISTING, winhost::FILE_FLAG_NO_BUFFERING, nullptr);
    ASSERT_NE(h, winhost::INVALID_HANDLE_VALUE);
    struct alignas(4096) Buffer {
        uint8_t bytes[1024];
    };
    auto buffer = std::make_unique<Buffer>();
    std::memset(buffer->bytes, 0x5A, sizeof buffer->bytes);
    winhost::DWORD n = 0;
    winhost::LARGE_INTEGER at;
    at.QuadPart = kBase + 1024;
    ASSERT_TRUE(winhost::SetFilePointerEx(h, at, nullptr, winhost::FILE_BEGIN));
    EXPECT_FALSE(winhost::WriteFile(h, buffer->bytes + 4, 512, &n, nullptr));
    EXPECT_EQ(winhost::GetLastError(), winhost::ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(winhost::WriteFile(h, buffer->bytes, 100, &n, nullptr));
    EXPECT_EQ(winhost::GetLastError(), winhost::ERROR_INVALID_PARAMETER);
    EXPECT_EQ(loop.Read(kBase + 1024, 512), std::vector<uint8_t>(512, 0xFF)) << "nothing moved";
    at.QuadPart = static_cast<int64_t>(kDeviceSize);
    ASSERT_TRUE(winhost::SetFilePointerEx(h, at, nullptr, winhost::FILE_BEGIN));
    EXPECT_FALSE(winhost::WriteFile(h, buffer->bytes, 512, &n, nullptr));
    EXPECT_EQ(winhost::GetLastError(), winhost::ERROR_SECTOR_NOT_FOUND);
    EXPECT_TRUE(winhost::ReadFile(h, buffer->bytes, 512, &n, nullptr));
    EXPECT_EQ(n, 0u);

    // While this host holds it, nobody opens it exclusively, but the outside party still reads it.
    int exclusive = ::open(device, O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_EQ(exclusive < 0 ? errno : 0, EBUSY);
    if (exclusive >= 0) ::close(exclusive);
    EXPECT_EQ(io.qdisk_test(device), -1);
    const std::vector<uint8_t> command = StopAllSector(7);
    EXPECT_EQ(loop.Read(kBase, 16), std::vector<uint8_t>(command.begin(), command.begin() + 16));
    winhost::CloseHandle(h);
    EXPECT_EQ(io.qdisk_test(device), 0);

    // Held exclusively elsewhere: this host's opens fail.
    {
        ExclusiveHolder other(device);
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(io.qdisk_test(device), -1);
        EXPECT_EQ(io.qdisk_write(device, kBase + 512, &five, 8), -1);
        EXPECT_EQ(winhost::CreateFileA(device, winhost::GENERIC_READ, 0, nullptr, winhost::OPEN_EXISTING,
                                       winhost::FILE_FLAG_NO_BUFFERING, nullptr),
                  winhost::INVALID_HANDLE_VALUE);
        EXPECT_EQ(winhost::GetLastError(), winhost::ERROR_SHARING_VIOLATION);
    }
    EXPECT_EQ(io.qdisk_test(device), 0);
    EXPECT_EQ(winhost::OpenDeviceHandles(), 0);
}

// The host's disk stands for the loop device: the manager finds it by serial through the storage scan as
// "\\?\PhysicalDriveN" and its threads write to and read from the device itself.
TEST_F(QdiskBlockDevice, ThreadsTheManagerWritesTheCounterAndAnswersCommandsOnTheDevice) {
    winhost::ScopedHost host;
    uint32_t number = 0;
    host.Update([&](winhost::HostState& s) {
        for (const auto& d : s.storage.disks) number = std::max(number, d.number + 1);
        winhost::DiskRecord disk;
        disk.number = number;
        disk.id = winhost::GuidFromName("qdisk-loop-disk");
        disk.size = kDeviceSize;
        disk.serial = "QLUN-LOOP";
        disk.partition_style = 0;  // raw
        disk.block_device = loop.path();
        s.storage.disks.push_back(disk);
    });
    EXPECT_EQ(winhost::DiskImagePath(number), loop.path());
    char name[256] = {0};
    ASSERT_EQ(io.qdisk_getname("QLUN-LOOP", name), 0);
    EXPECT_EQ(std::string(name), "\\\\?\\PhysicalDrive" + std::to_string(number));

    struct ScaledClock {
        ScaledClock() { bl::BlClock::SetScale(10); }
        ~ScaledClock() {
            bl::BlClock::UseReal();
            EXPECT_TRUE(QdiskAwaitTransfers(10000));
        }
    } clock;
    auto mgr = std::make_unique<qov::QOVAgentQdiskMgr>();
    std::atomic<int> calls{0};
    mgr->setStopAllTask([&] { return ++calls, 0; });
    QovMessage check;
    check.setMessage(R"({"serial_id":"QLUN-LOOP"})");
    {
        ExclusiveHolder other(loop.path());
        ASSERT_TRUE(other.ok());
        EXPECT_EQ(mgr->checkQdisk(&check), 6049);
    }
    EXPECT_EQ(mgr->checkQdisk(&check), 0);

    loop.Write(kBase, std::vector<uint8_t>(1536, 0x00));
    QovMessage set;
    set.setMessage(R"({"serial_id":"QLUN-LOOP","offset":"65536"})");
    ASSERT_EQ(mgr->addQdisk(&set), 0);
    // The outside party reads the counter off the device: it advances every period.
    ASSERT_TRUE(qdtest::WaitFor([&] { return loop.Stamp() >= 1; }));
    const int64_t seen = loop.Stamp();
    ASSERT_TRUE(qdtest::WaitFor([&] { return loop.Stamp() > seen; }));
    auto stamp_sector = loop.Read(kBase + 512, 512);
    EXPECT_EQ(std::vector<uint8_t>(stamp_sector.begin() + 8, stamp_sector.end()), std::vector<uint8_t>(504, 0x00));

    // Link down: the stop-all command on the device is carried out once and answered on the device with
    // seq 7, result 0: 07 00 00 00 00 00 00 00 and zeros.
    ASSERT_EQ(mgr->heatbeatDownProc(), 0);
    loop.Write(kBase, StopAllSector(7));
    const auto answered = Sector({0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    ASSERT_TRUE(qdtest::WaitFor([&] { return loop.Read(kBase + 1024, 512) == answered; }));
    EXPECT_EQ(calls.load(), 1);

    EXPECT_EQ(mgr->delQdisk(), 0);
    EXPECT_EQ(mgr->heatbeatDownProc(), 1);
    EXPECT_TRUE(QdiskAwaitTransfers(10000));
    EXPECT_EQ(winhost::OpenDeviceHandles(), 0);
}

}  // namespace
