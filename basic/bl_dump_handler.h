#pragma once
// bl::BlDumpHandler installs a process-wide handler for fatal signals (segmentation fault, bus error,
// illegal instruction, arithmetic fault, abort). When the program crashes, the handler writes a small
// dump file (signal, fault address, back trace of the crashing thread) named after the program and the
// local time of the crash, then lets the process end by the signal. The handler object is needed only
// while installing; the installed handler lives on for the whole process.
//
// Dump file name: <dump directory>/<program name>_<Y>-<M>-<D>_<h>-<m>-<s>.dmp (local time, no leading
// zeros), e.g. qov_win_agent_2021-3-7_9-5-0.dmp. The time, in the name and in the dump's "time:" line, is the
// library clock's local time at the crash, in the zone's offset of that moment (also after a daylight-saving
// change since Init).
//
// The dump is a small text record of our own, not a memory image: it holds no modules and no data
// sections, so there is no per-module callback deciding which module keeps its data sections.
#include <string>

namespace bl {

// What the handler knows about a crash.
struct BlCrashInfo {
    int signal_number;    // SIGSEGV, SIGBUS, ...
    int signal_code;      // the signal's si_code (why it was raised)
    const void* address;  // the faulting address
};

class BlDumpHandler {
  public:
    BlDumpHandler();
    virtual ~BlDumpHandler();

    void SetDumpDir(const std::string& directory);
    const std::string& GetDumpDir() const { return dump_dir_; }

    // Always true. An empty dump directory becomes the executable's directory. The directory is created
    // when missing; when it cannot be used, dumps go to the executable's directory. A second Init installs
    // the handler again with the new directory.
    bool Init();

    // Builds the dump file name, writes the dump and returns 1 (the process is to end). Safe to call from
    // a signal handler: no allocation, no lock.
    static int CrashFilter(const BlCrashInfo* info);
    // Writes a dump into the file at path (created anew); info may be null (a dump without a crash record).
    // Nothing is reported when the file cannot be created. Safe to call from a signal handler.
    static void WriteDumpFile(const BlCrashInfo* info, const char* path);

  private:
    std::string dump_dir_;
};

}  // namespace bl
