// tick_bench: the agent's periodic check and a status request over 100 resources of each kind, in process.
//
// The real request handler with the program's own managers (MakeAgentParts) runs on a temporary host that
// holds 100 running services, 100 virtual addresses on an adapter, 100 online Fibre Channel SAN disks with a
// volume each and 100 logged-in iSCSI targets. One add-task request puts all of them in the task lists, each
// in its expected state; the storage flag is set before every tick (as after a disk notification), so the
// storage check runs in full. Measured: CPU time (every thread of the process) per tick and per status
// request, and the simulated host's own share apart (its state reads, reloads and the time its lock was held,
// from winhost's counters). The library clock is sped up so that the checks' pauses do not stretch the run;
// pauses cost no CPU.
//
// The agent's logs go to files as in the program, at the level of its "LogOutLevel" setting: 3 (warnings and
// errors, the figure) unless --log-level says otherwise (2 adds the info lines: the storage check writes
// one per disk compared).
//
// Options: --ticks N (default 20), --requests N (default 20), --count N (resources of each kind, 100),
// --log-level N (default 3).
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "agent/core/qov_agent_handler.h"
#include "agent/core/qov_agent_parts.h"
#include "agent/core/qov_log_service.h"
#include "agent/messages/qov_message.h"
#include "basic/bl_clock.h"
#include "winhost/wh_host.h"
#include "winhost/wh_host_counters.h"
#include "winhost/wh_state.h"
#if defined(QOV_HAVE_AGENT_RESOURCES)
#include "agent/resources/qov_agent_iscsi_node_mgr.h"
#include "agent/resources/qov_agent_storage_mgr.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double CpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double WallMs() {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
}

// The handler with its frames kept instead of sent.
class BenchHandler : public qov::QOVAgentHandler {
  public:
    explicit BenchHandler(qov::QovAgentParts parts) : qov::QOVAgentHandler(std::move(parts), false) {}
    std::vector<std::string> frames;

  protected:
    bool SendFrame(uint64_t, const std::string& frame) override {
        frames.push_back(frame);
        return true;
    }
    std::string MasterIP() override { return "0.0.0.0"; }
    std::string SlaveIP() override { return "0.0.0.0"; }
};

std::string Hex(uint32_t v, int width) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", width, v);
    return text;
}

// The FC port name of bench disk i as the disk scan gives it.
std::string PortName(int i) {
    return "600507680c808044a80000000b" + Hex(static_cast<uint32_t>(i), 6);
}

std::string Iqn(int i) {
    return "iqn.2024-01.org.example.storage:bench-" + std::to_string(i);
}

std::string VirtualIp(int i) {
    return "10.77." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
}

