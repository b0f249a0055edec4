/*
 * Finds installed database services by name prefix with BlServiceScan and fills a BlServiceInfo
 * group with them under a fixed group name. Two of the scanners also record, in each service's
 * data_volume, the drive letter that holds its data. The "OracleService" scanner reads that letter
 * from a parameter file found under a base directory stored in the registry. The SQL Server
 * scanner takes it from the quoted program path in the service's registry entry. Each scanService
 * only appends to group->subservice, and it sets the group name only after its first scan
 * succeeds.
 */
#include "agent/resources/qov_agent_svc_db.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <vector>

#include "agent/messages/qov_agent_log.h"
#include "basic/bl_log.h"
#include "basic/bl_service.h"
#include "winhost/wh_error.h"
#include "winhost/wh_find_file.h"
#include "winhost/wh_host.h"
#include "winhost/wh_registry.h"

namespace qov {

namespace {

constexpr const char* kOracleHomeKey = "SOFTWARE\\oracle\\KEY_OraDb11g_home1\\";
// Everything after these 13 characters is taken as the instance id, so "OracleServiceORCL" gives
// "ORCL"; a name of 13 characters or fewer gives an empty id.
constexpr size_t kOracleServicePrefixLength = 13;  // "OracleService"
constexpr size_t kRegBufferBytes = 512;
// The search pattern must be strictly shorter than this, leaving room for the terminator.
constexpr size_t kPathBuffer = 260;  // the Windows path limit, terminator included
// fgets reads at most 1023 characters of a line per call.
constexpr size_t kLineBuffer = 1024;

// The match is case-sensitive, which the MySQL and SQL Server filters rely on.
bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

void PutInList(bl::BlServiceInfo* group, const bl::BlSubServiceInfo& service) {
    QOV_LOG(kQovLogInfo, "the service is put in list ,the name is:%s ", service.name.c_str());
    group->subservice.push_back(service);
}

void Skip(const bl::BlSubServiceInfo& service) {
    QOV_LOG(kQovLogWarn, "Warning: skip a service named: %s", service.name.c_str());
}

// Reads a text value of at most 512 bytes; the registry code of the failure, or 0.
winhost::LONG ReadRegText(winhost::HKEY key, const char* value_name, std::string* text) {
    // The buffer is zero-filled, so a value shorter than the buffer is terminated within the bytes
    // read.
    std::vector<char> buffer(kRegBufferBytes, '\0');
    winhost::DWORD size = static_cast<winhost::DWORD>(buffer.size());
    winhost::DWORD type = 0;
    winhost::LONG rc = winhost::RegQueryValueExA(key, value_name, nullptr, &type,
                                                 reinterpret_cast<winhost::BYTE*>(buffer.data()), &size);
    // On failure the output text is left untouched.
    if (rc != winhost::ERROR_SUCCESS) return rc;
    // A stored value need not end with a terminator: never read past what was stored.
    if (size > buffer.size()) size = static_cast<winhost::DWORD>(buffer.size());
    *text = std::string(buffer.data(), strnlen(buffer.data(), size));
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- DM

QovAgnetSvcDm::QovAgnetSvcDm() {}

// If the scan fails, the group keeps its name and members unchanged and the scan's nonzero code is
// returned.
int QovAgnetSvcDm::scanService(bl::BlServiceInfo* group) {
    std::vector<bl::BlSubServiceInfo> found;
    int ret = bl::BlServiceScan("DmService", found);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "failed to get dmservice instance\n");
    } else {
        group->name = "DmService";
        for (const auto& service : found) PutInList(group, service);
    }
    if (ret != 0)
        QOV_LOG(kQovLogError, "Error: failed to get dmservice instance\n");
    else
        QOV_LOG(kQovLogInfo, "find the service number :%d ", static_cast<int>(found.size()));
    return ret;
}

// ---------------------------------------------------------------- MySQL

QovAgnetSvcMysql::QovAgnetSvcMysql() {}

int QovAgnetSvcMysql::scanService(bl::BlServiceInfo* group) {
    std::vector<bl::BlSubServiceInfo> found;
    int ret = bl::BlServiceScan("MySQL", found);
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: failed to get MySQL* services\n");
        QOV_LOG(kQovLogError, "Error: failed to get mysql instance\n");
        // A failed first scan leaves the group unnamed and empty.
        return ret;
    }
    group->name = "mysql";
    for (const auto& service : found) PutInList(group, service);

