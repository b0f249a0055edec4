#include "basic/bl_dump_handler.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "basic/bl_clock.h"
#include "basic/bl_process.h"
#include "winhost/wh_host.h"
#include "winhost/wh_signal_stack.h"

namespace bl {
namespace {

// Everything the crash path needs is prepared at Init in fixed storage: on a crashed thread the heap
// may be broken, and a signal handler may neither allocate nor take locks.
char g_directory[PATH_MAX];  // ends in '/' (or is empty: the current directory)
char g_program[256];
std::atomic<long> g_crashing_thread{0};

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// A text being built in a fixed buffer; always zero-terminated, cut when full.
struct Text {
    char* data;
    size_t capacity;
    size_t length = 0;

    Text(char* buffer, size_t size) : data(buffer), capacity(size) { data[0] = '\0'; }

    void Add(const char* text) {
        while (*text != '\0' && length + 1 < capacity) data[length++] = *text++;
        data[length] = '\0';
    }
    void AddNumber(uint64_t value, unsigned base = 10) {
        char digits[24];
        int count = 0;
        do {
            digits[count++] = "0123456789abcdef"[value % base];
            value /= base;
        } while (value != 0);
        char reversed[25];
        for (int i = 0; i < count; ++i) reversed[i] = digits[count - 1 - i];
        reversed[count] = '\0';
        Add(reversed);
    }
    void AddSigned(int64_t value) {
        if (value < 0) {
            Add("-");
            AddNumber(static_cast<uint64_t>(-(value + 1)) + 1);
        } else {
            AddNumber(static_cast<uint64_t>(value));
        }
    }
};

void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        ssize_t written = write(fd, data, length);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        length -= static_cast<size_t>(written);
    }
}

struct LocalTime {
    int64_t year;
    int month, day, hour, minute, second;
};

// The local time of now, by arithmetic only (localtime is not safe in a signal handler). The library's clock
// keeps the zone's offset current as the programs read local times (each log line does) and knows the next
// daylight-saving change ahead, so a program that runs across one names its dumps by the new local time.
LocalTime LocalNow() {
    const int64_t units = BlClock::LocalNowForSignal();  // 100 ns
    int64_t seconds = units / 10000000;
    if (units % 10000000 < 0) --seconds;
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    LocalTime t{};
    t.hour = static_cast<int>(rest / 3600);
    t.minute = static_cast<int>(rest % 3600 / 60);
    t.second = static_cast<int>(rest % 60);
    // Civil date from a count of days since 1970-01-01 (proleptic Gregorian calendar).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
    return t;
}

// "Y<a>M<a>D<b>h<c>m<c>s"
void AddTime(Text* text, const LocalTime& t, const char* date_sep, const char* middle, const char* time_sep) {
    text->AddSigned(t.year);
    text->Add(date_sep);
    text->AddNumber(static_cast<uint64_t>(t.month));
    text->Add(date_sep);
    text->AddNumber(static_cast<uint64_t>(t.day));
    text->Add(middle);
    text->AddNumber(static_cast<uint64_t>(t.hour));
    text->Add(time_sep);
    text->AddNumber(static_cast<uint64_t>(t.minute));
    text->Add(time_sep);
    text->AddNumber(static_cast<uint64_t>(t.second));
}

const char* SignalName(int signal_number) {
    switch (signal_number) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "signal";
    }
}

void OnFatalSignal(int signal_number, siginfo_t* info, void*) {
    long self = syscall(SYS_gettid);
    long expected = 0;
    if (g_crashing_thread.compare_exchange_strong(expected, self)) {
        BlCrashInfo crash{signal_number, info != nullptr ? info->si_code : 0,
                          info != nullptr ? info->si_addr : nullptr};
        BlDumpHandler::CrashFilter(&crash);
    } else if (expected != self) {
        // Another thread is writing the one dump of this crash and will end the process.
        for (;;) pause();
    }
    // Let the process end by the same signal, with the system's default action.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    raise(signal_number);
}

