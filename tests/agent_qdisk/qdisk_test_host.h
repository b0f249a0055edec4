#pragma once
// Shared fixture of the quorum-disk tests: a fresh host with one extra online disk "QLUN-0001" of 1 MiB,
// and the outside party's view of that disk's image file: bytes written and read directly (the outside
// party is another host on the SAN and does not see this host's exclusive open), laid out by hand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "basic/bl_clock.h"
#include "winhost/wh_disk_model.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace qdtest {

constexpr const char* kSerial = "QLUN-0001";
constexpr uint64_t kDiskSize = 1 << 20;
constexpr int64_t kBase = 65536;

// Little-endian bytes of a value, written out by hand.
inline void PutLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
inline uint64_t GetLe(const std::vector<uint8_t>& in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | in[at + i];
    return v;
}

// Waits (really) for `done`, at most `limit`.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

class QdiskHost {
  public:
    QdiskHost() {
        disk_number = AddDisk(kSerial, "qdisk-test-disk");
        image = winhost::DiskImagePath(disk_number);
    }

    // Another online raw disk of kDiskSize on the host, with `serial`: its number.
    uint32_t AddDisk(const std::string& serial, const std::string& id_name) {
        uint32_t added = 0;
        host.Update([&](winhost::HostState& s) {
            uint32_t number = 0;
            for (const auto& d : s.storage.disks) number = std::max(number, d.number + 1);
            winhost::DiskRecord disk;
            disk.number = number;
            disk.id = winhost::GuidFromName(id_name);
            disk.size = kDiskSize;
            disk.serial = serial;
            disk.partition_style = 0;  // raw
            s.storage.disks.push_back(disk);
            added = number;
        });
        return added;
    }

    std::string Device() const { return "\\\\?\\PhysicalDrive" + std::to_string(disk_number); }

    std::vector<uint8_t> Read(int64_t offset, size_t len) const { return ReadImage(image, offset, len); }
    static std::vector<uint8_t> ReadImage(const std::string& path, int64_t offset, size_t len) {
        std::vector<uint8_t> out(len, 0);
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = ::pread(fd, out.data(), len, offset);
            (void)n;
            ::close(fd);
        }
        return out;
    }
    void Write(int64_t offset, const std::vector<uint8_t>& bytes) const { WriteImage(image, offset, bytes); }
    static void WriteImage(const std::string& path, int64_t offset, const std::vector<uint8_t>& bytes) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    // The outside party's command: magic 881004 (6C 71 0D 00), seq, cmd, reserved, zeros to 512.
    void PutCommand(int64_t base, uint32_t seq, uint32_t cmd) const {
        std::vector<uint8_t> sector = {0x6C, 0x71, 0x0D, 0x00};
        PutLe(sector, seq, 4);
        PutLe(sector, cmd, 4);
        PutLe(sector, 0, 4);
        sector.resize(512, 0);
        Write(base, sector);
    }
    int64_t Stamp(int64_t base) const {
        return static_cast<int64_t>(GetLe(Read(base + 512, 8), 0, 8));
    }
    // The stamp on another disk of the host.
    static int64_t StampOf(uint32_t disk, int64_t base) {
        return static_cast<int64_t>(GetLe(ReadImage(winhost::DiskImagePath(disk), base + 512, 8), 0, 8));
    }
    // {seq, result} of the reply sector.
    std::pair<uint32_t, int32_t> Reply(int64_t base) const {
        auto bytes = Read(base + 1024, 8);
        return {static_cast<uint32_t>(GetLe(bytes, 0, 4)), static_cast<int32_t>(GetLe(bytes, 4, 4))};
    }

    winhost::ScopedHost host;
    uint32_t disk_number = 0;
    std::string image;
};

}  // namespace qdtest
