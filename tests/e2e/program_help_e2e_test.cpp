// Every program under bench/ and tools/ answers --help with its usage on standard output and exit code 0,
// and does nothing else (a benchmark that ran instead would not end within the bound).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/basic/bl_test_dir.h"

extern char** environ;

namespace {

struct HelpRun {
    bool ended = false;
    int status = -1;
    std::string out;
};

// Runs `program --help` with standard output into a file; bounded to 20 s, then it is killed.
HelpRun RunHelp(const std::string& program, const std::string& out_file) {
    HelpRun run;
    std::vector<std::string> args = {program, "--help"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run.out = bl_test::ReadFile(out_file);
            return run;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.ended = true;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = bl_test::ReadFile(out_file);
    return run;
}

TEST(ProgramHelp, EveryBenchAndToolProgramAnswersHelpWithItsUsage) {
    bl_test::TempDir dir;
    const struct {
        const char* name;
        const char* path;
    } programs[] = {
        {"link_bench", LINK_BENCH_PATH},           {"cluster_bench", CLUSTER_BENCH_PATH},
        {"tick_bench", TICK_BENCH_PATH},           {"qov_test_server", QOV_TEST_SERVER_PATH},
        {"winhost_tool", WINHOST_TOOL_PATH},
    };
    for (const auto& program : programs) {
        SCOPED_TRACE(program.name);
        const HelpRun run = RunHelp(program.path, dir / (std::string(program.name) + ".out"));
        ASSERT_TRUE(run.ended) << "did not end:\n" << run.out;
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out.rfind(std::string("usage: ") + program.name + " ", 0), 0u) << run.out;
    }
}

}  // namespace
