/*
 * Connects drive letters to a share on the management server for each mount point of a net
 * file-system task record, checks those connections and removes them through the Windows
 * networking calls; it also reads a disk number from a disk name. Each QOvNetStorageUtil method
 * first runs CheckRecord. It then builds one pair per mount point, a drive "X:" and the UNC path
 * "\\server\share...", and passes it to GetNetStorageStatus, MountNetStorage or UnMountNetStorage.
 * Each method stops at the first mount point that does not succeed, so the points after it are
 * left as they were.
 */
#include "agent/resources/qov_util_win.h"

#include <vector>

#include "agent/messages/qov_agent_log.h"
#include "basic/bl_console_print.h"
#include "basic/bl_convert.h"
#include "basic/bl_log.h"
#include "client/jx_agent_config.h"
#include "client/jx_error_code.h"
#include "winhost/wh_wnet.h"

namespace {

namespace wh = winhost;

// "\share[\folder...]": one leading backslash, then parts that are neither empty nor "." or "..", and no
// "/" (the other separator), so that the text cannot change the server the UNC path names.
bool SharePathOfServer(const std::string& path) {
    // A path shorter than 2 characters ("" or "\" alone) has no share part. Example: "\data\db"
    // splits into "data" and "db" and passes; "\data\\db" holds an empty part and "\..\db" a ".."
    // part, so both fail.
    if (path.size() < 2 || path[0] != '\\' || path.find('/') != std::string::npos) return false;
    size_t at = 1;
    for (;;) {
        size_t end = path.find('\\', at);
        // The last part runs to the end of the text; any earlier part stops before the next
        // backslash.
        std::string part = path.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string::npos) return true;
        at = end + 1;
    }
}

// The checks every record operation makes first; 0 when the record can be acted on, else the code to
// return (`bad`, or `empty` for a record without mount points).
int CheckRecord(const QovTaskNetFsClientInfo* info, int empty, int bad, const char* no_share_text) {
    if (info == nullptr) {
        QOV_LOG(kQovLogError, "the net storage info pointer is null");
        return bad;
    }
    // An empty list is checked before the share path, so a record without mount points gives
    // `empty` (1 or 5, which the callers count as success) even when its share path is missing.
    if (info->mount_point_list.empty()) {
        QOV_LOG(kQovLogWarn, "the net storage info mount_point_list is null");
        return empty;
    }
    if (info->share_samba_path.empty()) {
        QOV_LOG(kQovLogError, "%s", no_share_text);
        return bad;
    }
    if (!SharePathOfServer(info->share_samba_path)) {
        QOV_LOG(kQovLogError, "the net storage info share path is not a share of the server:%s",
                info->share_samba_path.c_str());
        return bad;
    }
    return 0;
}

QovNetStorageMountInfo Pair(const std::string& mount_point, const QovTaskNetFsClientInfo* info) {
    QovNetStorageMountInfo pair;
    // Each list entry is taken as a bare drive letter: "Z" becomes "Z:".
    pair.mount_path = mount_point + ":";
    pair.remote_path = GetRemotPathForClientFsInfo(info);
    return pair;
}

}  // namespace

int GetDiskNumberByDiskName(std::string disk_name) {
    if (disk_name.empty()) {
        bl::BlConsolePrintf("the disk name is empty , please check your input disk_name\n");
        return -1;
    }
    // Only the position of the first digit is searched; the whole rest of the name is handed to
    // bl::FromString.
    size_t at = disk_name.find_first_of("0123456789");
    if (at == std::string::npos) return -1;
    return bl::FromString<int>(disk_name.substr(at));
}

std::string GetRemotPathForClientFsInfo(const QovTaskNetFsClientInfo* info) {
    if (info == nullptr) return "";
    if (!SharePathOfServer(info->share_samba_path)) {
        BL_SYS_LOG("the share path is not a share of the server:%s", info->share_samba_path.c_str());
        return "";
    }
    JxSysConfig config;
    std::string path = "\\\\" + config.GetServerIP() + info->share_samba_path;
    BL_SYS_LOG("the storage path is:%s", path.c_str());
    return path;
}

int GetNetStorageStatus(const QovNetStorageMountInfo* info) {
    if (info == nullptr) return 2;
    // The first call uses a 1-byte buffer to learn the needed size. ERROR_MORE_DATA sets `length`
    // to that size, and the buffer grows to it plus 10 bytes. After any other result, the second
    // call repeats with length 1 and reports the real outcome.
    std::vector<char> buffer(1, '\0');
    wh::DWORD length = 1;
    wh::DWORD result = wh::WNetGetConnectionA(info->mount_path.c_str(), buffer.data(), &length);
    if (result == wh::ERROR_MORE_DATA) {
        buffer.assign(static_cast<size_t>(length) + 10, '\0');
        length = static_cast<wh::DWORD>(buffer.size());
    } else {
        length = 1;
    }
    result = wh::WNetGetConnectionA(info->mount_path.c_str(), buffer.data(), &length);
    if (result != 0) {
        BL_SYS_LOG("don't find the mount path:%s and the remote path:%s", info->mount_path.c_str(),
                   info->remote_path.c_str());
        BL_SYS_LOG("the WNetGetConnection error code is:%u", static_cast<unsigned>(result));
        return 2;
    }
    // Terminates the text even when the returned name fills the buffer.
    buffer.back() = '\0';
    std::string now(buffer.data());
    // The comparison is exact, so a difference in case alone already gives 4.
    if (now != info->remote_path) {
        BL_SYS_LOG("find the mount path:%s but the remote path:%s  is not right", info->mount_path.c_str(),
                   info->remote_path.c_str());
        BL_SYS_LOG("now the remote path is:%s", now.c_str());
        return 4;
    }
    BL_SYS_LOG("find the mount path:%s and the remote path:%s", info->mount_path.c_str(),
               info->remote_path.c_str());
    return 1;
}