    // The vector is cleared so the count logged below covers only the second scan.
    found.clear();
    ret = bl::BlServiceScan("mysql", found);
    // If the second scan fails, the first scan's services stay in the group, but its nonzero code
    // is returned.
    if (ret != 0) {
        QOV_LOG(kQovLogError, "Error: failed to get mysql* services\n");
    } else {
        for (const auto& service : found) {
            // Names containing the first scan's exact spelling are skipped; all other names from
            // the second scan are added.
            if (Contains(service.name, "MySQL"))
                Skip(service);
            else
                PutInList(group, service);
        }
    }
    if (ret != 0)
        QOV_LOG(kQovLogError, "Error: failed to get mysql instance\n");
    else
        QOV_LOG(kQovLogInfo, "find the service number :%d ", static_cast<int>(found.size()));
    return ret;
}

// ---------------------------------------------------------------- Oracle

QovAgnetSvcOracle::QovAgnetSvcOracle() {}

int QovAgnetSvcOracle::scanService(bl::BlServiceInfo* group) {
    std::vector<bl::BlSubServiceInfo> found;
    // Any scan failure is reported as -1, not as the scan's own code.
    if (bl::BlServiceScan("OracleService", found) != 0) {
        QOV_LOG(kQovLogError, "failed to get oracleService\n");
        return -1;
    }
    group->name = "ORACLE";
    // The loop works on a copy, so the data_volume set below travels with the copy that is pushed.
    for (auto service : found) {
        std::string sid = service.name.size() > kOracleServicePrefixLength
                              ? service.name.substr(kOracleServicePrefixLength)
                              : "";
        // The result is not checked; when no letter is found, data_volume keeps whatever the scan
        // put there.
        getOracleDataVol(sid, service.data_volume);
        group->subservice.push_back(service);
    }
    return 0;
}

// Returns an empty string when the key cannot be opened or ORACLE_BASE cannot be read; after a
// successful open, the key is closed on both paths.
std::string QovAgnetSvcOracle::getOracleBase() {
    winhost::HKEY key = nullptr;
    winhost::LONG rc =
        winhost::RegOpenKeyExA(winhost::HKEY_LOCAL_MACHINE, kOracleHomeKey, 0, winhost::KEY_READ, &key);
    if (rc != winhost::ERROR_SUCCESS) {
        QOV_LOG(kQovLogError, "oracle (%s) failed to open regKey, err = %X\n", kOracleHomeKey,
                static_cast<unsigned>(rc));
        return "";
    }
    std::string base;
    rc = ReadRegText(key, "ORACLE_BASE", &base);
    if (rc != 0) {
        QOV_LOG(kQovLogError, "oracle (%s) failed to query regKey, err = %X\n", "ORACLE_BASE",
                static_cast<unsigned>(rc));
        base.clear();
    }
    winhost::RegCloseKey(key);
    return base;
}

int QovAgnetSvcOracle::getOracleDataVol(const std::string& sid, std::string& volume) {
    std::string base = getOracleBase();
    // Every path returns 0, and volume is changed only on a full match.
    if (base.empty()) return 0;
    // For example, base "D:\app" and sid "ORCL" give the pattern
    // "D:\app\admin\ORCL\pfile\ini*.ora*".
    const std::string dir = base + "\\admin\\" + sid + "\\pfile\\";
    const std::string pattern = dir + "ini*.ora*";

    winhost::WIN32_FIND_DATAA data;
    winhost::HFIND search = winhost::INVALID_FIND_HANDLE;
    // This code is preset so the log names it when the pattern is too long and no search is made.
    winhost::DWORD error = winhost::ERROR_FILENAME_EXCED_RANGE;
    // A pattern that does not fit a Windows path buffer finds no file.
    if (pattern.size() < kPathBuffer) {
        search = winhost::FindFirstFileA(pattern.c_str(), &data);
        if (search == winhost::INVALID_FIND_HANDLE) error = winhost::GetLastError();
    }
    if (search == winhost::INVALID_FIND_HANDLE) {
        QOV_LOG(kQovLogError, "failed to get init file(%s), err=%X\n", pattern.c_str(),
                static_cast<unsigned>(error));
        return 0;
    }
    // Only the first matching file is used, and only its name is needed, so the handle is closed
    // at once.
    winhost::FindClose(search);

    std::string value;
    getOraclePfileValueByKey("control_files", value, dir + data.cFileName);
    // The value keeps the text after '='. For the line `control_files= "E:\oradata\c1.ctl"`,
    // value[1] is the quote, value[2] is 'E' and value[3] is ':', so volume becomes "E".
    if (value.size() >= 4 && value[1] == '"' && value[3] == ':') volume = value.substr(2, 1);
    return 0;
}

