#pragma once
// bl::BlLog: the lines of one log module, appended to one file per local date ("<base>_<Y-M-D>.log", no
// leading zeros) and, unless quiet, copied to standard error. Each line is written with one line feed after
// it and reaches the file at once (no buffering), so nothing waits for a destructor at process exit.
#include <string>

#include "basic/bl_thread.h"

namespace bl {

class BlLog {
  public:
    BlLog();
    virtual ~BlLog();
    BlLog(const BlLog&) = delete;
    BlLog& operator=(const BlLog&) = delete;

    // Stores the base path (directory and module name) and the quiet flag; opens nothing.
    void SetLogPath(const std::string& base_path, bool quiet);
    void SetOwner(const std::string& owner);
    // Opens (creating when missing) the file of the current local date for appending. False for an empty
    // base path (nothing touched) and when the file cannot be opened ("BlFileLogger: can not open <path>" on
    // standard output).
    bool Open();
    // Closes an open file; false when closing fails.
    bool Close();
    bool IsOpen();
    // Writes the line and a line feed; switches to the new date's file first when the local date changed
    // since the file was opened. False when no file could be opened or writing failed (then nothing is
    // echoed).
    bool Write(const std::string& line);
    // Gives the file last opened to the owner ("user" or "user:group"), by direct system calls.
    void Chown();

    std::string GetPath();

  private:
    bool OpenLocked();
    bool CloseLocked();

    std::string base_path_;
    int fd_ = -1;
    bool quiet_ = false;
    BlMutex lock_;
    std::string date_;  // local date "Y-M-D" under which the open file was named
    std::string owner_;
    std::string path_;
};

}  // namespace bl
