/*
 * Gives the client its settings from "cd_agent.conf" in the parent of the working directory.
 * Getters read the in-memory store of bl::BlConfigFile, each with its own default, and setters
 * change only that store until Save syncs it to the file. The host id lives in a separate file
 * below the common application-data folder and is rebuilt from the host on every call.
 * GetClientUuid prefers the "ClientUuid" key and falls back to that file. Once the store is empty,
 * SetClientUuid and GetClientUuid work through the file alone.
 */
#include "client/jx_agent_config.h"

#include <filesystem>
#include <system_error>

#include "basic/bl_convert.h"
#include "basic/bl_data_file.h"
#include "basic/bl_directory.h"
#include "basic/bl_file.h"
#include "basic/bl_log.h"
#include "basic/bl_sysinfo.h"
#include "client/jx_regedit.h"
#include "winhost/wh_host.h"
#include "winhost/wh_sysinfo.h"

namespace {

constexpr const char* kConfFileName = "cd_agent.conf";
constexpr const char* kUninstallKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelbrinAgent";
// GetHostid reads at most this many bytes into a buffer one byte longer and zeroed, so the result
// is always NUL-terminated.
constexpr size_t kHostidBytes = 32;

// Removes trailing '/' or '\' but keeps a single character, so "C:\data\\" becomes "C:\data" and
// "/" stays "/"; appending "/marsoli/hostid" then never doubles a separator.
std::string WithoutTrailingSeparator(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    return path;
}

}  // namespace

// The path is worked out here, so the working directory at construction decides which file is
// loaded.
JxSysConfig::JxSysConfig() {
    Init(GetConfPath().c_str());
}

JxSysConfig::~JxSysConfig() {
    UnInit(0);
}

std::string JxSysConfig::GetConfPath() {
    return bl::BlDirectory::BlGetParentPath(BlDirGetCurrent()) + "/" + kConfFileName;
}

// The result of GetValue is ignored, so a missing key and an empty value both give "".
std::string JxSysConfig::Text(const std::string& key) {
    std::string value;
    GetValue(key, value);
    return value;
}

std::string JxSysConfig::GetServerIP() {
    return Text("ServerIP");
}
std::string JxSysConfig::GetControlIP() {
    return Text("ControlIP");
}
std::string JxSysConfig::GetDataIP() {
    return Text("DataIP");
}
std::string JxSysConfig::GetClientName() {
    return Text("ClientName");
}
std::string JxSysConfig::GetUserName() {
    return Text("UserName");
}
std::string JxSysConfig::GetApiKey() {
    return Text("ApiKey");
}
std::string JxSysConfig::GetFingerprint() {
    return Text("Fingerprint");
}
std::string JxSysConfig::GetLinkKey() {
    return Text("LinkKey");
}

std::string JxSysConfig::GetClientUuid() {
    std::string uuid = Text("ClientUuid");
    if (!uuid.empty()) return uuid;
    uuid = GetHostid();
    // "abc\r\n" becomes "abc", since the host-id file may end with a line break.
    size_t end = uuid.find_first_of("\r\n");
    if (end != std::string::npos) uuid.erase(end);
    return uuid;
}

int JxSysConfig::GetClientType() {
    std::string text = Text("ClientType");
    return text.empty() ? 1 : bl::FromString<int>(text);
}

bool JxSysConfig::GetEnableCrypto() {
    int value = 0;
    // A missing key leaves crypto on; any stored value other than 1 (say 2) turns it off.
    if (!GetValue<int>("EnableCrypto", &value)) value = 1;
    return value == 1;
}

bool JxSysConfig::GetSafeEnable() {
    int value = 0;
    // Without the key, value keeps its 0, so the switch is off.
    GetValue<int>("SafeEnable", &value);
    return value != 0;
}

std::string JxSysConfig::GetClientVerion() {
    // Only read: a missing key is reported like a missing value, not created.
    JxRegedit reg(winhost::HKEY_LOCAL_MACHINE, kUninstallKey, false, nullptr);
    bl::BlString version;
    // Both paths close the key before returning.
    if (!reg.GetValueAsString("DisplayVersion", version)) {
        BL_SYS_LOG("GetValueAsString failed");
        reg.Close();
        return "";
    }
    reg.Close();
    return version.GetString();
}

bool JxSysConfig::CheckFingerprint() {
    return CheckFingerprint(nullptr);
}

bool JxSysConfig::CheckFingerprint(bool* adapters_read) {
    std::string configured = GetFingerprint();
    bool scanned = false;
    std::string host = bl::BlSysInfo::GetFingerprint(&scanned);
    if (adapters_read != nullptr) *adapters_read = scanned;
    // Equal strings still give false when the adapters were not scanned.
    return scanned && configured == host;
}