// Adds `count` resources of each kind to the default machine.
void Populate(winhost::HostState& s, int count) {
    using namespace winhost;
    for (int i = 0; i < count; ++i) {
        SvcRecord svc;
        svc.name = "BenchSvc" + std::to_string(i);
        svc.display_name = "Bench service " + std::to_string(i);
        svc.state = SERVICE_RUNNING;
        s.services.push_back(svc);
    }
    AdapterRecord* nic = s.FindAdapterByIndex(11);
    for (int i = 0; nic && i < count; ++i) {
        AddrRecord addr;
        TextToIp(VirtualIp(i), &addr.ip);
        TextToIp("255.255.0.0", &addr.mask);
        addr.context = s.next_context++;
        nic->addresses.push_back(addr);
    }
    DiskModel& m = s.storage;
    const DiskRecord* model_disk = m.FindDisk(1);  // the FC SAN disk with E:
    const VolumeRecord* model_volume = m.FindVolumeByPath("E:\\");
    const ProviderRecord* basic = m.Provider(false);
    if (model_disk && model_volume && basic) {
        const DiskRecord disk_template = *model_disk;
        const VolumeRecord volume_template = *model_volume;
        const GUID provider = basic->id;
        for (int i = 0; i < count; ++i) {
            DiskRecord disk = disk_template;
            disk.number = 100 + static_cast<uint32_t>(i);
            disk.id = GuidFromName("bench-disk-" + std::to_string(i));
            disk.signature = 0x5EED0000u + static_cast<uint32_t>(i);
            disk.serial = "BENCHSAN" + Hex(static_cast<uint32_t>(i), 6);
            disk.size = 1ull << 30;
            for (DiskIdentifierRecord& id : disk.identifiers) {
                if (id.type != 3) continue;
                id.bytes.clear();
                const std::string port = PortName(i);
                for (size_t k = 0; k + 1 < port.size(); k += 2)
                    id.bytes.push_back(static_cast<uint8_t>(std::stoul(port.substr(k, 2), nullptr, 16)));
            }
            PackRecord pack;
            pack.id = GuidFromName("bench-pack-" + std::to_string(i));
            pack.provider = provider;
            pack.name = "Bench pack " + std::to_string(i);
            m.packs.push_back(pack);
            disk.pack = pack.id;
            VolumeRecord volume = volume_template;
            volume.id = GuidFromName("bench-volume-" + std::to_string(i));
            volume.device_name =
                "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + std::to_string(m.next_volume_device++);
            volume.label = "Bench" + std::to_string(i);
            volume.access_paths = {"C:\\mnt\\san" + std::to_string(i) + "\\"};
            for (PlexRecord& plex : volume.plexes)
                for (VolumeExtentRecord& extent : plex.extents) extent.disk = disk.number;
            m.disks.push_back(disk);
            m.volumes.push_back(volume);
        }
    }
    const std::string portal = m.iscsi.portals.empty() ? "192.0.2.50" : m.iscsi.portals[0].address;
    for (int i = 0; i < count; ++i) {
        IscsiTargetRecord target;
        target.iqn = Iqn(i);
        target.portal_address = portal;
        m.iscsi.targets.push_back(target);
        m.iscsi.logins.push_back(IscsiLoginRecord{target.iqn, true});
    }
}

// The first partition's offset of the model SAN disk (the volumes' offset on every bench disk).
uint64_t VolumeOffset(const winhost::HostState& s) {
    const winhost::DiskRecord* disk = s.storage.FindDisk(1);
    return disk && !disk->partitions.empty() ? disk->partitions[0].offset : 0;
}

// The sections of the add-task and status requests: every resource in its expected state.
std::string Sections(int count, uint64_t offset, const std::string& portal) {
    std::string net, service, storage, iscsi;
    for (int i = 0; i < count; ++i) {
        const std::string sep = i ? "," : "";
        net +=
            sep + R"({"ip":")" + VirtualIp(i) +
            R"(","mask":"255.255.0.0","gateway":"192.0.2.1","mac":"00:1a:2b:3c:4d:5e","expected_status":1,"cur_status":1})";
        service +=
            sep + R"({"servicename":"bench)" + std::to_string(i) +
            R"(","is_selfdefine":true,"priority":1,"script":"","subservice":[{"sub_service_name":"BenchSvc)" +
            std::to_string(i) + R"(","expected_status":1,"cur_status":1,"priority":1}]})";
        storage += sep + R"({"serial_id":")" + PortName(i) +
                   R"(","is_mirror_iscsi":0,"disk_name":"","expected_status":1,)" +
                   R"("current_status":1,"vol_list":[{"vol_name":"Bench)" + std::to_string(i) +
                   R"(","offset":")" + std::to_string(offset) +
                   R"(","expected_status":1,"current_status":1,"access_path_list":[]}]})";
        iscsi += sep + R"({"iqn":")" + Iqn(i) + R"(","ip_addr":")" + portal +
                 R"(","socket":3260,"expected_status":1,"cur_status":1})";
    }
    return R"("net":[)" + net + R"(],"service":[)" + service + R"(],"storage":[)" + storage +
           R"(],"iscsi_info":[)" + iscsi + "]";
}

const char* g_suffix = "";  // names the figures of a run at another log level

struct Cost {
    double cpu_ms = 0, wall_ms = 0, host_locked_ms = 0, host_reload_ms = 0;
    uint64_t host_reads = 0, host_updates = 0, host_reloads = 0;
};

