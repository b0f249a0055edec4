#include "platform_client/wyclient.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "agent/messages/app_frame_header.h"
#include "agent/messages/qov_json.h"
#include "basic/bl_aes.h"
#include "basic/bl_console.h"
#include "basic/bl_convert.h"
#include "basic/bl_directory.h"
#include "basic/bl_file.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "basic/bl_nic.h"
#include "basic/bl_nic_config.h"
#include "basic/bl_sysinfo.h"
#include "client/jx_agent_config.h"
#include "platform_client/wy_host_facts_json.h"

extern char** environ;

namespace {

// The platform client's frames: source 51, class 1/2.
constexpr uint32_t kWyFrameSource = 51;
constexpr uint8_t kWyFrameMajor = 1;
constexpr uint8_t kWyFrameMinor = 2;
// The lowest operating-system code the updater runs on.
constexpr int kWyLowestUpdateOs = 7;

// A frame of the given kind around `text_size` bytes of text.
std::string Frame(uint32_t kind, const char* text, uint32_t text_size) {
    AppFrameHeader header;
    std::memset(&header, 0, sizeof(header));
    header.source = kWyFrameSource;
    header.class_major = kWyFrameMajor;
    header.class_minor = kWyFrameMinor;
    header.payload_size = text_size + 8;
    header.kind = kind;
    header.text_size = text_size;
    std::string frame(reinterpret_cast<const char*>(&header), sizeof(header));
    frame.append(text, text_size);
    return frame;
}

// Starts the program with the argument vector (no command interpreter) and waits for it to end.
// False when it could not be started.
bool RunAndWait(const std::vector<std::string>& args, int* error) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    // The program ignores SIGPIPE; the updater starts with the default handling of it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    *error = posix_spawn(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (*error != 0) return false;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// A shown form of the argument vector, each argument in double quotes when it holds a blank.
std::string ShowCommand(const std::vector<std::string>& args) {
    std::string text;
    for (const std::string& arg : args) {
        if (!text.empty()) text += ' ';
        text += arg.find_first_of(" \t") == std::string::npos ? arg : "\"" + arg + "\"";
    }
    return text;
}

}  // namespace

// ---- WyClientHandler ----

void WyClientHandler::OnConnect() {
    if (client != nullptr) client->SendHandshake();
}

void WyClientHandler::OnGetData(fw::IClientTask* task) {
    if (task == nullptr || client == nullptr) return;
    const char* data = static_cast<const char*>(task->GetData());
    const int length = task->GetDataLen();
    // The body carries no terminator: only its length counts.
    const std::string text = data != nullptr && length > 0 ? std::string(data, static_cast<size_t>(length)) : "";
    bl::BlConsole::Out("json_data" + text + "\n");

    // Requests come from the network: a root that is not an object or a member that does not convert to
    // the type read is refused like text that is not JSON, never thrown at the worker. Members convert as
    // jsoncpp's own conversions do: a boolean reads as 1 or 0 where a number is read, a number reads as
    // true when it is not zero where a boolean is read; a text, an array or an object converts to neither.
    Json::Value root;
    if (!qov::QovJsonParse(text, &root)) {
        BL_SYS_LOG("Invalid json_data:%s", text.c_str());
        return;
    }
    int code = 0;
    try {
        code = qov::QovJsonInt(root, "ctl_code");
    } catch (const qov::QovJsonTypeError&) {
        BL_SYS_LOG("Invalid json_data:%s", text.c_str());
        return;
    }
    switch (code) {
        case 1:
            _OnFreshClient(task);
            break;
        case 2: {
            if (GetOSKernelVersion() < kWyLowestUpdateOs) {
                BL_SYS_LOG("OsType not support:%d", kWyLowestUpdateOs);
                return;
            }
            bool https = false;
            int port = 0;
            try {
                https = qov::QovJsonBool(root, "https");
                port = qov::QovJsonInt(root, "backupd_port");
            } catch (const qov::QovJsonTypeError&) {
                BL_SYS_LOG("Invalid json_data:%s", text.c_str());
                return;
            }
            _OnUpdateClient(https, port);
            break;
        }
        default:
            break;
    }
}

void WyClientHandler::OnClose(fw::IClientTask* /*task*/) {
    BL_SYS_LOG("[MyClientHandler::OnClose] handle close event");
}

void WyClientHandler::OnError(fw::IClientTask* task) {
    BL_SYS_LOG("[MyClientHandler::OnError] handle error event, err:%d", task ? task->GetErrorCode() : 0);
}

