/*
 * Drives the host's iSCSI initiator for iscsi_manager. It adds and removes send-target portals,
 * parses the target report into iscsiInfo records, and uses the session list from ReadSessions to
 * mark those records, pick the sessions to log out, or find the disks to force offline. Each call
 * reads fresh initiator state into a local buffer. The only shared state is the replaceable disk
 * offliner, guarded by g_offliner_mutex. A logout with offline_disks first lists the target's disk
 * numbers, then forces each disk offline, then logs out every session. The console entry points at
 * the end each parse argv and call one method.
 */
#include "storage/bl_iscsi_win.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "basic/bl_console_print.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "storage/bl_storage_mgr.h"
#include "winhost/wh_host.h"
#include "winhost/wh_iscsi.h"

namespace bl {

namespace wh = winhost;

namespace {

// The starting size in bytes of the target report buffer; the initiator's answer can grow it.
constexpr size_t kTargetBufferChars = 2048;
// Room for this many devices per session; a larger count stated by the initiator is clipped to it.
constexpr wh::ULONG kDeviceCount = 64;
constexpr int kReportTries = 8;  // the report buffer grows at most this often (targets may come and go)

std::mutex g_offliner_mutex;
// Allocated once and never deleted; it is read and replaced only under g_offliner_mutex.
iscsi_manager::DiskOffliner& Offliner() {
    static auto* offliner = new iscsi_manager::DiskOffliner();
    return *offliner;
}

// The terminator must fit too: 255 characters pass and 256 are refused.
bool Fits(const std::string& text) {
    return text.size() < iscsi_manager::kMaxNameLength;
}

bool PortOk(int port) {
    return port >= 1 && port <= 65535;
}

// Reads the session list as the initiator gives it: the first call states 4 bytes.
int ReadSessions(std::vector<char>& buffer, wh::ULONG* count) {
    buffer.assign(sizeof(wh::ISCSI_SESSION_INFOA), 0);
    wh::ULONG size = 4;
    *count = 0;
    wh::DWORD status =
        wh::GetIScsiSessionListA(&size, count, reinterpret_cast<wh::ISCSI_SESSION_INFOA*>(buffer.data()));
    // On ERROR_INSUFFICIENT_BUFFER the initiator has written the needed size into size, and the
    // buffer grows to it for the second call.
    if (status == wh::ERROR_INSUFFICIENT_BUFFER) {
        buffer.assign(size, 0);
    } else if (status != 0) {
        BL_SYS_LOG("get session info failed ");
        return -1;
    } else {
        BL_SYS_LOG("the action do failed");
        size = static_cast<wh::ULONG>(buffer.size());
    }
    // This call fills the buffer; count is then the number of session records at its start, which
    // SessionAt indexes.
    status =
        wh::GetIScsiSessionListA(&size, count, reinterpret_cast<wh::ISCSI_SESSION_INFOA*>(buffer.data()));
    if (status != 0) {
        BL_SYS_LOG("get session info failed ");
        return -1;
    }
    return 0;
}

// Record i of a buffer filled by ReadSessions; i must be below the count it returned.
const wh::ISCSI_SESSION_INFOA* SessionAt(const std::vector<char>& buffer, wh::ULONG i) {
    return reinterpret_cast<const wh::ISCSI_SESSION_INFOA*>(buffer.data()) + i;
}

bool NameIs(const wh::ISCSI_SESSION_INFOA* session, const std::string& name) {
    // A session without a target name never matches.
    return session->TargetName && name == session->TargetName;
}

// The records of a list by name: an open-addressed table of the first record of each name, and for each
// record the next one of the same name. Two allocations however long the list (a check over many targets
// builds one per target).
class RecordIndex {
  public:
    static constexpr size_t kNone = static_cast<size_t>(-1);

