#include "basic/bl_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "basic/bl_console.h"
#include "basic/bl_dump_handler.h"
#include "bl_test_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

using bl_test::TempDir;

// A child program with pipes on its standard input and output; killed and reaped when still running at
// the end of the test.
class Child {
  public:
    // Without stdin the child starts with descriptor 0 closed.
    explicit Child(const std::vector<std::string>& args, bool with_stdin = true) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (with_stdin) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        } else {
            posix_spawn_file_actions_addclose(&actions, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        if (stdin_ >= 0) close(stdin_);
        if (stdout_ >= 0) close(stdout_);
    }

    pid_t pid() const { return pid_; }

    // One line of output, or "" when none came within the bound.
    std::string ReadLine(int timeout_ms = 20000) {
        std::string line;
        char c;
        while (true) {
            pollfd entry{stdout_, POLLIN, 0};
            if (poll(&entry, 1, timeout_ms) != 1 || read(stdout_, &c, 1) != 1) return line;
            if (c == '\n') return line;
            line += c;
        }
    }

    // Writes one line to the child's standard input.
    bool WriteLine(const std::string& text) {
        const std::string line = text + "\n";
        return write(stdin_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

    // Waits for the end and returns the wait status.
    int Wait() {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_) pid_ = -1;
        return status;
    }

    void KillHard() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        Wait();
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

std::string HelperCopy(const TempDir& dir, const std::string& name) {
    std::string target = dir.path() + "/" + name;
    fs::copy_file(BL_TEST_HELPER, target);
    fs::permissions(target, fs::perms::owner_all);
    return target;
}

TEST(BlProcess, NameDirectoryAndPid) {
    EXPECT_EQ(bl::BlProcess::GetPid(), static_cast<uint32_t>(getpid()));
    std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(bl::BlProcess::GetProcessName(), fs::path(exe).stem().string());
    EXPECT_EQ(bl::BlProcess::GetExeDir(), fs::path(exe).parent_path().string() + "/");
}

// Points the children started by a test at a host directory of its own; the old setting comes back after.
class ChildHostDir {
  public:
    explicit ChildHostDir(const std::string& dir) {
        const char* old = std::getenv("WINHOST_DIR");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("WINHOST_DIR", dir.c_str(), 1);
    }
    ~ChildHostDir() {
        if (had_) {
            setenv("WINHOST_DIR", old_.c_str(), 1);
        } else {
            unsetenv("WINHOST_DIR");
        }
    }

  private:
    bool had_ = false;
    std::string old_;
};

// The second copy is refused while the first runs, and runs again once the first was killed; a copy under
// another file name uses another lock, and so does the same program on another host directory.
TEST(BlProcess, SecondInstanceRefusedUntilTheFirstDies) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string unique = "bl_instance_" + std::to_string(getpid());
    std::string program = HelperCopy(dir, unique);
    std::string other = HelperCopy(dir, unique + "_other");

    ChildHostDir host(dir.path() + "/host");
    Child first({program, "instance"});
    ASSERT_EQ(first.ReadLine(), "running");

    Child second({program, "instance"});
    EXPECT_EQ(second.ReadLine(), "refused");
    int status = second.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    Child beside({other, "instance"});
    EXPECT_EQ(beside.ReadLine(), "running");

    {
        ChildHostDir another_host(dir.path() + "/another-host");
        Child elsewhere({program, "instance"});
        EXPECT_EQ(elsewhere.ReadLine(), "running");
    }

    first.KillHard();
    Child third({program, "instance"});
    EXPECT_EQ(third.ReadLine(), "running");
}

// A program started without standard input never gets descriptor 0 for a socket.
TEST(BlProcess, SocketNeverTakesAStandardDescriptor) {
    Child child({BL_TEST_HELPER, "socket"}, false);
    std::string number = child.ReadLine();
    ASSERT_FALSE(number.empty());
    EXPECT_GT(std::stoi(number), 2);
}

TEST(BlDumpHandler, CrashWritesExactlyOneDumpWithAFileSafeName) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string dumps = dir.path() + "/dumps/nested";  // created by the handler
    Child child({BL_TEST_HELPER, "crash", dumps});
    std::string address = child.ReadLine();
    ASSERT_FALSE(address.empty());
    int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dumps)) names.push_back(entry.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        names[0], std::regex(R"(bl_test_helper_\d{4,}-\d{1,2}-\d{1,2}_\d{1,2}-\d{1,2}-\d{1,2}\.dmp)")))
        << names[0];

    std::ifstream file(dumps + "/" + names[0]);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("program: bl_test_helper\n"), std::string::npos) << text;
    EXPECT_NE(text.find("signal: 11 SIGSEGV\n"), std::string::npos) << text;
    // %p prints "0x..." in lower case, as the dump does.
    EXPECT_NE(text.find("address: " + address + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("backtrace:\n"), std::string::npos);
    EXPECT_NE(text.find("end of dump\n"), std::string::npos);
}