void WyClientHandler::_OnFreshClient(fw::IClientTask* task) {
    const std::string document = client->GetHandshakeMsg();
    if (client->client.SendData(task->GetPacketId(), document.data(), static_cast<int>(document.size()))) {
        BL_SYS_LOG("_OnFreshClient success");
    } else {
        BL_SYS_LOG("_OnFreshClient failed");
    }
}

void WyClientHandler::_OnUpdateClient(bool https, int port) {
    JxSysConfig config;
    const std::string server = config.GetServerIP();
    // The server address is one argument of its own: no command interpreter ever reads it.
    const std::vector<std::string> args = {bl::BlDirectory::BlAddSlash(BlDirGetCurrent()) + kWyUpdaterName,
                                           server, bl::ToString<int>(port), https ? "1" : "0"};
    BL_SYS_LOG("Start updater cmd: %s", ShowCommand(args).c_str());
    int error = 0;
    if (!RunAndWait(args, &error)) {
        BL_SYS_LOG("Start updater failed, error:%d (%s)", error, std::strerror(error));
    }
}

// ---- WyClient ----

WyClient::WyClient() = default;

WyClient::~WyClient() {
    // The handler is a member destroyed before the link: the link is stopped and its events in flight
    // are waited for first, so that no worker reaches a destroyed handler.
    client.Stop();
    while (client.GetTaskRef() > 0) bl::BlFunction::BlSleep(10);
}

bool WyClient::Init(const std::string& directory, const std::string& file) {
    if (!client.Init(directory.c_str(), file.c_str())) {
        bl::BlConsole::Out("init bfclient failed\n");
        return false;
    }
    if (_CheckResetClientInfo()) {
        BL_SYS_LOG("_CheckResetClientInfo");
        return false;
    }
    ready.SetWyClientReady();

    JxSysConfig config;
    const bool safe_enable = config.GetSafeEnable();
    if (safe_enable) {
        bool adapters_read = false;
        if (!config.CheckFingerprint(&adapters_read)) {
            if (!adapters_read) {
                // No fingerprint to compare is not a different host: the identity stays.
                BL_SYS_LOG("CheckFingerprint failed, the adapters cannot be read; the identity is kept");
                return false;
            }
            BL_SYS_LOG("CheckFingerprint failed");
            config.ResetClientInfo();
            return false;
        }
    }
    std::string server_ip;
    if (!config.GetValue("ServerIP", server_ip) || server_ip.empty()) {
        BL_SYS_LOG("Get server ip  failed");
        return false;
    }
    BL_SYS_LOG("safe_enbale:%d", safe_enable ? 1 : 0);
    const std::string uuid = config.GetClientUuid();
    BL_SYS_LOG("ClientUUID: %s.", uuid.c_str());
    if (uuid.empty()) {
        BL_SYS_LOG("Empty Client UUID");
        return false;
    }
    BL_SYS_LOG("server_ip:%s", server_ip.c_str());
    client.SetServerIP(server_ip.c_str());
    client.SetName(uuid.c_str());
    const std::string control_ip = config.GetControlIP();
    BL_SYS_LOG("Control IP:%s", control_ip.c_str());
    if (!control_ip.empty()) client.SetMasterIP(control_ip);
    handler.SetClient(this);
    client.SetHandler(&handler);
    if (config.GetEnableCrypto()) {
        BL_SYS_LOG("Security is Enabled");
        client.EnableCrypto();
        if (config.GetLinkKey().size() != bl::kBlAesDefaultKeyLength) {
            const std::string line =
                "Security is Enabled but cd_agent.conf holds no 32-character link cipher setting "
                "(LinkKey): the link is not started";
            BL_SYS_LOG("%s", line.c_str());
            bl::BlConsole::Out(line + "\n");
            return false;
        }
    } else {
        BL_SYS_LOG("Security is not Enabled");
    }
    return true;
}

bool WyClient::Start() {
    if (!client.Start()) {
        bl::BlConsole::Out("start bfclient failed\n");
        return false;
    }
    return true;
}

bool WyClient::Stop() {
    return client.Stop();
}

bool WyClient::Run() {
    do {
        bl::BlFunction::BlSleep(5000);
        SendHandshake();
    } while (!IsStopRequested());
    return true;
}

