// Named mutexes: existence while a handle is open, the "already exists" and "not found" answers, one
// name space per host directory, and the answers to another user of the host.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "winhost/winhost.h"

namespace winhost {
namespace {

TEST(WinhostMutex, ExistsWhileAHandleIsOpen) {
    ScopedHost host;
    const char* name = "Global\\wyclient-test";
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HMUTEX first = CreateMutexA(nullptr, FALSE, name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    HMUTEX second = CreateMutexA(nullptr, FALSE, name);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    HMUTEX opened = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_TRUE(CloseHandle(first));
    // The second handle still keeps the name alive.
    HMUTEX again = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(second));

    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HMUTEX fresh = CreateMutexA(nullptr, FALSE, name);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(fresh));
    EXPECT_FALSE(CloseHandle(fresh));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WinhostMutex, NamesBelongToTheirHostAndNamespace) {
    ScopedHost host;
    HMUTEX local = CreateMutexA(nullptr, FALSE, "Local\\one");
    ASSERT_NE(local, nullptr);
    HMUTEX bare = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "one");
    EXPECT_NE(bare, nullptr);  // "Local\" is the default name space
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\one"), nullptr);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Local/one"), nullptr);  // another name, same file chars
    {
        ScopedHost other;
        EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Local\\one"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    CloseHandle(bare);
    CloseHandle(local);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, ""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, std::string(MAX_PATH + 1, 'x').c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

// Runs `probe` in a child process as another user of the host and returns its exit code (-1 when it could not
// run). Run as root, the child takes the unprivileged uid and gid 65534, which the host's files were not made
// by; run as another user, the test takes write access away from the files instead (`withdraw` does that),
// since a user is not refused access to its own files by anything else.
int AsAnotherUser(const std::function<void()>& withdraw, const std::function<int()>& probe) {
    const bool root = geteuid() == 0;
    if (!root) withdraw();
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(30);  // a lock another thread held at the fork would keep the child waiting: end it instead
        if (root && (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                     setresuid(65534, 65534, 65534) != 0)) {
            _exit(100);
        }
        _exit(probe());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// The file of a name below the host's mutex directory (its readable characters, a dot, a digest).
std::string NameFile(const std::string& readable) {
    for (const auto& entry : std::filesystem::directory_iterator(HostDir() + "/mutexes")) {
        if (entry.path().filename().string().rfind(readable + ".", 0) == 0) return entry.path().string();
    }
    return "";
}

mode_t Mode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// Another user of the host sees a name held by the host's owner, although it may not write the host's
// files: a lock needs only a read-only descriptor. A name whose file it may not open refuses it; a name it
// may not make is a creation that fails for another reason.
TEST(WinhostMutex, AnotherUserSeesTheNameThroughReadOnlyFiles) {
    ScopedHost host;
    ASSERT_EQ(chmod(HostDir().c_str(), 0755), 0);  // a temporary directory is its maker's alone
    const mode_t old_mask = umask(077);  // a strict maker: the files are still made readable by others
    HMUTEX held = CreateMutexA(nullptr, FALSE, "Global\\held");
    umask(old_mask);
    ASSERT_NE(held, nullptr);
    const std::string dir = HostDir() + "/mutexes";
    const std::string name = NameFile("Global_held");
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(Mode(dir), 0755u);
    EXPECT_EQ(Mode(dir + "/.guard"), 0644u);
    EXPECT_EQ(Mode(name), 0644u);

    const auto read_only = [&] {
        chmod((dir + "/.guard").c_str(), 0444);
        chmod(name.c_str(), 0444);
        chmod(dir.c_str(), 0555);
    };
    // 0: the answer expected; 1 and 2: another answer, or a handle where none was expected.
    const auto answer = [](const char* mutex, bool handle, DWORD error) {
        HMUTEX h = CreateMutexA(nullptr, FALSE, mutex);
        const DWORD got = GetLastError();
        if ((h != nullptr) != handle) return 1;
        return got == error ? 0 : 2;
    };
    EXPECT_EQ(AsAnotherUser(read_only, [&] { return answer("Global\\held", true, ERROR_ALREADY_EXISTS); }), 0);
    // A name this user may not make (the directory is not its own) is not held by anyone: the caller runs.
    EXPECT_EQ(AsAnotherUser(read_only, [&] { return answer("Global\\free", false, ERROR_NOT_READY); }), 0);
    // A name that exists but cannot be opened is another user's: access denied.
    const auto unreadable = [&] {
        read_only();
        chmod(name.c_str(), 0);
    };
    if (geteuid() == 0) chmod(name.c_str(), 0600);
    EXPECT_EQ(AsAnotherUser(unreadable, [&] { return answer("Global\\held", false, ERROR_ACCESS_DENIED); }), 0);
    // So is every name while the host's guard cannot be opened: whether it exists cannot be told.
    chmod(name.c_str(), 0644);
    chmod(dir.c_str(), 0755);
    chmod((dir + "/.guard").c_str(), geteuid() == 0 ? 0600 : 0);
    EXPECT_EQ(AsAnotherUser([] {}, [&] { return answer("Global\\held", false, ERROR_ACCESS_DENIED); }), 0);
    chmod((dir + "/.guard").c_str(), 0644);
    EXPECT_TRUE(CloseHandle(held));
}

}  // namespace
}  // namespace winhost