// A program that runs across a daylight-saving change names its dump, and writes its "time:" line, by the
// local time after the change: here Central European time, whose summer time starts 2021-03-28 at 01:00 UTC
// (02:00 becomes 03:00 local). The wall clock stands 30 s before the change when the handler is installed and
// is moved 100 s past it before the crash; nothing reads a local time in between.
TEST(BlDumpHandler, DumpAfterADaylightSavingChangeCarriesTheNewLocalTime) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const long long change = 1616893200;  // 2021-03-28 01:00:00 UTC
    const std::string offset_file = dir.path() + "/offset";
    auto move_to = [&](long long target) {
        std::ofstream(offset_file, std::ios::trunc) << (target - static_cast<long long>(std::time(nullptr)));
    };
    move_to(change - 30);
    Child child({BL_TEST_HELPER, "crash-after-move", dir.path() + "/dumps", "CET-1CEST,M3.5.0,M10.5.0/3",
                 offset_file, std::to_string(change)});
    ASSERT_EQ(child.ReadLine(), "ready");
    move_to(change + 100);
    ASSERT_TRUE(child.WriteLine("go"));
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path() + "/dumps")) {
        names.push_back(entry.path().filename().string());
    }
    ASSERT_EQ(names.size(), 1u);
    // 03:01:40 local and the few seconds the test took; before the change's hour it would read 2-1-4x.
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(bl_test_helper_2021-3-28_3-1-[45]\d\.dmp)")))
        << names[0];
    std::ifstream file(dir.path() + "/dumps/" + names[0]);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\ntime: 2021-3-28 3:1:[45]\d\n)"))) << text;
}

// The agent's "c:\dump\" names a folder of the host: the dump lands below the host directory, not in a
// relative "c:" folder of the current directory.
TEST(BlDumpHandler, DriveDirectoryLiesBelowTheHostDirectory) {
    TempDir host;
    ASSERT_FALSE(host.path().empty());
    const char* previous = std::getenv("WINHOST_DIR");
    const std::string saved = previous ? previous : "";
    setenv("WINHOST_DIR", host.path().c_str(), 1);
    Child child({BL_TEST_HELPER, "crash", "c:\\dump\\"});
    child.ReadLine();
    child.Wait();
    if (previous) {
        setenv("WINHOST_DIR", saved.c_str(), 1);
    } else {
        unsetenv("WINHOST_DIR");
    }
    const bool relative = fs::exists("c:");
    if (relative) fs::remove_all("c:");
    EXPECT_FALSE(relative);
    size_t dumps = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(host.path() + "/drives/C/dump", ec)) {
        dumps += entry.path().extension() == ".dmp";
    }
    EXPECT_EQ(dumps, 1u);
}

// Init keeps the directory it was given as the text it was given ("c:\dump\", the agent's), and an empty one
// becomes the executable's directory with its trailing separator.
TEST(BlDumpHandler, DirectoryDefaultsToTheExecutables) {
    Child child({BL_TEST_HELPER, "dumpdir"});
    EXPECT_EQ(child.ReadLine(), fs::path(BL_TEST_HELPER).parent_path().string() + "/");
    child.Wait();

    TempDir host;
    ASSERT_FALSE(host.path().empty());
    ChildHostDir host_dir(host.path());
    Child given({BL_TEST_HELPER, "dumpdir", "c:\\dump\\"});
    EXPECT_EQ(given.ReadLine(), "c:\\dump\\");
    given.Wait();
}

// A stack overflow on a thread the library started writes the dump as one on the first thread does.
TEST(BlDumpHandler, StackOverflowOnALibraryThreadWritesADump) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    Child child({BL_TEST_HELPER, "overflow", dir.path()});
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    std::vector<std::string> dumps;
    for (const auto& entry : fs::directory_iterator(dir.path())) dumps.push_back(entry.path().string());
    ASSERT_EQ(dumps.size(), 1u);
    std::ifstream file(dumps[0]);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("signal: 11 SIGSEGV\n"), std::string::npos) << text;
    EXPECT_NE(text.find("end of dump\n"), std::string::npos) << text;
}

TEST(BlDumpHandler, DumpWithoutCrashRecord) {
    TempDir dir;
    std::string path = dir.path() + "/plain.dmp";
    bl::BlDumpHandler::WriteDumpFile(nullptr, path.c_str());
    std::ifstream file(path);
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("signal: none\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("address:"), std::string::npos);
    // A file that cannot be created gives no dump and no failure.
    bl::BlDumpHandler::WriteDumpFile(nullptr, (dir.path() + "/missing/x.dmp").c_str());
    EXPECT_FALSE(fs::exists(dir.path() + "/missing"));
}

}  // namespace