bool WyClient::_CheckResetClientInfo() {
    const std::string folder = bl::BlSysInfo::GetCommonAppDataPath();
    if (folder.empty()) {
        // Never a marker relative to the working directory.
        BL_SYS_LOG("ResetFile not exist: the common application-data folder is not available");
        return false;
    }
    const std::string marker = folder + kWyResetMarkerName;
    if (!BlFileIsExist(marker)) {
        BL_SYS_LOG("ResetFile not exist: %s", marker.c_str());
        return false;
    }
    // The marker deletes the identity and every adapter address: only one that no one else can have
    // placed or changed counts, a regular file owned by this program's user or root and writable by
    // neither group nor others.
    struct stat st;
    const bool trusted = lstat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                         (st.st_uid == geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (!trusted) {
        BL_SYS_LOG("ResetFile ignored, not a file of this user or root or writable by others: %s", marker.c_str());
        return false;
    }
    BL_SYS_LOG("ResetFile is exist: %s", marker.c_str());
    bl::DelAllIPInfo();
    bl::BlSysInfo::ResetStep1();
    JxSysConfig config;
    config.ResetClientInfo();
    const std::string hostid = config.GetHostidPath();
    const std::string settings = config.GetConfPath();
    if (BlFileIsExist(hostid) || BlFileIsExist(settings)) {
        // The marker stays, so that the next start tries again instead of running with the old identity.
        BL_SYS_LOG("identity survived the reset, ResetFile kept: %s %s", hostid.c_str(), settings.c_str());
    } else {
        BlFileDelete(marker);
    }
    if (GetOSKernelVersion() <= 6) bl::SetAllAdapterInfo("", "", "", false);
    bl::BlSysInfo::ResetStep2();
    bl::BlSysInfo::ResetStep3();
    return true;
}

std::string WyClient::GetHandshakeMsg() {
    JxSysConfig config;
    Json::Value document;
    document["finger_print"] = config.GetFingerprint();
    document["user_name"] = config.GetUserName();
    document["client_name"] = config.GetClientName();
    document["api_key"] = config.GetApiKey();
    document["os_type"] = bl::ToString<int>(GetOSKernelVersion());
    document["version"] = config.GetClientVerion();
    document["client_type"] = config.GetClientType();

    std::string machine, processor, sysname, release, version;
    bl::BlSysInfo::GetUname(machine, processor, sysname, release, version);
    if (sysname == "Win32") sysname = "windows-x86";
    document["machine"] = machine;
    document["processor"] = processor;
    document["sysname"] = sysname;
    BL_SYS_LOG("sysname:%s", sysname.c_str());
    document["sys_release"] = release;
    document["sys_version"] = version;
    BL_SYS_LOG("client_name:%s user_name:%s version:%s", config.GetClientName().c_str(),
               config.GetUserName().c_str(), config.GetClientVerion().c_str());

    document["disks_config"] = GetDisksConfig();
    document["net_config"] = GetNetConfig();

    const int cpus = bl::BlSysInfo::GetCpuNumber();
    document["cpu_number"] = cpus;
    BL_SYS_LOG("cpu_number:%d", cpus);

    uint64_t total = 0;
    uint64_t available = 0;
    if (!bl::BlSysInfo::GetMemoryInfo(&total, &available)) {
        total = 0;
        available = 0;
    }
    document["mem_total"] = bl::ToString<long long>(static_cast<long long>(total));
    document["mem_free"] = bl::ToString<long long>(static_cast<long long>(available));
    BL_SYS_LOG("mem_total:%lld  mem_free:%lld", static_cast<long long>(total), static_cast<long long>(available));
    return qov::QovJsonStyledText(document);
}

bool WyClient::SendHandshake() {
    const std::string document = GetHandshakeMsg();
    // The text travels with its NUL.
    const std::string frame = Frame(AppFrameKindHandshake, document.c_str(), static_cast<uint32_t>(document.size() + 1));
    const bool sent = client.SendData(0, frame.data(), static_cast<int>(frame.size()));
    BL_SYS_LOG("%s", sent ? "SendHandshake success" : "SendHandshake failed");
    return sent;
}

bool WyClient::SendAck(uint64_t packet_id) {
    static const char kAck[] = "{ack from client}";
    const std::string frame = Frame(AppFrameKindReply, kAck, sizeof(kAck) - 1);
    return client.SendData(packet_id, frame.data(), static_cast<int>(frame.size()));
}

std::string WyClient::GetDisksConfig() {
    std::vector<bl::BlSanDiskInfo> disks;
    _ScanDisks(disks);
    return DisksToJson(disks);
}

std::string WyClient::GetNetConfig() {
    std::vector<bl::BlNicInfo> nics;
    if (!bl::ScanAllNetWorkInfo(nics)) BL_SYS_LOG("scan the adapters failed, the adapter list may be empty");
    return NicsToJson(nics);
}

void WyClient::_ScanDisks(std::vector<bl::BlSanDiskInfo>& disks) {
    std::lock_guard<std::mutex> guard(storage_lock_);
    const int result = storage.ScanAllStorage(disks, true, true);
    if (result != 0) BL_SYS_LOG("scan the disks failed, ret = %X, the disk list may be partial", result);
}