template <typename Fn>
Cost Measure(Fn&& fn) {
    winhost::ResetHostCounters();
    const double c0 = CpuMs(), w0 = WallMs();
    fn();
    Cost cost;
    cost.cpu_ms = CpuMs() - c0;
    cost.wall_ms = WallMs() - w0;
    const winhost::HostCounters h = winhost::GetHostCounters();
    cost.host_locked_ms = h.locked_ns / 1e6;
    cost.host_reload_ms = h.reload_ns / 1e6;
    cost.host_reads = h.reads;
    cost.host_updates = h.updates;
    cost.host_reloads = h.reloads;
    return cost;
}

void Print(const char* what, std::vector<Cost> costs, double goal_ms) {
    std::sort(costs.begin(), costs.end(), [](const Cost& a, const Cost& b) { return a.cpu_ms < b.cpu_ms; });
    const Cost& median = costs[costs.size() / 2];
    const Cost& max = costs.back();
    std::printf(
        "%s: CPU median %.2f ms, max %.2f ms (wall with sped-up pauses %.1f ms); simulated host: lock held "
        "%.2f ms (wall), %llu reads, %llu updates, %llu reloads (%.2f ms)\n",
        what, median.cpu_ms, max.cpu_ms, median.wall_ms, median.host_locked_ms,
        static_cast<unsigned long long>(median.host_reads),
        static_cast<unsigned long long>(median.host_updates),
        static_cast<unsigned long long>(median.host_reloads), median.host_reload_ms);
    char name[64], goal[64];
    std::snprintf(name, sizeof name, "%s_cpu_median%s", what, g_suffix);
    std::snprintf(goal, sizeof goal, "< %.0f ms", goal_ms);
    std::printf("figure %-34s %10.2f %-4s goal %-28s %s\n", name, median.cpu_ms, "ms", goal,
                median.cpu_ms < goal_ms ? "ok" : "MISSED");
    std::snprintf(name, sizeof name, "%s_host_share%s", what, g_suffix);
    std::printf("figure %-34s %10.2f %-4s goal %-28s %s\n", name, median.host_locked_ms, "ms",
                "(info: wall under host lock)", "ok");
    std::fflush(stdout);
}

// A manager of the plain base class stands in for a part this build has not got.
bool IsStandIn(const qov::QovAgentResMgr* manager) {
    const qov::QovAgentResMgr& part = *manager;
    return typeid(part) == typeid(qov::QovAgentResMgr);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--help") {
            std::printf(
                "usage: tick_bench [--ticks N] [--requests N] [--count N] [--log-level N]\n"
                "The agent's periodic check and a status request over N resources of each kind (--count, 100),\n"
                "in process: CPU time per tick (--ticks, 20) and per request (--requests, 20), the simulated\n"
                "host's share apart, with the agent's logs at --log-level (3: warnings and errors).\n");
            return 0;
        }
    }
    int ticks = 20, requests = 20, count = 100, log_level = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const int value = std::max(1, std::atoi(argv[i + 1]));
        if (arg == "--ticks")
            ticks = value;
        else if (arg == "--requests")
            requests = value;
        else if (arg == "--count")
            count = value;
        else if (arg == "--log-level")
            log_level = std::atoi(argv[i + 1]);
    }
    bl::BlClock::SetScale(1000);  // the checks' pauses (2 s, 5 s) take milliseconds; they cost no CPU
    winhost::HostState state = winhost::DefaultMachine();
    Populate(state, count);
    const uint64_t offset = VolumeOffset(state);
    const std::string portal =
        state.storage.iscsi.portals.empty() ? "192.0.2.50" : state.storage.iscsi.portals[0].address;
    winhost::ScopedHost host(state);
    winhost::EnsureDiskImages(host.Dir(), state.storage);
    if (!qov::InitLogService((host.Dir() + "/logs/").c_str(), log_level, "")) {
        std::fprintf(stderr, "tick_bench: the log service does not start\n");
        return 1;
    }
    if (log_level != 3) g_suffix = log_level == 2 ? "_loginfo" : "_otherlevel";
    std::printf("log level %d, %d resources of each kind\n", log_level, count);

    // The program's own parts; a manager this build's MakeAgentParts does not hold yet is taken from the
    // resource library directly (said below), so that the figure covers every kind.
    qov::QovAgentParts parts = qov::MakeAgentParts();
    bool substituted[qov::kQovManagerCount] = {};
