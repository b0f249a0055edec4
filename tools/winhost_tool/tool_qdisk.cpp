// The host tool's quorum-disk commands. They act on a disk's image file as the outside party does (another
// host on the SAN, past this host's exclusive open), with the area's layout written out here by hand:
//   base + 0     command: magic 881004, seq, cmd, reserved (uint32 each, little-endian)
//   base + 512   time stamp: counter (int64)
//   base + 1024  reply: seq (uint32), result (int32)
//
//   qdisk show DISK BASE               the area decoded: time stamp, command, reply
//   qdisk put-cmd DISK BASE SEQ CMD    writes a command block (CMD 1: stop all resources), zeros to 512
//   qdisk stall DISK on|off            writes to the disk hang (on) until released (off)
//   qdisk fail DISK CODE [TIMES]       the next TIMES writes to the disk (all with -1 or none given)
//                                      fail with CODE; CODE 0 clears
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "winhost/winhost.h"
#include "winhost/wh_write_stall.h"

using namespace winhost;

extern const char kQdiskUsage[] =
    "  qdisk show DISK BASE               the quorum area decoded: time stamp, command, reply\n"
    "  qdisk put-cmd DISK BASE SEQ CMD    write a command block as the outside party does (CMD 1: stop all)\n"
    "  qdisk stall DISK on|off            hang (on) or release (off) the disk's writes\n"
    "  qdisk fail DISK CODE [TIMES]       fail the disk's next TIMES writes (-1 all) with CODE (0 clears)\n";

namespace {

constexpr uint32_t kMagic = 881004;

int QdiskFail(const std::string& text) {
    std::cerr << "winhost_tool: " << text << "\n";
    return 1;
}

bool Number(const std::string& text, long long min, long long max, long long* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *value = v;
    return true;
}

uint64_t Le(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
void PutLe(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

std::string Image(long long disk) {
    return DiskImagePath(static_cast<uint32_t>(disk));
}

int Show(long long disk, long long base) {
    std::string image = Image(disk);
    if (image.empty()) return QdiskFail("no disk " + std::to_string(disk));
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return QdiskFail("cannot open " + image);
    uint8_t area[1536] = {0};
    ssize_t n = ::pread(fd, area, sizeof(area), base);
    ::close(fd);
    if (n != static_cast<ssize_t>(sizeof(area))) return QdiskFail("the area passes the end of the disk");
    const uint32_t magic = static_cast<uint32_t>(Le(area, 4));
    std::cout << "time stamp: " << static_cast<int64_t>(Le(area + 512, 8)) << "\n";
    std::cout << "command: magic " << magic << (magic == kMagic ? "" : " (not a command)") << " seq "
              << Le(area + 4, 4) << " cmd " << Le(area + 8, 4) << "\n";
    std::cout << "reply: seq " << Le(area + 1024, 4) << " result " << static_cast<int32_t>(Le(area + 1028, 4))
              << "\n";
    return 0;
}

int PutCommand(long long disk, long long base, long long seq, long long cmd) {
    std::string image = Image(disk);
    if (image.empty()) return QdiskFail("no disk " + std::to_string(disk));
    uint8_t sector[512] = {0};
    PutLe(sector, kMagic, 4);
    PutLe(sector + 4, static_cast<uint64_t>(seq), 4);
    PutLe(sector + 8, static_cast<uint64_t>(cmd), 4);
    int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return QdiskFail("cannot open " + image);
    ssize_t n = ::pwrite(fd, sector, sizeof(sector), base);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof(sector)) ? 0 : QdiskFail("cannot write " + image);
}

}  // namespace

int QdiskCommand(const std::vector<std::string>& a) {
    long long disk = 0, base = 0, x = 0, y = 0;
    if (a.size() < 2 || !Number(a[1], 0, 0xFFFFFFFFLL, &disk)) return QdiskFail("usage:\n" + std::string(kQdiskUsage));
    if (a[0] == "show" && a.size() == 3 && Number(a[2], 0, INT64_MAX - 1536, &base)) return Show(disk, base);
    if (a[0] == "put-cmd" && a.size() == 5 && Number(a[2], 0, INT64_MAX - 1536, &base) &&
        Number(a[3], 0, 0xFFFFFFFFLL, &x) && Number(a[4], 0, 0xFFFFFFFFLL, &y))
        return PutCommand(disk, base, x, y);
    if (a[0] == "stall" && a.size() == 3 && (a[2] == "on" || a[2] == "off"))
        return SetWriteStall(static_cast<uint32_t>(disk), a[2] == "on") ? 0 : QdiskFail("cannot change the stall");
    if (a[0] == "fail" && (a.size() == 3 || a.size() == 4) && Number(a[2], 0, 0xFFFFFFFFLL, &x) &&
        (a.size() == 3 || Number(a[3], -1, 0x7FFFFFFF, &y))) {
        const std::string function = "WriteFile@disk" + std::to_string(disk);
        const int times = a.size() == 4 ? static_cast<int>(y) : -1;
        DWORD rc = UpdateHost([&](HostState& s) {
            if (x == 0) {
                s.faults.calls.erase(function);
            } else {
                CallFault fault;
                fault.error = static_cast<uint32_t>(x);
                fault.after = 0;
                fault.times = times;
                s.faults.calls[function] = fault;
            }
            return true;
        });
        return rc == ERROR_SUCCESS ? 0 : QdiskFail("cannot change the host in " + HostDir());
    }
    return QdiskFail("usage:\n" + std::string(kQdiskUsage));
}
