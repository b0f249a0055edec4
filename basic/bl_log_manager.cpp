#include "basic/bl_log_manager.h"

#include "basic/bl_console.h"
#include "basic/bl_directory.h"

namespace bl {

bool BlLogManager::Init(std::vector<LogInfo>* rows) {
    BlAutoLock guard(&lock_);
    modules_.push_back({kLogModuleAccess, "access"});
    modules_.push_back({kLogModuleSystem, "system"});
    modules_.push_back({kLogModuleDebug, "debug"});
    if (log_dir_.empty()) {
        log_dir_ = BlDirGetCurrent() + "/log/";
        BlDirCreate(log_dir_);
    }
    if (rows != nullptr) modules_.insert(modules_.end(), rows->begin(), rows->end());
    return true;
}

bool BlLogManager::UnInit(void*) {
    std::map<int, std::shared_ptr<BlLog>> dropped;
    {
        BlAutoLock guard(&lock_);
        dropped.swap(logs_);
    }
    // Files close here, or when the last line still being written through a logger is done.
    dropped.clear();
    return true;
}

bool BlLogManager::SetLogDir(const std::string& dir) {
    {
        BlAutoLock guard(&lock_);
        log_dir_ = dir;
    }
    return BlDirCreate(dir);
}

std::string BlLogManager::GetLogDir() {
    BlAutoLock guard(&lock_);
    return log_dir_;
}

void BlLogManager::SetLogLevel(int level) {
    threshold_.store(level, std::memory_order_relaxed);
}

int BlLogManager::GetLogLevel() const {
    return threshold_.load(std::memory_order_relaxed);
}

void BlLogManager::SetOwner(const std::string& owner) {
    BlAutoLock guard(&lock_);
    owner_ = owner;
}

std::string BlLogManager::GetModuleName(int module_id) {
    BlAutoLock guard(&lock_);
    for (const LogInfo& row : modules_) {
        if (row.module_id == module_id) return row.module_name;
    }
    return "";
}

std::string BlLogManager::GetLevelName(int level) {
    switch (level) {
        case BL_LOG_TRACE:
            return "trace";
        case BL_LOG_DEBUG:
            return "debug";
        case BL_LOG_INFO:
            return "info";
        case BL_LOG_WARN:
            return "warn";
        case BL_LOG_ERROR:
            return "error";
        case BL_LOG_SEC:
            return "sec";
        default:
            return "none";
    }
}

BlLog* BlLogManager::GetLog(int module_id) {
    return FindLog(module_id).get();
}

std::shared_ptr<BlLog> BlLogManager::FindLog(int module_id) {
    BlAutoLock guard(&lock_);
    auto found = logs_.find(module_id);
    return found == logs_.end() ? nullptr : found->second;
}

bool BlLogManager::CreateLog(int module_id) {
    return GetOrCreateLog(module_id) != nullptr;
}

std::shared_ptr<BlLog> BlLogManager::GetOrCreateLog(int module_id) {
    if (std::shared_ptr<BlLog> existing = FindLog(module_id)) return existing;
    std::string name = GetModuleName(module_id);
    if (name.empty()) return nullptr;
    std::string dir;
    std::string owner;
    {
        BlAutoLock guard(&lock_);
        dir = log_dir_;
        owner = owner_;
    }
    auto log = std::make_shared<BlLog>();
    log->SetLogPath(dir + "/" + name, false);
    if (!owner.empty()) log->SetOwner(owner);
    BlAutoLock guard(&lock_);
    // A logger another thread entered meanwhile wins; the caller writes through whichever is in the table.
    return logs_.emplace(module_id, std::move(log)).first->second;
}

bool BlLogManager::IsSensitive(const std::string& line) const {
    // Every ASCII letter is lower-cased, also one that follows a byte from 0x81 up: the string class keeps
    // such a byte pair as one double-byte character, but a secret's name must not hide behind a stray byte
    // (or a byte of another encoding). Zero bytes are ordinary bytes here.
    std::string lower(line);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const char* word : {"pass", "key", "token", "pwd"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

bool BlLogManager::Write(int level, int module_id, const std::string& line) {
    if (level < GetLogLevel()) return true;
    // Before the logger lookup, so that a secret never reaches the console through the fallback either.
    if (IsSensitive(line)) return true;
    std::shared_ptr<BlLog> log = GetOrCreateLog(module_id);
    if (!log) {
        BlConsole::Err("Get log object failed(using std out): module_id = " + std::to_string(module_id) +
                       "\n" + line + "\n");
        return false;
    }
    return log->Write(line);
}

}  // namespace bl
