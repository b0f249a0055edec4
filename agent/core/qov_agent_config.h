#pragma once
// qov::QOVAgentConfigService: the agent's own keys of its settings file, read once at start-up.
#include <string>

#include "basic/bl_singleton.h"

namespace qov {

class QOVAgentConfigService : public bl::BlSingleton<QOVAgentConfigService, const char*, int> {
  public:
    QOVAgentConfigService() = default;

    // Reads "HostName", "LogPath", "LogOutLevel" and "DoubleLinkFlag" from the file; false for a null path,
    // a file that cannot be read or the first absent key (the values read before it stay).
    bool Init(const char* path) override;
    bool UnInit(int ignored = 0) override;

    const std::string& GetHostName() const { return host_name_; }
    const std::string& GetLogPath() const { return log_path_; }
    int GetLogOutLevel() const { return log_level_; }
    int GetDoubleLinkFlag() const { return double_link_flag_; }

  private:
    std::string host_name_;
    std::string log_path_;
    int log_level_ = 0;
    int double_link_flag_ = 0;
};

}  // namespace qov
