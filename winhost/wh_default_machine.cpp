// The machine a new host directory starts with. winhost/README.md describes it; keep the two in step.
#include "winhost/wh_state.h"

namespace winhost {

namespace {

constexpr const char* kHklm = "HKEY_LOCAL_MACHINE";
constexpr const char* kInterfaces = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
constexpr const char* kNetClass =
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";

// TextToIp's result is not checked; only the fixed dotted texts of this file are passed in.
IPAddr Ip(const char* text) {
    IPAddr ip = 0;
    TextToIp(text, &ip);
    return ip;
}

// String registry data is stored with its terminating NUL, so "ab" becomes three bytes.
std::string Sz(const std::string& text) {
    return text + std::string(1, '\0');
}

// Adds a service in two places that must agree: the host's service list and its registry key under
// Services, both carrying the same display name, start type and type.
void AddService(HostState& s, const std::string& name, const std::string& display, DWORD type, DWORD state,
                DWORD start_type, const std::string& image_path) {
    SvcRecord svc;
    svc.name = name;
    svc.display_name = display;
    svc.type = type;
    svc.state = state;
    svc.start_type = start_type;
    svc.wait_hint = 2000;
    svc.pending_polls = 1;
    s.services.push_back(svc);

    // The service name is appended as one more component, so names with backslashes would not
    // split.
    std::vector<std::string> path = SplitRegPath("SYSTEM\\CurrentControlSet\\Services");
    path.push_back(name);
    RegKeyRecord& key = s.MakeKey(kHklm, path);
    key.SetValue("DisplayName", REG_SZ, Sz(display));
    key.SetValue("ImagePath", REG_EXPAND_SZ, Sz(image_path));
    key.SetValue("Start", REG_DWORD, Dword(start_type));
    key.SetValue("Type", REG_DWORD, Dword(type));
}

// Adds one adapter across four places that readers cross-check: the live adapter list, a default
// route through its gateway, its stored TCP/IP settings and a network-class driver instance. The
// GUID ties the adapter name, the Interfaces subkey and NetCfgInstanceID together.
void AddAdapter(HostState& s, const std::string& guid, const std::string& description,
                const std::string& friendly, const char* mac, uint32_t index, const char* ip,
                const char* mask, const char* gateway, uint32_t metric, const std::string& class_instance) {
    AdapterRecord a;
    a.name = guid;
    a.description = description;
    a.friendly_name = friendly;
    TextToMac(mac, &a.mac);
    a.type = MIB_IF_TYPE_ETHERNET;
    a.index = index;
    // The LUID packs the interface type at bit 48 and the index at bit 24. With
    // MIB_IF_TYPE_ETHERNET 6 and index 11 it is (6 << 48) | (11 << 24), so the two adapters differ
    // only in the index bits.
    a.luid = (uint64_t{MIB_IF_TYPE_ETHERNET} << 48) | (uint64_t{index} << 24);
    a.oper_status = IfOperStatusUp;
    AddrRecord addr;
    addr.ip = Ip(ip);
    addr.mask = Ip(mask);
    // Each address takes the host's next context value, so the two adapters get consecutive
    // contexts.
    addr.context = s.next_context++;
    a.addresses.push_back(addr);
    s.adapters.push_back(a);

    RouteRecord route;
    // Destination and mask 0 make this a default route. The metrics passed below are 10 and 20, so
    // the first adapter's route ranks ahead.
    route.destination = 0;
    route.mask = 0;
    route.next_hop = Ip(gateway);
    route.if_index = index;
    route.type = 4;
    route.protocol = 3;
    route.metric = metric;
    s.routes.push_back(route);

    // The adapter's stored TCP/IP configuration matches its live one.
    std::vector<std::string> path = SplitRegPath(kInterfaces);
    path.push_back(guid);
    RegKeyRecord& tcpip = s.MakeKey(kHklm, path);
    // DHCP is off and the static values are the same texts that gave the live address, mask and
    // gateway.
    tcpip.SetValue("EnableDHCP", REG_DWORD, Dword(0));
    tcpip.SetValue("IPAddress", REG_MULTI_SZ, MultiSz({ip}));
    tcpip.SetValue("SubnetMask", REG_MULTI_SZ, MultiSz({mask}));
    tcpip.SetValue("DefaultGateway", REG_MULTI_SZ, MultiSz({gateway}));
    tcpip.SetValue("DefaultGatewayMetric", REG_MULTI_SZ, MultiSz({"0"}));

    // Its network driver instance, an Ethernet one.
    path = SplitRegPath(kNetClass);
    path.push_back(class_instance);
    RegKeyRecord& driver = s.MakeKey(kHklm, path);
    driver.SetValue("DriverDesc", REG_SZ, Sz(description));
    driver.SetValue("NetCfgInstanceID", REG_SZ, Sz(guid));
    // LowerRange "ethernet" marks this instance as Ethernet, in contrast with the instance 0001
    // added in DefaultMachine with "ndiswanip".
    driver.AddKey("Ndi").AddKey("Interfaces").SetValue("LowerRange", REG_SZ, Sz("ethernet"));
}

void AddStorage(HostState& s) {
    // Disks, volumes, the iSCSI portal and targets and the quorum disk: the disk model (wh_disk_default.cpp).
    s.storage = DefaultDiskModel();
    // Readers of "shares" then find an empty array rather than a missing entry.
    s.kept["shares"] = Json::Value(Json::arrayValue);
}

}  // namespace

HostState DefaultMachine() {
    HostState s;
    SysFacts& f = s.system;
    f.computer_name = "VELBRIN-HOST01";
    f.platform_id = 2;
    f.major = 10;
    f.minor = 0;
    // Keep major, minor and build in step with the CurrentBuildNumber and ProductName written to
    // the registry below.
    f.build = 14393;
    f.product_type = 3;  // server: Windows Server 2016
    f.suite_mask = 0x110;
    f.service_pack = "";
    f.sm_serverr2 = 0;
    f.architecture = 0;                                       // the programs are 32-bit: they are told x86
    f.processors = {{0x3, 0}, {0xC, 0}, {0xF, 3}, {0xF, 1}};  // two cores of two threads, a package, a node
    // 8 GiB of memory in total, 5 GiB of it available.
    f.memory_total = 8ull * 1024 * 1024 * 1024;
    f.memory_available = 5ull * 1024 * 1024 * 1024;
    f.system_directory = "C:\\Windows\\system32";
    f.common_appdata = "C:\\ProgramData";
    f.elevated = true;
    f.placeholder_address = "0.0.0.0";

    // The list below mixes running and stopped services, automatic, on-demand and disabled start
    // types, own-process and shared-process types, and one kernel driver.
    const DWORD own = SERVICE_WIN32_OWN_PROCESS, shared = SERVICE_WIN32_SHARE_PROCESS;
    AddService(s, "MySQL57", "MySQL57", own, SERVICE_RUNNING, SERVICE_AUTO_START,
               "\"C:\\Program Files\\MySQL\\MySQL Server 5.7\\bin\\mysqld.exe\" --defaults-file="
               "\"C:\\ProgramData\\MySQL\\MySQL Server 5.7\\my.ini\" MySQL57");
    AddService(s, "OracleServiceORCL", "OracleServiceORCL", own, SERVICE_STOPPED, SERVICE_DEMAND_START,
               "E:\\app\\oracle\\product\\11.2.0\\dbhome_1\\bin\\ORACLE.EXE ORCL");
    AddService(s, "OracleOraDb11g_home1TNSListener", "OracleOraDb11g_home1TNSListener", own, SERVICE_RUNNING,
               SERVICE_AUTO_START, "E:\\app\\oracle\\product\\11.2.0\\dbhome_1\\BIN\\TNSLSNR.EXE");
    AddService(s, "MSSQLSERVER", "SQL Server (MSSQLSERVER)", own, SERVICE_RUNNING, SERVICE_AUTO_START,
               "\"D:\\Program Files\\Microsoft SQL Server\\MSSQL13.MSSQLSERVER\\MSSQL\\Binn\\sqlservr.exe\" "
               "-sMSSQLSERVER");
    AddService(s, "MSSQLServerADHelper100", "SQL Active Directory Helper Service", own, SERVICE_STOPPED,
               SERVICE_DISABLED, "\"C:\\Program Files\\Microsoft SQL Server\\90\\Shared\\sqladhlp90.exe\"");
    AddService(s, "SQLWriter", "SQL Server VSS Writer", own, SERVICE_RUNNING, SERVICE_AUTO_START,
               "\"C:\\Program Files\\Microsoft SQL Server\\90\\Shared\\sqlwriter.exe\"");
    AddService(s, "DmServiceDMSERVER", "DmServiceDMSERVER", own, SERVICE_STOPPED, SERVICE_DEMAND_START,
               "\"D:\\dmdbms\\bin\\dmserver.exe\" path=\"D:\\dmdbms\\data\\DAMENG\\dm.ini\" -noconsole");
    AddService(s, "Spooler", "Print Spooler", own, SERVICE_RUNNING, SERVICE_AUTO_START,
               "C:\\Windows\\System32\\spoolsv.exe");
    AddService(s, "W32Time", "Windows Time", shared, SERVICE_RUNNING, SERVICE_DEMAND_START,
               "C:\\Windows\\system32\\svchost.exe -k LocalService");
    AddService(s, "Dhcp", "DHCP Client", shared, SERVICE_RUNNING, SERVICE_AUTO_START,
               "C:\\Windows\\system32\\svchost.exe -k LocalServiceNetworkRestricted");
    AddService(s, "wuauserv", "Windows Update", shared, SERVICE_STOPPED, SERVICE_DEMAND_START,
               "C:\\Windows\\system32\\svchost.exe -k netsvcs");
    // The only kernel driver. Its start type is 0 and its image path is relative, unlike every
    // other entry.
    AddService(s, "Tcpip", "TCP/IP Protocol Driver", SERVICE_KERNEL_DRIVER, SERVICE_RUNNING, 0,
               "System32\\drivers\\tcpip.sys");

    // Addresses from the documentation ranges: nothing on any real network answers to them.
    AddAdapter(s, "{6B29FC40-CA47-1067-B31D-00DD010662DA}", "Intel(R) PRO/1000 MT Network Connection",
               "Ethernet0", "00:1a:2b:3c:4d:5e", 11, "192.0.2.21", "255.255.255.0", "192.0.2.1", 10, "0007");
    // Index 12 and metric 20, so this adapter's default route ranks behind the first one's.
    AddAdapter(s, "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}", "Intel(R) PRO/1000 MT Network Connection #2",
               "Ethernet1", "00:1a:2b:3c:4d:5f", 12, "198.51.100.21", "255.255.255.0", "198.51.100.1", 20,
               "0008");

    // Other driver instances of the network class: one that is not Ethernet, and the "Properties" key
    // that refuses to open, as on Windows.
    std::vector<std::string> path = SplitRegPath(kNetClass);
    // Instance 0001 sits in the same class key as the Ethernet instances 0007 and 0008, so a
    // reader must check LowerRange rather than take every instance.
    path.push_back("0001");
    RegKeyRecord& wan = s.MakeKey(kHklm, path);
    wan.SetValue("DriverDesc", REG_SZ, Sz("WAN Miniport (IP)"));
    wan.SetValue("NetCfgInstanceID", REG_SZ, Sz("{DF4A9D2C-8742-4EB1-8703-D395C4183F33}"));
    wan.AddKey("Ndi").AddKey("Interfaces").SetValue("LowerRange", REG_SZ, Sz("ndiswanip"));
    // Replacing the last component reuses the class path: Properties becomes a direct subkey of
    // the class, a sibling of the instances.
    path.back() = "Properties";
    // Enumerating the class key therefore meets one subkey that refuses to open.
    s.MakeKey(kHklm, path).deny_access = true;

    // Oracle home, read by the Oracle scanner for its base directory.
    RegKeyRecord& oracle = s.MakeKey(kHklm, SplitRegPath("SOFTWARE\\ORACLE\\KEY_OraDb11g_home1"));
    oracle.SetValue("ORACLE_BASE", REG_SZ, Sz("E:\\app\\oracle"));
    oracle.SetValue("ORACLE_HOME", REG_SZ, Sz("E:\\app\\oracle\\product\\11.2.0\\dbhome_1"));
    oracle.SetValue("ORACLE_HOME_NAME", REG_SZ, Sz("OraDb11g_home1"));
    oracle.SetValue("ORACLE_SID", REG_SZ, Sz("ORCL"));

    // The installed agent's uninstall entry.
    RegKeyRecord& uninstall = s.MakeKey(
        kHklm, SplitRegPath("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelbrinAgent"));
    uninstall.SetValue("DisplayName", REG_SZ, Sz("Velbrin Agent"));
    uninstall.SetValue("DisplayVersion", REG_SZ, Sz("6.0.1"));

    // The disk count that the device-control disk scanner reads.
    s.MakeKey(kHklm, SplitRegPath("SYSTEM\\CurrentControlSet\\Services\\Disk\\Enum"))
        .SetValue("Count", REG_DWORD, Dword(3));

    // These are the registry's answers for the product and build. They must match f.major, f.build
    // and f.product_type set above.
    RegKeyRecord& version = s.MakeKey(kHklm, SplitRegPath("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion"));
    version.SetValue("ProductName", REG_SZ, Sz("Windows Server 2016 Standard"));
    version.SetValue("CurrentBuildNumber", REG_SZ, Sz("14393"));

    // One hop per adapter, each at that adapter's gateway, the same gateways as the two default
    // routes.
    s.hops.push_back(HopRecord{Ip("192.0.2.1"), 1, 1});
    s.hops.push_back(HopRecord{Ip("198.51.100.1"), 1, 1});

    // AddStorage replaces s.storage wholesale, so it comes after everything that does not touch
    // storage.
    AddStorage(s);
    return s;
}

}  // namespace winhost