    explicit RecordIndex(const std::vector<iscsiInfo>& list) : list_(list), next_(list.size(), kNone) {
        // Slots are the smallest power of two that is at least 16 and at least twice the list, so
        // the table stays at most half full and probing always reaches an empty slot. Five records
        // take 16 slots; nine take 32, with mask 31.
        size_t slots = 16;
        while (slots < 2 * list.size()) slots *= 2;
        mask_ = slots - 1;
        first_.assign(slots, kNone);
        // Tracks the latest record of each name, so a new record is linked after it and each chain
        // keeps list order. Names a, b, a give first[slot(a)]=0 and next[0]=2.
        std::vector<size_t> last(slots, kNone);
        for (size_t k = 0; k < list.size(); ++k) {
            const size_t slot = Slot(list[k].name);
            if (first_[slot] == kNone)
                first_[slot] = k;
            else
                next_[last[slot]] = k;
            last[slot] = k;
        }
    }

    // The first record named `name`, or kNone.
    size_t First(std::string_view name) const { return first_[Slot(name)]; }
    // The next record with the same name as record `k`, or kNone.
    size_t Next(size_t k) const { return next_[k]; }

  private:
    // The slot of `name`: its own, or the first empty one on its probe sequence.
    size_t Slot(std::string_view name) const {
        // Linear probing; the mask wraps the index because the slot count is a power of two.
        size_t slot = std::hash<std::string_view>()(name) & mask_;
        while (first_[slot] != kNone && list_[first_[slot]].name != name) slot = (slot + 1) & mask_;
        return slot;
    }