#if defined(QOV_HAVE_AGENT_RESOURCES)
    const qov::QovAgentResMgr& storage_part = *parts.managers[2];
    if (typeid(storage_part) == typeid(qov::QovAgentResMgr)) {
        parts.managers[2] = std::make_unique<QovAgentStorageMgr>();
        substituted[2] = true;
    }
    // The iSCSI manager takes its portal from ServerIP of the shared settings, which this process has not
    // got: the same manager is made with the host's portal, as an installed agent has it.
    parts.managers[3] = std::make_unique<QovISCSINodeMgr>(portal);
#endif
    BenchHandler handler(std::move(parts));
    if (!handler.Init(static_cast<fw::BfClient*>(nullptr))) {
        std::fprintf(stderr, "tick_bench: the managers do not start on the host\n");
        return 1;
    }
    const std::string sections = Sections(count, offset, portal);
    std::string add = R"({"control_type":4,"control_code":5,)" + sections + "}";
    std::string reply;
    if (handler.ctlMsgHandler(add.c_str(), static_cast<int>(add.size() + 1), reply) != 0 ||
        reply.find("\"error_code\" : 0") == std::string::npos) {
        std::fprintf(stderr, "tick_bench: the task was refused: %s\n", reply.substr(0, 400).c_str());
        return 1;
    }
    for (int i = 0; i < qov::kQovManagerCount; ++i) {
        std::printf("manager %d (%s): %s\n", i,
                    i == 0   ? "addresses"
                    : i == 1 ? "services"
                    : i == 2 ? "storage"
                             : "iSCSI",
                    IsStandIn(handler.GetManager(i))
                        ? "a stand-in (not measured)"
                    : substituted[i] ? "the real manager, taken directly (MakeAgentParts holds a stand-in)"
                    : i == 3         ? "the real manager, made with the host's portal"
                                     : "the real manager from MakeAgentParts");
    }
#if defined(QOV_HAVE_AGENT_RESOURCES)
    auto* storage = dynamic_cast<QovAgentStorageMgr*>(handler.GetManager(2));
#else
    void* storage = nullptr;
#endif
    // The start-up ticks are skipped by the handler; past them every tick checks.
    for (int i = 0; i < 9; ++i) handler.CheckLocalResStatus();
    handler.frames.clear();

    std::vector<Cost> tick_costs;
    for (int i = 0; i < ticks; ++i) {
#if defined(QOV_HAVE_AGENT_RESOURCES)
        if (storage) storage->setStorageChanged(true);
#endif
        tick_costs.push_back(Measure([&] { handler.CheckLocalResStatus(); }));
    }
    if (!handler.frames.empty()) {
        std::fprintf(stderr, "tick_bench: a tick reported something abnormal: %s\n",
                     handler.frames[0].substr(32, 400).c_str());
        return 1;
    }
    Print("tick", tick_costs, 50);

    const std::string status = R"({"control_type":4,"control_code":10,)" + sections + "}";
    std::vector<Cost> request_costs;
    for (int i = 0; i < requests; ++i) {
        reply.clear();
        request_costs.push_back(Measure(
            [&] { handler.ctlMsgHandler(status.c_str(), static_cast<int>(status.size() + 1), reply); }));
    }
    // Every resource as expected: the reply holds no status other than 1.
    if (reply.find("\"error_code\" : 0") == std::string::npos ||
        reply.find("_status\" : 2") != std::string::npos ||
        reply.find("_status\" : 3") != std::string::npos ||
        reply.find("_status\" : 0") != std::string::npos) {
        std::fprintf(stderr, "tick_bench: the status request found something abnormal: %s\n",
                     reply.substr(0, 600).c_str());
        return 1;
    }
    Print("request", request_costs, 20);
    return 0;
}