int QovAgnetSvcOracle::getOraclePfileValueByKey(const std::string& key, std::string& value,
                                                const std::string& path) {
    // The parameter file lies on a drive of the host.
    std::string local = winhost::MapHostPath(path);
    // Returns 0 when the path maps to nothing or the file cannot be opened.
    FILE* file = local.empty() ? nullptr : std::fopen(local.c_str(), "r");
    if (!file) return 0;
    char line[kLineBuffer];
    while (std::fgets(line, sizeof line, file)) {
        std::string text = line;
        // Blank lines and lines starting with '#' are skipped.
        if (text.empty() || text[0] == '\n' || text[0] == '\r' || text[0] == '#') continue;
        size_t eq = text.find('=');
        if (eq == std::string::npos) continue;
        // The key must be the whole text before '='; "control_files =" with a space does not
        // match.
        if (text.compare(0, eq, key) != 0 || eq != key.size()) continue;
        size_t hash = text.find('#', eq + 1);
        // The value runs to an inline '#' or to the end of the line, including its newline, and
        // only the first matching line is used.
        value = hash == std::string::npos ? text.substr(eq + 1) : text.substr(eq + 1, hash - eq - 1);
        QOV_LOG(kQovLogInfo, "get the value: %s\n", value.c_str());
        break;
    }
    std::fclose(file);
    // Returns 1 whenever the file was opened, even if the key was not found; value is then left
    // unchanged.
    return 1;
}

// ---------------------------------------------------------------- SQL Server

QovAgnetSvcSqlserver::QovAgnetSvcSqlserver() {}

int QovAgnetSvcSqlserver::scanService(bl::BlServiceInfo* group) {
    struct Search {
        const char* prefix;
        const char* failure;
    };
    // The results of all four prefixes go into one vector, and a failure on any of them returns -1
    // with the group untouched.
    static const Search kSearches[] = {
        {"ReportServer", "failed to get reportserver\n"},
        {"MSOLAP", "failed to get analysis server\n"},
        {"SQL", "failed to get SQL* serveres\n"},
        {"MSSQL", "Error: failed to get MSSQL* serveres\n"},
    };
    std::vector<bl::BlSubServiceInfo> found;
    for (const Search& search : kSearches) {
        if (bl::BlServiceScan(search.prefix, found) != 0) {
            QOV_LOG(kQovLogError, "%s", search.failure);
            QOV_LOG(kQovLogError, "Error: failed to get sqlserverService\n");
            return -1;
        }
    }
    group->name = "SQLSERVER";
    for (auto service : found) {
        // Services whose names contain "ADHelper" are left out of the group.
        if (Contains(service.name, "ADHelper")) {
            Skip(service);
            continue;
        }
        // Only services whose names contain "MSSQL" get a data-volume lookup.
        if (Contains(service.name, "MSSQL")) getSqlserverDataVol(service.name, service.data_volume);
        group->subservice.push_back(service);
    }
    return 0;
}

int QovAgnetSvcSqlserver::getSqlserverDataVol(const std::string& service_name, std::string& volume) {
    const std::string key_path = "SYSTEM\\CurrentControlSet\\services\\" + service_name + "\\";
    winhost::HKEY key = nullptr;
    winhost::LONG rc =
        winhost::RegOpenKeyExA(winhost::HKEY_LOCAL_MACHINE, key_path.c_str(), 0, winhost::KEY_READ, &key);
    if (rc != winhost::ERROR_SUCCESS) {
        QOV_LOG(kQovLogError, "sqlserver inst(%s) failed to open regKey, err = %X\n", key_path.c_str(),
                static_cast<unsigned>(rc));
        return 0;
    }
    // For an ImagePath such as `"C:\Program Files\x\sqlservr.exe" -sMSSQLSERVER`, the drive letter
    // "C" is taken.
    std::string image;
    rc = ReadRegText(key, "ImagePath", &image);
    if (rc != 0) {
        QOV_LOG(kQovLogError, "sqlserver inst(%s) failed to query regKey, err = %X\n", service_name.c_str(),
                static_cast<unsigned>(rc));
    } else if (image.size() >= 3 && image[0] == '"' && std::isalpha(static_cast<unsigned char>(image[1])) &&
               image[2] == ':') {
        // Only a quoted program path names its drive in the second character; an unquoted one would give
        // the colon.
        volume = image.substr(1, 1);
    }
    // Always returns 0, including when the key could not be opened or read.
    winhost::RegCloseKey(key);
    return 0;
}

}  // namespace qov
