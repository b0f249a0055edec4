#pragma once
// bl::BlLogManager: the process-wide table of log modules, one daily log file per module (bl::BlLog), the log
// directory, the level threshold and the owner of new log files. Lines below the threshold and lines that
// look as if they carried a secret are dropped before they reach a file or the console.
//
// Any thread may log at any time, also while another thread is still setting logging up: the module table,
// the directory and the owner are guarded by the manager's lock, the threshold is atomic, and a logger stays
// alive while a line is being written through it even when UnInit removes it from the table meanwhile.
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "basic/bl_log_file.h"
#include "basic/bl_singleton.h"
#include "basic/bl_thread.h"

namespace bl {

// One row of the module table.
struct LogInfo {
    int module_id;
    std::string module_name;
};

}  // namespace bl

// Log levels; any other value is named "none".
enum BlLogLevel : int {
    BL_LOG_TRACE = 0,
    BL_LOG_DEBUG = 1,
    BL_LOG_INFO = 2,
    BL_LOG_WARN = 3,
    BL_LOG_ERROR = 4,
    // Lets every level through; the sensitive-word filter still applies.
    BL_LOG_SEC = -1987528,
};

namespace bl {

// Built-in modules, registered by every Init before the program's rows.
constexpr int kLogModuleAccess = -1;
constexpr int kLogModuleSystem = -2;
constexpr int kLogModuleDebug = -3;

class BlLogManager : public BlSingleton<BlLogManager, std::vector<LogInfo>*, void*> {
  public:
    // Appends the built-in rows; when no directory is set, uses BlDirGetCurrent() + "/log/" and creates it;
    // then appends the given rows (may be null). A later Init appends again; lookups use the first match.
    // Always true.
    bool Init(std::vector<LogInfo>* rows) override;
    // Deletes every logger (closing its file). Rows, directory, threshold and owner stay; the next line of a
    // module creates its logger again. Always true.
    bool UnInit(void* ignored = nullptr) override;

    // Stores the directory; the result of BlDirCreate on it.
    bool SetLogDir(const std::string& dir);
    std::string GetLogDir();
    void SetLogLevel(int level);
    int GetLogLevel() const;
    void SetOwner(const std::string& owner);

    // Name of the first row with that id; "" when none.
    std::string GetModuleName(int module_id);
    static std::string GetLevelName(int level);
    // The module's logger or null. The pointer stays valid until UnInit.
    BlLog* GetLog(int module_id);
    // Creates the module's logger unless it has one (base path: directory + "/" + module name, echo on);
    // false when the module has no name. A logger entered meanwhile by another thread is kept.
    bool CreateLog(int module_id);
    // True when the line, with ASCII letters lower-cased, holds "pass", "key", "token" or "pwd" anywhere.
    // The filter is never switched off, whatever the threshold.
    bool IsSensitive(const std::string& line) const;
    // Drops a line below the threshold or a sensitive line (true, nothing written). A module without a
    // logger writes the fallback text and the line to standard error and gives false. Otherwise the
    // logger's result.
    bool Write(int level, int module_id, const std::string& line);

  private:
    friend class BlSingleton<BlLogManager, std::vector<LogInfo>*, void*>;
    BlLogManager() = default;

    std::shared_ptr<BlLog> FindLog(int module_id);
    std::shared_ptr<BlLog> GetOrCreateLog(int module_id);

    std::vector<LogInfo> modules_;
    std::map<int, std::shared_ptr<BlLog>> logs_;
    std::string log_dir_;
    std::atomic<int> threshold_{0};
    BlMutex lock_;
    std::string owner_;
};

}  // namespace bl