    // Refers to the caller's list, which must outlive the index and stay unchanged while the index
    // is used.
    const std::vector<iscsiInfo>& list_;
    std::vector<size_t> next_;
    std::vector<size_t> first_;
    size_t mask_ = 0;
};

}  // namespace

// The first session of the target; 0 with `found` false when it has none.
int _getSessionInfoByNode(const std::string& target, wh::ISCSI_SESSION_INFOA& out, bool* found) {
    std::vector<char> buffer;
    wh::ULONG count = 0;
    *found = false;
    // -1 only when the list cannot be read; a target without sessions still returns 0.
    if (ReadSessions(buffer, &count) != 0) return -1;
    for (wh::ULONG i = 0; i < count; ++i)
        if (NameIs(SessionAt(buffer, i), target)) {
            out = *SessionAt(buffer, i);
            out.InitiatorName = out.TargetNodeName = out.TargetName = nullptr;  // they lived in the buffer
            out.Connections = nullptr;
            *found = true;
            break;
        }
    return 0;
}

void iscsi_manager::SetDiskOffliner(DiskOffliner offliner) {
    // This lock is the same one _offlineNodeDiskForcible takes to copy the offliner.
    std::lock_guard<std::mutex> guard(g_offliner_mutex);
    Offliner() = std::move(offliner);
}

int iscsi_manager::discoveryIscsiTargetPortal(const std::string& address, int port,
                                              std::vector<iscsiInfo>* list) {
    // The input is checked before any initiator call.
    if (address.empty()) {
        BL_SYS_LOG("the ip addr is null\n");
        return -1;
    }
    if (!Fits(address) || !PortOk(port)) {
        BL_SYS_LOG("the portal address or port is not valid, port(%d)\n", port);
        return -1;
    }
    wh::ISCSI_TARGET_PORTALA portal;
    std::memset(&portal, 0, sizeof portal);
    // Fits left room for the terminator; strncpy stops one byte short of the field, and the memset
    // already put a zero there.
    std::strncpy(portal.Address, address.c_str(), sizeof portal.Address - 1);
    portal.Socket = static_cast<uint16_t>(port);
    wh::ISCSI_LOGIN_OPTIONS options;
    std::memset(&options, 0, sizeof options);
    options.Version = 0;
    options.InformationSpecified = 0x9B;
    options.LoginFlags = 2;
    options.AuthType = 0;
    options.HeaderDigest = 0;
    options.DataDigest = 0;
    options.MaximumConnections = 1;
    options.DefaultTime2Wait = 10;
    options.DefaultTime2Retain = 10;
    // The initiator's status is returned unchanged. Targets are listed only after success and the
    // settle wait.
    wh::DWORD status = wh::AddIScsiSendTargetPortalA(nullptr, 0xFFFFFFFFu, &options, 0, &portal);
    if (status != 0) return static_cast<int>(status);
    BlFunction::BlSleep(2000);
    // The listing's result is not passed on, so discovery answers for the portal alone.
    if (list) getSessionList(address, *list, false, port);
    return 0;
}

int iscsi_manager::getSessionList(const std::string& address, std::vector<iscsiInfo>& list, bool force_update,
                                  int port) {
    // The target report and the session list are read as one view of the initiator.
    wh::HostTransaction view;
    std::vector<char> buffer(kTargetBufferChars, 0);
    wh::ULONG size = static_cast<wh::ULONG>(buffer.size());
    wh::DWORD status = wh::ERROR_INSUFFICIENT_BUFFER;
    // A try that gets ERROR_INSUFFICIENT_BUFFER leaves the needed size in size, and the next try
    // grows the buffer to it. If the status is still that after kReportTries tries, it is returned
    // as the failure.
    for (int i = 0; i < kReportTries && status == wh::ERROR_INSUFFICIENT_BUFFER; ++i) {
        if (size > buffer.size()) buffer.assign(size, 0);
        size = static_cast<wh::ULONG>(buffer.size());
        status = wh::ReportIScsiTargetsA(force_update, &size, buffer.data());
    }
    if (status != 0) {
        // A report that fails must not read as "no targets".
        BL_SYS_LOG("report iscsi targets failed,ret(%X)\n", static_cast<unsigned>(status));
        return static_cast<int>(status);
    }
    // A stated size beyond the buffer is clipped so the parse never reads past it.
    if (size > buffer.size()) size = static_cast<wh::ULONG>(buffer.size());
    // Names closed by a zero up to an empty one (or the end); a name left unclosed at the end is not one.
    const char* data = buffer.data();
    // Counts every zero, so the reserve may exceed the names found. "t1\0t2\0\0" of size 7 has
    // three zeros and yields two names.
    size_t zeros = 0;  // at most this many names
    for (const char* at = data; (at = static_cast<const char*>(std::memchr(at, '\0', data + size - at)));
         ++at)
        ++zeros;
    list.reserve(list.size() + zeros);
    size_t start = 0;
    // With "t1\0t2\0\0": the zero at 2 gives "t1" and start 3; the zero at 5 gives "t2" and start
    // 6; data[6] is zero, so the parse ends.
    while (start < size) {
        const void* zero = std::memchr(data + start, '\0', size - start);
        if (!zero) break;
        const size_t at = static_cast<size_t>(static_cast<const char*>(zero) - data);
        if (at > start) {  // an empty report (or an empty entry) yields no target
            list.emplace_back();
            list.back().name.assign(data + start, at - start);
            list.back().status = 1;
        }
        start = at + 1;
        // A zero right after a name's terminator marks the end of the list.
        if (start >= size || data[start] == '\0') break;
    }
    // If this fails, the names already appended stay in the list at status 1.
    int ret = getSessionInfo(address, port, list);
    if (ret != 0) {
        BL_SYS_LOG("failed to get session info\n");
        return ret;
    }
    return 0;
}

// The address and port are not used; only the list's names are matched.
int iscsi_manager::getSessionInfo(const std::string&, int, std::vector<iscsiInfo>& list) {
    std::vector<char> buffer;
    wh::ULONG count = 0;
    if (ReadSessions(buffer, &count) != 0) return -1;
    // The records by name, so that matching stays linear however many targets and sessions there are; a
    // name the report gave twice keeps all its records, each updated by every session of that name in turn.
    const RecordIndex by_name(list);
    for (wh::ULONG i = 0; i < count; ++i) {
        const wh::ISCSI_SESSION_INFOA* session = SessionAt(buffer, i);
        // A session without a name or without connections leaves its records at status 1.
        if (!session->TargetName || session->ConnectionCount == 0) continue;
        size_t k = by_name.First(session->TargetName);
        if (k == RecordIndex::kNone) continue;
        // Only the first connection's address is taken; with no connection array the records get
        // "".
        const char* address = session->Connections ? session->Connections[0].TargetAddress : nullptr;
        for (; k != RecordIndex::kNone; k = by_name.Next(k)) {
            // When several sessions share a name, the last one read sets the address.
            list[k].address = address ? address : "";
            list[k].status = 2;
        }
    }
    return 0;
}

int iscsi_manager::loginIscsiTargetPortal(const std::string& target, int) {
    // Returns -1 without calling the initiator; the log cuts the name to 64 characters.
    if (target.empty() || !Fits(target)) {
        BL_SYS_LOG("login target(%s) failed,ret(%X)\n", target.substr(0, 64).c_str(), 0xFFFFFFFFu);
        return -1;
    }
    wh::ISCSI_UNIQUE_SESSION_ID session{};
    wh::ISCSI_UNIQUE_CONNECTION_ID connection{};
    // No portal, credentials or options are given; the returned session and connection ids are not
    // used.
    wh::DWORD status = wh::LoginIScsiTargetA(target.c_str(), false, nullptr, 0xFFFFFFFFu, nullptr, 0, nullptr,
                                             nullptr, 0, nullptr, false, &session, &connection);
    if (status == 0) {
        BlFunction::BlSleep(10000);
        return 0;
    }
    // An existing login returns at once, without the settle wait.
    if (status == wh::ISDSC_TARGET_ALREADY_LOGGED_IN) return 0;
    BL_SYS_LOG("login target(%s) failed,ret(%X)\n", target.c_str(), static_cast<unsigned>(status));
    return static_cast<int>(status);
}

int iscsi_manager::logoutIscsiTargetPortal(const std::string& target, bool offline_disks, int) {
    std::vector<char> buffer;
    wh::ULONG count = 0;
    if (ReadSessions(buffer, &count) != 0) return -1;
    // The session ids are copied out first, and the disks are dealt with only afterwards.
    std::vector<wh::ISCSI_UNIQUE_SESSION_ID> ids;
    for (wh::ULONG i = 0; i < count; ++i)
        if (NameIs(SessionAt(buffer, i), target)) ids.push_back(SessionAt(buffer, i)->SessionId);
    // Without a session there is nothing to log out, and no disk is touched.
    if (ids.empty()) return 0;
    if (offline_disks) {
        // A failure to force disks offline is logged but the logout still goes on; the wait
        // follows only a success.
        int ret = _offlineNodeDiskForcible(target);
        if (ret != 0)
            BL_SYS_LOG("2umount target(%s) disk node failed,ret(%X)\n", target.c_str(),
                       static_cast<unsigned>(ret));
        else
            BlFunction::BlSleep(2000);
    }
    // Every session of the target (a second path keeps the disks otherwise); the first failure is returned.
    int result = 0;
    for (const auto& id : ids) {
        wh::DWORD status = wh::LogoutIScsiTarget(&id);
        if (status != 0) {
            BL_SYS_LOG("logout target(%s) failed,ret(%X)\n", target.c_str(), static_cast<unsigned>(status));
            // Later sessions are still logged out after a failure.
            if (result == 0) result = static_cast<int>(status);
        }
    }
    return result;
}

int IscsiLegacyDiskNumber(const std::string& legacy_name) {
    // "\\.\PhysicalDrive3" yields 3.
    const size_t at = legacy_name.find("PhysicalDrive");
    if (at == std::string::npos) {
        BL_SYS_LOG("can't find the word PhysicalDrive in the disk name:%s", legacy_name.c_str());
        return -1;
    }
    // 13 is the length of "PhysicalDrive". "PhysicalDrive12a" fails the digit test and gives -1;
    // at most nine digits keeps atoi within int.
    const std::string digits = legacy_name.substr(at + 13);
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return std::atoi(digits.c_str());
}

int iscsi_manager::getAllDiskNumberInNode(const std::string& target, std::vector<int>& numbers) {
    std::vector<char> buffer;
    wh::ULONG count = 0;
    // Both an unreadable list and a target without sessions give -1.
    if (ReadSessions(buffer, &count) != 0) {
        BL_SYS_LOG("get session info by node name:%s failed", target.c_str());
        return -1;
    }
    std::vector<wh::ISCSI_UNIQUE_SESSION_ID> ids;
    for (wh::ULONG i = 0; i < count; ++i)
        if (NameIs(SessionAt(buffer, i), target)) ids.push_back(SessionAt(buffer, i)->SessionId);
    if (ids.empty()) {
        // Never ask for the devices of an unset session.
        BL_SYS_LOG("get session info by node name:%s failed", target.c_str());
        return -1;
    }
    std::vector<int> found;
    for (const auto& id : ids) {
        // A fresh zeroed array for each session.
        std::vector<wh::ISCSI_DEVICE_ON_SESSIONA> devices(kDeviceCount);
        std::memset(devices.data(), 0, devices.size() * sizeof devices[0]);
        wh::ULONG device_count = kDeviceCount;
        wh::DWORD status = wh::GetDevicesForIScsiSessionA(&id, &device_count, devices.data());
        // A failure on any session returns its status and appends nothing.
        if (status != 0) return static_cast<int>(status);
        if (device_count > kDeviceCount) device_count = kDeviceCount;
        for (wh::ULONG i = 0; i < device_count; ++i) {
            const wh::ISCSI_DEVICE_ON_SESSIONA& d = devices[i];
            // Only devices of the disk interface class count.
            if (std::memcmp(&d.DeviceInterfaceType, &wh::GUID_DEVINTERFACE_DISK, sizeof(wh::GUID)) != 0)
                continue;
            std::string legacy(d.LegacyName, strnlen(d.LegacyName, sizeof d.LegacyName));
            // Devices with no legacy name or with an all-ones device number are skipped.
            if (legacy.empty() || d.StorageDeviceNumber.DeviceNumber == 0xFFFFFFFFu) continue;
            const int number = IscsiLegacyDiskNumber(legacy);
            if (number < 0) continue;  // the later disks of the target still count
            // A disk reached through several sessions is kept once; the linear check is enough for
            // at most kDeviceCount entries per session.
            bool seen = false;
            for (int n : found) seen = seen || n == number;
            if (!seen) found.push_back(number);
        }
    }
    // Numbers are appended only after every session has answered.
    numbers.insert(numbers.end(), found.begin(), found.end());
    BlFunction::BlSleep(3000);
    return 0;
}

int iscsi_manager::_offlineNodeDiskForcible(const std::string& target) {
    std::vector<int> numbers;
    int ret = getAllDiskNumberInNode(target, numbers);
    if (ret != 0) {
        BL_SYS_LOG("get the node %s disk num list failed", target.c_str());
        return ret;
    }
    DiskOffliner offliner;
    {
        std::lock_guard<std::mutex> guard(g_offliner_mutex);
        // Copied under the lock so the call runs without holding it.
        offliner = Offliner();
    }
    for (int number : numbers) {
        // Disk 3 becomes "\\?\PhysicalDrive3".
        std::string name = "\\\\?\\PhysicalDrive" + std::to_string(number);
        if (offliner) {
            ret = offliner(name);
        } else {
            BLStorageMgr storage;
            ret = storage.forceOfflineDiskByDiskName(name);
        }
        if (ret != 0) {
            BL_SYS_LOG("Error:offline disk by disk name failed ,the disk name is:%s", name.c_str());
            // Stops at the first failure; disks already forced offline stay offline.
            return ret;
        }
    }
    return 0;
}

int iscsi_manager::removeTargetPortal2(const std::string& address) {
    wh::ULONG count = 0;
    // A first call without an array asks for the count; ERROR_INSUFFICIENT_BUFFER is accepted
    // here.
    wh::DWORD status = wh::ReportIScsiSendTargetPortalsA(&count, nullptr);
    if (status != 0 && status != wh::ERROR_INSUFFICIENT_BUFFER) return -1;
    if (count == 0) return 0;
    std::vector<wh::ISCSI_TARGET_PORTAL_INFOA> portals(count);
    status = wh::ReportIScsiSendTargetPortalsA(&count, portals.data());
    if (status != 0) {
        BL_SYS_LOG("report failed,ret(%X)\n", static_cast<unsigned>(status));
        return static_cast<int>(status);
    }
    // Bounded by both, since the second call can state a different count than the array was sized
    // for.
    for (wh::ULONG i = 0; i < count && i < portals.size(); ++i) {
        const wh::ISCSI_TARGET_PORTAL_INFOA& info = portals[i];
        // The reported address is compared up to its terminator or the end of the field.
        if (address != std::string(info.Address, strnlen(info.Address, sizeof info.Address))) continue;
        wh::ISCSI_TARGET_PORTALA portal;
        std::memset(&portal, 0, sizeof portal);
        std::memcpy(portal.SymbolicName, info.SymbolicName, sizeof portal.SymbolicName);
        std::memcpy(portal.Address, info.Address, sizeof portal.Address);
        // The last byte of each field is zeroed so both strings are terminated whatever the report
        // held.
        portal.SymbolicName[sizeof portal.SymbolicName - 1] = portal.Address[sizeof portal.Address - 1] =
            '\0';
        portal.Socket = info.Socket;
        // Removal uses the port the portal was reported on. Only the first match is tried, whether
        // or not it succeeds.
        status = wh::RemoveIScsiSendTargetPortalA(nullptr, info.InitiatorPortNumber, &portal);
        if (status == 0) return 0;
        BL_SYS_LOG("remove target portal(%s) failed,ret(%X)\n", address.c_str(),
                   static_cast<unsigned>(status));
        return static_cast<int>(status);
    }
    // An address with no reported portal counts as removed.
    return 0;
}

// ---------------------------------------------------------------- console test entry points

namespace {

// Base 0 accepts "3260", "0x1F" and octal "010"; text that is not a number gives 0.
int Number(const char* text) {
    return static_cast<int>(std::strtol(text, nullptr, 0));
}

int InvalidArg() {
    BlConsolePrintf("the invalid arg\n");
    return -1;
}

}  // namespace

int iscsi_test_discovery(int argc, char** argv) {
    if (argc < 2) return InvalidArg();
    iscsi_manager manager;
    // argv[0] is the portal address and argv[1] the port.
    return manager.discoveryIscsiTargetPortal(argv[0], Number(argv[1]), nullptr);
}

int iscsi_test_list_sessions(int argc, char** argv) {
    if (argc < 2) return InvalidArg();
    iscsi_manager manager;
    std::vector<iscsiInfo> list;
    // "1" asks the initiator for a fresh report; the port is passed as 0.
    int ret = manager.getSessionList(argv[0], list, Number(argv[1]) == 1, 0);
    if (ret != 0) {
        BlConsolePrintf("failed to get session list\n");
        return ret;
    }
    BlConsolePrintf("================ session info begin ==============\n");
    for (const auto& info : list)
        BlConsolePrintf("%-21s %-40s %2u\n", info.address.c_str(), info.name.c_str(),
                        static_cast<unsigned>(info.status));
    BlConsolePrintf("================ session info end ================\n");
    return 0;
}

int iscsi_test_login(int argc, char** argv) {
    if (argc < 1) return InvalidArg();
    iscsi_manager manager;
    return manager.loginIscsiTargetPortal(argv[0], 0);
}

int iscsi_test_logout(int argc, char** argv) {
    if (argc < 1) return InvalidArg();
    iscsi_manager manager;
    // Logs out without forcing the target's disks offline.
    return manager.logoutIscsiTargetPortal(argv[0], false, 0);
}

int iscsi_test_remove_portal(int argc, char** argv) {
    if (argc < 1) return InvalidArg();
    iscsi_manager manager;
    return manager.removeTargetPortal2(argv[0]);
}

}  // namespace bl
