#include "winhost/wh_write_stall.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "winhost/wh_host.h"

namespace winhost {

namespace {
std::string MarkPath(const std::string& host_dir, uint32_t disk_number) {
    return host_dir + "/stalled_writes_disk" + std::to_string(disk_number);
}
bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}
}  // namespace

bool SetWriteStall(uint32_t disk_number, bool stalled) {
    const std::string path = MarkPath(HostDir(), disk_number);
    if (!stalled) return ::unlink(path.c_str()) == 0 || !Exists(path);
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fclose(f);
    return true;
}

bool WriteStalled(uint32_t disk_number) {
    return Exists(MarkPath(HostDir(), disk_number));
}

void WaitWhileWriteStalled(uint32_t disk_number) {
    // The path is fixed at the start: a test that selects another host directory meanwhile does not
    // change which stall this write waits on.
    const std::string path = MarkPath(HostDir(), disk_number);
    while (Exists(path)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace winhost