std::string JxSysConfig::GetHostidPath() {
    char folder[winhost::MAX_PATH] = {};
    std::string base;
    // CSIDL_FLAG_CREATE asks the shell to create the folder; the mapped path can still be empty,
    // and that case is handled below.
    if (winhost::SUCCEEDED(
            winhost::SHGetFolderPathA(nullptr, winhost::CSIDL_COMMON_APPDATA | winhost::CSIDL_FLAG_CREATE,
                                      nullptr, winhost::SHGFP_TYPE_CURRENT, folder)))
        base = winhost::MapHostPath(folder);
    if (base.empty()) {
        // Never a drive root: the folder as the host names it without creating it, else the working
        // directory, and a line that says where the host id went.
        base = bl::BlSysInfo::GetCommonAppDataPath();
        if (base.empty()) base = BlDirGetCurrent();
        BL_SYS_LOG("common application-data folder not available, host id kept below %s", base.c_str());
    }
    std::string path = WithoutTrailingSeparator(base) + "/marsoli/hostid";
    std::string dir = bl::BlDirectory::BlGetParentPath(path);
    // The "marsoli" directory must exist before SetHostid can create the file in it.
    if (!BlDirIsExist(dir)) BlDirCreate(dir);
    return path;
}

std::string JxSysConfig::GetHostid() {
    std::string path = GetHostidPath();
    if (!BlFileIsExist(path)) return "";
    bl::BlDataFile file;
    file.Open(path, false);
    char buffer[kHostidBytes + 1] = {};
    uint64_t count = 0;
    file.Read(buffer, 0, kHostidBytes, &count);
    // On a failed read the zeroed buffer is still returned, which gives "".
    if (count == 0) BL_SYS_LOG("get hostid failed");
    file.Close();
    return buffer;
}

void JxSysConfig::SetHostid(std::string id) {
    std::string path = GetHostidPath();
    if (!BlFileIsExist(path)) BlFileCreate(path);
    bl::BlDataFile file;
    file.Open(path, false);
    uint64_t written = 0;
    // Writing from offset 0 overwrites the old id in place and leaves any longer tail behind.
    bool complete = file.Write(id.data(), 0, id.size(), &written);
    if (written == 0) BL_SYS_LOG("set hostid failed, hostid=%s", id.c_str());
    file.Close();
    // The file holds exactly the new id: no tail of a longer old one may follow it (an empty id leaves an
    // empty file).
    if (complete && written == id.size()) {
        std::error_code ignored;
        std::filesystem::resize_file(path, written, ignored);
    }
}

void JxSysConfig::SetClientUuid(const std::string& id) {
    // With the key emptied, GetClientUuid falls through to the host-id file; the empty key reaches
    // disk only after Save.
    SetValue("ClientUuid", "");
    SetHostid(id);
}

bool JxSysConfig::ResetClientInfo() {
    std::string hostid_path = GetHostidPath();
    BL_SYS_LOG("hostid_file_path:%s", hostid_path.c_str());
    // Neither delete is checked; the result is true whatever happens.
    BlFileDelete(hostid_path);
    std::string conf_path = GetConfPath();
    BL_SYS_LOG("file_path:%s", conf_path.c_str());
    BlFileDelete(conf_path);
    return true;
}

std::string JxSysConfig::GetInstallDir() {
    return bl::BlDirectory::BlAddSlash(BlDirGetCurrent());
}

std::string JxSysConfig::GetConfigDir() {
    return GetInstallDir();
}

std::string JxSysConfig::GetLogDir() {
    return bl::BlDirectory::BlAddSlash(bl::BlSysInfo::GetCommonAppDataPath()) + "velbrin-winagent/";
}

std::string JxSysConfig::GetProductRootDir() {
    return bl::BlDirectory::BlGetParentPath(bl::BlDirectory::BlGetParentPath(GetInstallDir()));
}

std::string JxSysConfig::GetOptRelativeDir() {
    std::string install = GetInstallDir();
    size_t found = install.find("opt");
    // Matches the first "opt" anywhere: "/x/opt/app/bin/" finds it at 3 and returns "app/bin/";
    // "opt" at the very end returns "".
    if (found == std::string::npos || found + 4 > install.size()) return "";
    return install.substr(found + 4);
}

void JxSysConfig::SetServerIP(const std::string& value) {
    SetValue("ServerIP", value);
}
void JxSysConfig::SetControlIP(const std::string& value) {
    SetValue("ControlIP", value);
}
void JxSysConfig::SetDataIP(const std::string& value) {
    SetValue("DataIP", value);
}
void JxSysConfig::SetClientName(const std::string& value) {
    SetValue("ClientName", value);
}
void JxSysConfig::SetUserName(const std::string& value) {
    SetValue("UserName", value);
}
void JxSysConfig::SetApiKey(const std::string& value) {
    SetValue("ApiKey", value);
}
void JxSysConfig::SetFingerprint(const std::string& value) {
    SetValue("Fingerprint", value);
}
void JxSysConfig::SetLogPath(const std::string& value) {
    SetValue("LogPath", value);
}
void JxSysConfig::SetEnableCrypto(bool enable) {
    // Stored as "1" or "0", the two values GetEnableCrypto tells apart.
    SetValue("EnableCrypto", enable ? "1" : "0");
}
void JxSysConfig::SetServerPort(int port) {
    SetValue("ServerPort", bl::ToString<int>(port));
}

bool JxSysConfig::Save() {
    return Sync(2);
}
