// Child program of the process tests.
//   instance        prints "running" (and then waits for its standard input to close) or "refused"
//   crash <dir>     installs the crash-dump handler for <dir>, prints the address it is about to write
//                   to, and writes to it (a page that allows no access)
//   crash-after-move <dir> <zone> <offset file> <seconds>
//                   in the time zone <zone> and with the wall clock moved by the offset file, installs the
//                   crash-dump handler for <dir>, prints "ready", waits for a line on its standard input,
//                   then until the wall clock has reached <seconds> since 1970, and crashes
//   dumpdir [<dir>] installs the handler (for <dir> when given) and prints the directory it keeps
//   overflow <dir>  installs the crash-dump handler for <dir> and overflows the stack of a library thread
//   socket          creates a socket (started with descriptor 0 closed) and prints its number
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "basic/bl_clock.h"
#include "basic/bl_dump_handler.h"
#include "basic/bl_network.h"
#include "basic/bl_process.h"
#include "basic/bl_thread.h"
#include "tests/basic/bl_test_overflow.h"

namespace {

class OverflowingThread : public bl::BlThread {
  protected:
    bool Run() override {
        volatile int depth = 0;
        return bl_test::Overflow(&depth) != 0;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "instance") == 0) {
        if (bl::BlProcess::IsAlreadyRunning()) {
            std::printf("refused\n");
            return 0;
        }
        std::printf("running\n");
        std::fflush(stdout);
        char byte;
        while (read(0, &byte, 1) > 0) {
        }
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "crash") == 0) {
        bl::BlDumpHandler handler;
        handler.SetDumpDir(argv[2]);
        handler.Init();
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        std::printf("%p\n", page);
        std::fflush(stdout);
        *static_cast<volatile int*>(page) = 1;
        return 0;
    }
    if (argc >= 6 && std::strcmp(argv[1], "crash-after-move") == 0) {
        setenv("TZ", argv[3], 1);
        tzset();
        bl::BlClock::SetWallOffsetFile(argv[4]);
        bl::BlDumpHandler handler;
        handler.SetDumpDir(argv[2]);
        handler.Init();
        std::printf("ready\n");
        std::fflush(stdout);
        char byte = 0;
        while (read(0, &byte, 1) == 1 && byte != '\n') {
        }
        const long long target = std::atoll(argv[5]);
        for (int i = 0; i < 5000 && bl::BlClock::WallNow() / 10000000 < target; ++i) usleep(1000);
        void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
        return 0;
    }
    if (argc >= 3 && std::strcmp(argv[1], "overflow") == 0) {
        bl::BlDumpHandler handler;
        handler.SetDumpDir(argv[2]);
        handler.Init();
        OverflowingThread thread;
        thread.Start();
        thread.Join();
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "dumpdir") == 0) {
        bl::BlDumpHandler handler;
        if (argc >= 3) handler.SetDumpDir(argv[2]);
        handler.Init();
        std::printf("%s\n", handler.GetDumpDir().c_str());
        return 0;
    }
    if (argc >= 2 && std::strcmp(argv[1], "socket") == 0) {
        bl::BlNetwork net;
        net.SetNetType(1);
        net.NetInitV4("127.0.0.1", 0);
        std::printf("%d\n", net.GetSocket());
        return 0;
    }
    std::fprintf(stderr, "usage: %s instance | crash <dir> | crash-after-move <dir> <zone> <offset file> <seconds> | dumpdir [<dir>] | overflow <dir> | socket\n", argv[0]);
    return 2;
}