bool EnsureDirectory(const std::string& directory) {
    std::string path;
    for (size_t i = 0; i < directory.size(); ++i) {
        path += directory[i];
        if (directory[i] == '/' || i + 1 == directory.size()) {
            if (path != "/") mkdir(path.c_str(), 0755);
        }
    }
    struct stat info {};
    return stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           access(directory.c_str(), W_OK) == 0;
}

void CopyText(char* target, size_t capacity, const std::string& text) {
    size_t length = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

}  // namespace

BlDumpHandler::BlDumpHandler() = default;
BlDumpHandler::~BlDumpHandler() = default;

void BlDumpHandler::SetDumpDir(const std::string& directory) {
    dump_dir_ = directory;
}

bool BlDumpHandler::Init() {
    if (dump_dir_.empty()) dump_dir_ = BlProcess::GetExeDir();

    // A drive path ("c:\dump\") names a folder of the host: it lives below the host directory, like
    // every drive path. Otherwise the library accepts both separators; the file system wants '/'.
    std::string directory = dump_dir_;
    if (winhost::IsHostPath(directory)) {
        directory = winhost::MapHostPath(directory);
        if (directory.empty()) directory = BlProcess::GetExeDir();  // climbs above its drive
    } else {
        for (char& c : directory) {
            if (c == '\\') c = '/';
        }
    }
    if (!directory.empty() && !EnsureDirectory(directory)) directory = BlProcess::GetExeDir();
    if (!directory.empty() && directory.back() != '/') directory += '/';
    CopyText(g_directory, sizeof g_directory, directory);
    CopyText(g_program, sizeof g_program, BlProcess::GetProcessName());
    // A local reading now gives the crash path the zone's current rule before anything else has logged.
    BlClock::LocalOffsetSeconds(BlClock::WallNow());

    // The first back trace loads the unwinder; do it now rather than on a crashed thread.
    void* frames[2];
    backtrace(frames, 2);

    // An own stack for the handler, so that a stack overflow of this thread can still be reported; every
    // other thread of the programs takes its own as it starts.
    winhost::EnsureSignalStack();
    struct sigaction action {};
    action.sa_sigaction = OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signal_number : kFatalSignals) sigaction(signal_number, &action, nullptr);
    return true;
}

int BlDumpHandler::CrashFilter(const BlCrashInfo* info) {
    char path[PATH_MAX + 512];
    Text text(path, sizeof path);
    text.Add(g_directory);
    text.Add(g_program);
    text.Add("_");
    AddTime(&text, LocalNow(), "-", "_", "-");
    text.Add(".dmp");
    WriteDumpFile(info, path);
    return 1;
}

void BlDumpHandler::WriteDumpFile(const BlCrashInfo* info, const char* path) {
    if (path == nullptr) return;
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;

    char buffer[1024];
    Text text(buffer, sizeof buffer);
    text.Add("velbrin crash dump 1\nprogram: ");
    text.Add(g_program[0] != '\0' ? g_program : "?");
    text.Add("\npid: ");
    text.AddNumber(static_cast<uint64_t>(getpid()));
    text.Add("\nthread: ");
    text.AddNumber(static_cast<uint64_t>(syscall(SYS_gettid)));
    text.Add("\ntime: ");
    AddTime(&text, LocalNow(), "-", " ", ":");
    if (info != nullptr) {
        text.Add("\nsignal: ");
        text.AddSigned(info->signal_number);
        text.Add(" ");
        text.Add(SignalName(info->signal_number));
        text.Add("\ncode: ");
        text.AddSigned(info->signal_code);
        text.Add("\naddress: 0x");
        text.AddNumber(reinterpret_cast<uintptr_t>(info->address), 16);
    } else {
        text.Add("\nsignal: none");
    }
    text.Add("\nbacktrace:\n");
    WriteAll(fd, text.data, text.length);

    void* frames[64];
    int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
    const char end[] = "end of dump\n";
    WriteAll(fd, end, sizeof end - 1);
    close(fd);
}

}  // namespace bl