int MountNetStorage(QovNetStorageMountInfo info) {
    std::string comment = "net share connection";
    wh::NETRESOURCEA resource{};
    resource.dwScope = wh::RESOURCE_GLOBALNET;
    resource.dwType = wh::RESOURCETYPE_ANY;
    resource.dwDisplayType = wh::RESOURCEDISPLAYTYPE_SHARE;
    resource.dwUsage = wh::RESOURCEUSAGE_CONNECTABLE;
    // `info` and `comment` are local copies, so these writable pointers into them stay valid for
    // the whole WNetAddConnection2A call.
    resource.lpLocalName = &info.mount_path[0];
    resource.lpRemoteName = &info.remote_path[0];
    resource.lpComment = &comment[0];
    resource.lpProvider = nullptr;
    wh::DWORD result = wh::WNetAddConnection2A(&resource, nullptr, nullptr, wh::CONNECT_UPDATE_RECENT);
    if (result == 0) {
        BL_SYS_LOG("Connection added to %s success\n", info.remote_path.c_str());
        return 1;
    }
    // The drive letter is already taken; this still counts as success when it points to the remote
    // path that was asked for.
    if (result == wh::ERROR_ALREADY_ASSIGNED) {
        BL_SYS_LOG("Connection  %s is already connected\n", info.mount_path.c_str());
        if (GetNetStorageStatus(&info) == 1) {
            BL_SYS_LOG("get the connection  %s connect the right remote path\n", info.mount_path.c_str());
            return 1;
        }
        BL_SYS_LOG("get the connection  %s failed\n", info.mount_path.c_str());
        return 3;
    }
    BL_SYS_LOG("WNetAddConnection2 failed with error: %u\n", static_cast<unsigned>(result));
    return 0;
}

int UnMountNetStorage(QovNetStorageMountInfo info) {
    // CONNECT_UPDATE_PROFILE also drops a remembered connection from the user profile.
    wh::DWORD result = wh::WNetCancelConnection2A(info.mount_path.c_str(), wh::CONNECT_UPDATE_PROFILE, wh::TRUE);
    if (result == 0) {
        QOV_LOG(kQovLogInfo, "Connection delete to %s success\n", info.mount_path.c_str());
        return 5;
    }
    // Nothing was connected there, so a repeated unmount still gives success (5).
    if (result == wh::NERR_UseNotFound) {
        QOV_LOG(kQovLogWarn, "the Connection %s is not conected", info.mount_path.c_str());
        return 5;
    }
    QOV_LOG(kQovLogError, "WNetCancelConnection2 failed with error: %u\n", static_cast<unsigned>(result));
    return 6;
}

int QOvNetStorageUtil::HaNetStroageIsMounted(QovTaskNetFsClientInfo* info) {
    int ret = CheckRecord(info, 1, 2, "the net storage info share path is null");
    if (ret != 0) return ret;
    // Points are handled in list order; cur_status keeps the value set for the last point checked.
    for (const std::string& point : info->mount_point_list) {
        QovNetStorageMountInfo pair = Pair(point, info);
        int status = GetNetStorageStatus(&pair);
        if (status != 1) {
            QOV_LOG(kQovLogInfo, "the mount point :%s is not online , the share path is:%s", point.c_str(),
                    info->share_samba_path.c_str());
            // A connection to another path (status 4) becomes cur_status 3. The raw status, 2 or
            // 4, is what the method returns.
            info->cur_status = status == 4 ? 3 : 2;
            return status;
        }
        QOV_LOG(kQovLogInfo, "the mount point :%s is online , the share path is:%s", point.c_str(),
                info->share_samba_path.c_str());
        info->cur_status = 1;
    }
    return 1;
}

int QOvNetStorageUtil::HaNetStroageMountPoint(QovTaskNetFsClientInfo* info) {
    int ret = CheckRecord(info, 1, 2, "the net storage info mount point list or share path is null");
    if (ret != 0) return ret;
    for (const std::string& point : info->mount_point_list) {
        int result = MountNetStorage(Pair(point, info));
        if (result != 1) {
            QOV_LOG(kQovLogInfo, " mount :%s failed , the share path is:%s", point.c_str(),
                    info->share_samba_path.c_str());
            // The code passed back is MountNetStorage's own 3 or 0.
            info->cur_status = result == 4 ? 3 : 2;
            return result;
        }
        QOV_LOG(kQovLogInfo, " mount :%s success , the share path is:%s", point.c_str(),
                info->share_samba_path.c_str());
        info->cur_status = 1;
    }
    return 1;
}

int QOvNetStorageUtil::HaNetStroageUnMountNPoint(QovTaskNetFsClientInfo* info) {
    int ret = CheckRecord(info, 5, 6, "the net storage info mount point list or share path is null");
    if (ret != 0) return ret;
    for (const std::string& point : info->mount_point_list) {
        // A failure stops the loop, and mount points already disconnected stay disconnected.
        if (UnMountNetStorage(Pair(point, info)) != 5) {
            QOV_LOG(kQovLogError, " umount :%s failed , the share path is:%s", point.c_str(),
                    info->share_samba_path.c_str());
            return 6;
        }
        QOV_LOG(kQovLogWarn, " umount :%s success , the share path is:%s", point.c_str(),
                info->share_samba_path.c_str());
    }
    return 5;
}
