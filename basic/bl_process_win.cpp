#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "basic/bl_console.h"
#include "basic/bl_log.h"
#include "basic/bl_process.h"
#include "basic/bl_sysinfo.h"
#include "winhost/wh_error.h"
#include "winhost/wh_mutex.h"

namespace bl {
namespace {

std::string ExecutablePath() {
    char path[PATH_MAX + 1] = {0};
    ssize_t n = readlink("/proc/self/exe", path, PATH_MAX);
    if (n <= 0) return std::string();
    return std::string(path, static_cast<size_t>(n));
}

size_t LastSeparator(const std::string& path) {
    return path.find_last_of("/\\");
}

// The single-instance lock: the simulated host's named mutex "Global\" + process name, so that two copies
// on one host directory see each other and copies on different host directories (tests side by side)
// never do. The handle is kept for the life of the process; the name goes away when the process ends,
// also when it crashes or is killed.
winhost::HMUTEX g_instance_lock = nullptr;

}  // namespace

uint32_t BlProcess::GetPid() {
    return static_cast<uint32_t>(getpid());
}

std::string BlProcess::GetProcessName() {
    return BlSysInfo::GetProcessName();
}

std::string BlProcess::GetExeDir() {
    std::string path = ExecutablePath();
    size_t slash = LastSeparator(path);
    if (slash == std::string::npos) {
        BlConsole::Out("the exe file running path is:" + path + "\n and don't find the \\");
        return std::string();
    }
    return path.substr(0, slash + 1);
}

bool BlProcess::IsAlreadyRunning() {
    std::string name = "Global\\" + GetProcessName();
    ReserveStdDescriptors();  // the lock's descriptor must not become a standard one
    winhost::HMUTEX handle = winhost::CreateMutexA(nullptr, winhost::FALSE, name.c_str());
    const winhost::DWORD error = winhost::GetLastError();
    // A name that exists but that this user may not open belongs to a copy started by another user: this
    // copy stops as well.
    if (handle != nullptr ? error == winhost::ERROR_ALREADY_EXISTS : error == winhost::ERROR_ACCESS_DENIED) {
        if (handle != nullptr) winhost::CloseHandle(handle);
        BL_SYS_LOG("the program is already running , so return true");
        return true;
    }
    // A lock that cannot be made for another reason (the host directory is unusable) does not stop the
    // program.
    BL_SYS_LOG("create a ,mutex");
    if (handle != nullptr) g_instance_lock = handle;
    return false;
}

void BlProcess::ReserveStdDescriptors() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int fd = 0; fd <= 2; ++fd) {
            if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
            int null_fd = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
            if (null_fd < 0) return;
            // open() returns the lowest free number, which is fd itself when the ones below are open.
            if (null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    });
}

}  // namespace bl
