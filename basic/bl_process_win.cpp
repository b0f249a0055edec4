#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "basic/bl_console.h"
#include "basic/bl_log.h"
#include "basic/bl_process.h"
#include "basic/bl_sysinfo.h"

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

// The single-instance lock: a socket bound to a name in the abstract unix namespace. The namespace is
// shared by every user of the host, binding a name that is bound already fails, and the kernel frees the
// name with the last descriptor, so a crashed or killed program never leaves a stale lock behind.
int g_instance_lock = -1;  // kept open for the life of the process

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

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string abstract_name = "velbrin-instance/" + name;  // after the leading zero byte
    size_t room = sizeof(address.sun_path) - 1;
    if (abstract_name.size() > room) abstract_name.resize(room);
    std::memcpy(address.sun_path + 1, abstract_name.data(), abstract_name.size());
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract_name.size());

    ReserveStdDescriptors();
    int handle = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (handle >= 0 && bind(handle, reinterpret_cast<sockaddr*>(&address), length) != 0) {
        int error = errno;
        close(handle);
        handle = -1;
        if (error == EADDRINUSE) {
            BL_SYS_LOG("the program is already running , so return true");
            return true;
        }
    }
    // A lock that cannot be made for another reason does not stop the program.
    BL_SYS_LOG("create a ,mutex");
    if (handle >= 0) g_instance_lock = handle;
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
