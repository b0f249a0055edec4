#pragma once
// The host tool run by a test as another process on a host directory, the way an outside party changes
// the simulated machine. Needs WINHOST_TOOL_PATH, the tool's path, from the test program's build.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace wh_test {

// What one run of the host tool gave: its exit status (-1 when it could not run or did not exit by itself)
// and what it wrote on standard output.
struct ToolRun {
    int status = -1;
    std::string out;
};

// Runs the host tool with `args` on the host directory `dir`; standard error stays this process's. The
// tool is started with posix_spawn: a forked copy of a test process whose other threads hold locks must
// not run anything before it replaces itself.
inline ToolRun RunHostTool(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), {WINHOST_TOOL_PATH, "--dir", dir});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ToolRun run;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ends[1]);
    if (rc == 0) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(ends[0], buffer, sizeof buffer);
            if (n > 0) {
                run.out.append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    }
    close(ends[0]);
    int status = 0;
    if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// The host tool's exit status alone (see RunHostTool).
inline int RunTool(const std::string& dir, std::vector<std::string> args) {
    return RunHostTool(dir, std::move(args)).status;
}

}  // namespace wh_test
