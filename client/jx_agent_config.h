// JxSysConfig: the client's view of what the host keeps for every client program of the product: the
// shared settings file "cd_agent.conf" in the parent of the working directory (server address, client
// identity, switches, the link cipher's key), the host-id file "marsoli/hostid" below the common
// application-data folder, and the installed version in the uninstall registry key.
//
// There is no shared instance: each user constructs one where it needs a value; the constructor reads the
// settings file once. Getters of the host-id file, the registry, the fingerprint and the directories look
// at the host anew on every call. Nothing here logs or prints the link key.
#pragma once

#include <string>

#include "basic/bl_config.h"

class JxSysConfig : public bl::BlConfigFile {
  public:
    // Loads "cd_agent.conf" from GetConfPath(); a missing or unreadable file leaves the store empty.
    JxSysConfig();
    ~JxSysConfig() override;

    // The parent of the working directory followed by "/cd_agent.conf".
    std::string GetConfPath();

    // The key's value; "" when missing or empty.
    std::string GetServerIP();
    std::string GetControlIP();
    std::string GetDataIP();
    std::string GetClientName();
    std::string GetUserName();
    std::string GetApiKey();
    std::string GetFingerprint();
    // The link cipher's key text ("LinkKey"); "" when missing or empty.
    std::string GetLinkKey();
    // "ClientUuid", or when that is empty the host id cut at its first line feed or carriage return.
    std::string GetClientUuid();
    // 1 when missing or empty, else the value's leading number (0 when it has none).
    int GetClientType();
    // True when missing or equal to 1.
    bool GetEnableCrypto();
    // True when present and not 0.
    bool GetSafeEnable();
    // "DisplayVersion" of the product's uninstall key (the key is only read, never created); "" (logged)
    // when the key or the value is missing.
    std::string GetClientVerion();

    // True when the configured fingerprint equals the host fingerprint byte for byte (so a lower-case or
    // missing one never matches). False also when the adapters could not be read.
    bool CheckFingerprint();
    // The same; `adapters_read` (may be null) receives whether the adapters could be read. False with
    // adapters_read false means "could not check", not "a different host".
    bool CheckFingerprint(bool* adapters_read);

    // The host-id file below the common application-data folder; its directory is created when missing.
    // When the host cannot give the folder, the folder without creation, else the working directory, with a
    // line in the system log.
    std::string GetHostidPath();
    // The first 32 bytes of the host-id file up to the first NUL; "" when the file is missing (and, logged,
    // when it cannot be read).
    std::string GetHostid();
    // Writes the id as the whole host-id file.
    void SetHostid(std::string id);
    // Stores "" for "ClientUuid" in memory and writes the id to the host-id file.
    void SetClientUuid(const std::string& id);
    // Deletes the host-id file and the settings file; always true. The store in memory stays.
    bool ResetClientInfo();

    // The working directory with "/" separators and a trailing "/".
    std::string GetInstallDir();
    std::string GetConfigDir();
    // The common application-data folder followed by "velbrin-winagent/".
    std::string GetLogDir();
    // The parent of the parent of the install directory.
    std::string GetProductRootDir();
    // The install directory after its first "opt" and the character that follows; "" without "opt".
    std::string GetOptRelativeDir();

    // Setters change the store in memory only; Save writes the whole store to the file.
    void SetServerIP(const std::string& value);
    void SetControlIP(const std::string& value);
    void SetDataIP(const std::string& value);
    void SetClientName(const std::string& value);
    void SetUserName(const std::string& value);
    void SetApiKey(const std::string& value);
    void SetFingerprint(const std::string& value);
    void SetLogPath(const std::string& value);
    void SetEnableCrypto(bool enable);
    void SetServerPort(int port);
    bool Save();

  private:
    std::string Text(const std::string& key);
};
