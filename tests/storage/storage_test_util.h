// Helpers of the storage tests: the host tool and the storage test program run as other processes, a
// capture of console output, and a sped-up library clock.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "basic/bl_clock.h"
#include "winhost/wh_disk_model.h"
#include "winhost/wh_vds.h"

extern char** environ;

namespace storage_test {

constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024 * MiB;

// Runs a program with the arguments; its exit status (-1 when it could not run) and its standard output.
inline int RunProgram(std::vector<std::string> args, std::string* out = nullptr,
                      const std::vector<std::string>& env_extra = {}) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.push_back(*e);
    for (const auto& e : env_extra) env_text.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    char path[] = "/tmp/storage_test_out_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    bool ran = rc == 0 && waitpid(pid, &status, 0) == pid;
    if (out != nullptr) {
        out->clear();
        lseek(fd, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) out->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    unlink(path);
    if (!ran) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The host tool on a host directory.
inline int RunTool(const std::string& dir, std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), {WINHOST_TOOL_PATH, "--dir", dir});
    return RunProgram(args, out);
}

// Sets the library clock's scale for the life of the object: by default a thousand times faster (the
// door's online path pauses 7 s); a scale below 1 slows it down.
class FastClock {
  public:
    explicit FastClock(double scale = 1000) { bl::BlClock::SetScale(scale); }
    ~FastClock() { bl::BlClock::UseReal(); }
};

// Runs `change` once, as the first call of `method` (a journal name, "IVdsPack::MigrateDisks") enters the
// simulated service, while the object lives: the host changes between two calls of the code under test, as
// another process could change it.
class ChangeBeforeCall {
  public:
    ChangeBeforeCall(std::string method, std::function<void()> change) {
        winhost::SetVdsCallHook(
            [this, method = std::move(method), change = std::move(change)](const std::string& called) {
                if (called == method && !ran_.exchange(true)) change();
            });
    }
    ~ChangeBeforeCall() { winhost::SetVdsCallHook({}); }
    ChangeBeforeCall(const ChangeBeforeCall&) = delete;
    ChangeBeforeCall& operator=(const ChangeBeforeCall&) = delete;

    bool Ran() const { return ran_; }

  private:
    std::atomic<bool> ran_{false};
};

// Counters of the simulated service that return to their values once everything was released.
struct ComCounters {
    int64_t objects = winhost::VdsLiveObjects();
    int64_t references = winhost::VdsLiveReferences();
    int64_t memory = winhost::CoTaskMemOutstanding();
};

}  // namespace storage_test
