// The simulated disk service: COM shape (references, task memory, enumerator ends, apartments), reads of
// the model, changes in one step, asynchronous operations, staged faults, the journal, and notifications
// to advise sinks — also of changes another process made.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/basic/test_util.h"
#include "tests/winhost/host_tool_run.h"
#include "winhost/winhost.h"

using namespace winhost;

namespace {

constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024 * MiB;

std::string Narrow(const WCHAR* w) {
    std::u16string s;
    for (; w && *w; ++w) s += *w;
    return Utf16ToUtf8(s);
}

std::u16string Wide(const std::string& s) {
    return Utf8ToUtf16(s);
}

// Loads the service on the calling thread (COM initialised multithreaded).
IVdsService* Load() {
    EXPECT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    IVdsServiceLoader* loader = nullptr;
    EXPECT_EQ(S_OK, CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader,
                                     reinterpret_cast<void**>(&loader)));
    IVdsService* service = nullptr;
    EXPECT_EQ(S_OK, loader->LoadService(nullptr, &service));
    loader->Release();
    EXPECT_EQ(S_OK, service->WaitForServiceReady());
    return service;
}

void Unload(IVdsService* service) {
    service->Release();
    CoUninitialize();
}

template <typename T>
T* Ask(IUnknown* unknown, const IID& iid) {
    T* out = nullptr;
    EXPECT_EQ(S_OK, unknown->QueryInterface(iid, reinterpret_cast<void**>(&out)));
    return out;
}

IUnknown* Get(IVdsService* service, const GUID& id, VDS_OBJECT_TYPE type) {
    IUnknown* u = nullptr;
    EXPECT_EQ(S_OK, service->GetObject(id, type, &u));
    return u;
}

// Frees the texts a disk's properties hand over.
void FreeTexts(const VDS_DISK_PROP& prop) {
    for (LPWSTR text :
         {prop.pwszDiskAddress, prop.pwszName, prop.pwszFriendlyName, prop.pwszAdaptorName, prop.pwszDevicePath})
        CoTaskMemFree(text);
}

// The number of a disk an enumerator handed out; the disk is released (the enumerator's reference too).
uint32_t TakeDiskNumber(IUnknown* unknown) {
    auto* disk = Ask<IVdsDisk>(unknown, IID_IVdsDisk);
    unknown->Release();
    VDS_DISK_PROP prop;
    EXPECT_EQ(S_OK, disk->GetProperties(&prop));
    const auto number = static_cast<uint32_t>(std::stoul(Narrow(prop.pwszName).substr(17)));
    FreeTexts(prop);
    disk->Release();
    return number;
}

// Every disk number behind every pack of every software provider, as the scan walks them.
std::vector<uint32_t> WalkDisks(IVdsService* service) {
    std::vector<uint32_t> numbers;
    IEnumVdsObject* providers = nullptr;
    EXPECT_EQ(S_OK, service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, &providers));
    IUnknown* unk = nullptr;
    ULONG fetched = 0;
    while (providers->Next(1, &unk, &fetched) == S_OK) {
        auto* sw = Ask<IVdsSwProvider>(unk, IID_IVdsSwProvider);
        unk->Release();
        IEnumVdsObject* packs = nullptr;
        EXPECT_EQ(S_OK, sw->QueryPacks(&packs));
        sw->Release();
        IUnknown* pack_unk = nullptr;
        while (packs->Next(1, &pack_unk, &fetched) == S_OK) {
            auto* pack = Ask<IVdsPack>(pack_unk, IID_IVdsPack);
            pack_unk->Release();
            IEnumVdsObject* disks = nullptr;
            EXPECT_EQ(S_OK, pack->QueryDisks(&disks));
            pack->Release();
            IUnknown* disk_unk = nullptr;
            while (disks->Next(1, &disk_unk, &fetched) == S_OK) numbers.push_back(TakeDiskNumber(disk_unk));
            disks->Release();
        }
        packs->Release();
    }
    // The end of an enumeration is S_FALSE with nothing fetched, again and again.
    EXPECT_EQ(S_FALSE, providers->Next(1, &unk, &fetched));
    EXPECT_EQ(0u, fetched);
    providers->Release();
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

class Sink : public IVdsAdviseSink {
  public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_INVALIDARG;
        if (riid == IID_IUnknown || riid == IID_IVdsAdviseSink) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // owned by the test
    HRESULT OnNotify(LONG count, VDS_NOTIFICATION* array) override {
        // The thread that calls a sink can report a stack overflow of the sink's own code: it has an
        // alternate signal stack.
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) ++without_signal_stack;
        std::lock_guard<std::mutex> guard(mutex);
        for (LONG i = 0; i < count; ++i) seen.push_back(array[i]);
        return S_OK;
    }
    bool WaitFor(const std::function<bool(const VDS_NOTIFICATION&)>& match, std::chrono::milliseconds bound) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> guard(mutex);
                for (const auto& n : seen)
                    if (match(n)) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // True once the count of references is `wanted`, waiting at most `bound`.
    bool RefsBecome(ULONG wanted, std::chrono::milliseconds bound) {
        auto end = std::chrono::steady_clock::now() + bound;
        while (refs.load() != wanted) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    }
    std::atomic<ULONG> refs{1};
    std::atomic<int> without_signal_stack{0};
    std::mutex mutex;
    std::vector<VDS_NOTIFICATION> seen;
};

using wh_test::RunTool;

}  // namespace

TEST(WinhostVds, LoadingNeedsComAndAThreadInTheMultithreadedApartment) {
    ScopedHost host;
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(CO_E_NOTINITIALIZED,
              CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader, &p));
    EXPECT_EQ(nullptr, p);
    std::thread([] {
        EXPECT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
        EXPECT_EQ(RPC_E_CHANGED_MODE, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        CoUninitialize();
    }).join();
    ASSERT_EQ(S_OK, CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    host.SetCallFault("CoCreateInstance", 0x80070005u, 0, 1);
    EXPECT_EQ(E_ACCESSDENIED,
              CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader, &p));
    EXPECT_EQ(REGDB_E_CLASSNOTREG,
              CoCreateInstance(IID_IVdsDisk, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader, &p));
    CoUninitialize();
}

TEST(WinhostVds, AWalkOfTheDefaultHostReleasesAndFreesEverything) {
    ScopedHost host;
    int64_t objects = VdsLiveObjects(), refs = VdsLiveReferences(), memory = CoTaskMemOutstanding();
    IVdsService* service = Load();
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5}), WalkDisks(service));
    // A service loaded on one thread serves another thread of the process.
    std::vector<uint32_t> other;
    std::thread([&] { other = WalkDisks(service); }).join();
    EXPECT_EQ(6u, other.size());
    Unload(service);
    EXPECT_EQ(objects, VdsLiveObjects());
    EXPECT_EQ(refs, VdsLiveReferences());
    EXPECT_EQ(memory, CoTaskMemOutstanding());
}

TEST(WinhostVds, DisksAnswerTheirFactsPartitionsExtentsAndLunInformation) {
    ScopedHost host;
    IVdsService* service = Load();
    DiskModel m = host.State().storage;
    IUnknown* unk = Get(service, m.FindDisk(0)->id, VDS_OT_DISK);
    auto* disk = Ask<IVdsDisk>(unk, IID_IVdsDisk);
    auto* adv = Ask<IVdsAdvancedDisk>(unk, IID_IVdsAdvancedDisk);
    unk->Release();
    VDS_PARTITION_PROP* parts = nullptr;
    LONG count = 0;
    ASSERT_EQ(S_OK, adv->QueryPartitions(&parts, &count));
    ASSERT_EQ(3, count);
    EXPECT_EQ(VDS_PST_MBR, parts[0].PartitionStyle);
    EXPECT_EQ(VDS_PTF_SYSTEM, parts[0].ulFlags);
    EXPECT_EQ(1, parts[0].Mbr.bootIndicator);
    EXPECT_EQ(MiB, parts[0].ullOffset);
    EXPECT_EQ(2048u, parts[0].Mbr.hiddenSectors);
    EXPECT_EQ(30 * GiB, parts[2].ullSize);
    CoTaskMemFree(parts);
    VDS_DISK_EXTENT* extents = nullptr;
    ASSERT_EQ(S_OK, disk->QueryExtents(&extents, &count));
    ASSERT_EQ(4, count);  // three partitions and the free space at the end
    EXPECT_EQ(VDS_DET_DATA, extents[1].type);
    EXPECT_EQ(VDS_DET_FREE, extents[3].type);
    EXPECT_EQ(MiB + 500 * MiB + 79 * GiB, extents[3].ullOffset);
    EXPECT_EQ(80 * GiB - (MiB + 500 * MiB + 79 * GiB), extents[3].ullSize);
    CoTaskMemFree(extents);
    adv->Release();
    disk->Release();

    // Disk 1: a 16-byte binary FC port name (no terminator) and the FC bus on the LUN.
    unk = Get(service, m.FindDisk(1)->id, VDS_OT_DISK);
    disk = Ask<IVdsDisk>(unk, IID_IVdsDisk);
    unk->Release();
    VDS_LUN_INFORMATION lun;
    ASSERT_EQ(S_OK, disk->GetIdentificationData(&lun));
    EXPECT_EQ(VDSBusTypeFibre, lun.m_BusType);
    EXPECT_STREQ("600507680C808044A800000000000012", lun.m_szSerialNumber);
    ASSERT_EQ(1u, lun.m_deviceIdDescriptor.m_cIdentifiers);
    const VDS_STORAGE_IDENTIFIER& id = lun.m_deviceIdDescriptor.m_rgIdentifiers[0];
    EXPECT_EQ(VDSStorageIdCodeSetBinary, id.m_CodeSet);
    EXPECT_EQ(VDSStorageIdTypeFCPHName, id.m_Type);
    ASSERT_EQ(16u, id.m_cbIdentifier);
    EXPECT_EQ(0x60, id.m_rgbIdentifier[0]);
    EXPECT_EQ(0x12, id.m_rgbIdentifier[15]);
    for (char* s : {lun.m_szVendorId, lun.m_szProductId, lun.m_szProductRevision, lun.m_szSerialNumber})
        CoTaskMemFree(s);
    disk->Release();

    // Disk 5 is dynamic; a disk with no serial answers a null serial.
    host.Update([](HostState& s) { s.storage.FindDisk(2)->has_serial = false; });
    unk = Get(service, m.FindDisk(5)->id, VDS_OT_DISK);
    disk = Ask<IVdsDisk>(unk, IID_IVdsDisk);
    unk->Release();
    VDS_DISK_PROP prop;
    ASSERT_EQ(S_OK, disk->GetProperties(&prop));
    EXPECT_EQ(VDS_DF_DYNAMIC, prop.ulFlags & VDS_DF_DYNAMIC);
    EXPECT_EQ(VDSBusTypeSas, prop.BusType);
    FreeTexts(prop);
    disk->Release();
    unk = Get(service, m.FindDisk(2)->id, VDS_OT_DISK);
    disk = Ask<IVdsDisk>(unk, IID_IVdsDisk);
    unk->Release();
    ASSERT_EQ(S_OK, disk->GetIdentificationData(&lun));
    EXPECT_EQ(nullptr, lun.m_szSerialNumber);
    for (char* s : {lun.m_szVendorId, lun.m_szProductId, lun.m_szProductRevision}) CoTaskMemFree(s);
    disk->Release();
    Unload(service);
}

// An enumerator of more objects than a scan usually sees: Next in batches, Skip, Clone and Reset keep the
// order and the position.
TEST(WinhostVds, AnEnumeratorOfManyObjectsKeepsItsOrderAndPosition) {
    ScopedHost host;
    std::vector<uint32_t> expected;
    host.Update([&](HostState& s) {
        DiskModel& m = s.storage;
        const DiskRecord first = *m.FindDisk(0);
        for (const DiskRecord& d : m.disks)
            if (std::memcmp(&d.pack, &first.pack, sizeof(GUID)) == 0) expected.push_back(d.number);
        for (uint32_t number = 20; number < 29; ++number) {
            DiskRecord d = first;
            d.number = number;
            d.id = GuidFromName("disk " + std::to_string(number));
            d.partitions.clear();
            m.disks.push_back(d);
            expected.push_back(number);
        }
    });
    ASSERT_GE(expected.size(), 10u);
    IVdsService* service = Load();
    const DiskModel m = host.State().storage;
    IUnknown* unk = Get(service, m.FindDisk(0)->pack, VDS_OT_PACK);
    auto* pack = Ask<IVdsPack>(unk, IID_IVdsPack);
    unk->Release();
    IEnumVdsObject* disks = nullptr;
    ASSERT_EQ(S_OK, pack->QueryDisks(&disks));
    pack->Release();
    // The number of each disk the enumerator hands out from here on, `batch` at a time.
    auto numbers = [](IEnumVdsObject* e, ULONG batch) {
        std::vector<uint32_t> out;
        std::vector<IUnknown*> got(batch);
        ULONG fetched = 0;
        HRESULT hr;
        do {
            hr = e->Next(batch, got.data(), &fetched);
            for (ULONG i = 0; i < fetched; ++i) out.push_back(TakeDiskNumber(got[i]));
        } while (hr == S_OK);
        EXPECT_EQ(S_FALSE, hr);
        return out;
    };
    EXPECT_EQ(expected, numbers(disks, 4));
    ASSERT_EQ(S_OK, disks->Reset());
    ASSERT_EQ(S_OK, disks->Skip(7));
    IEnumVdsObject* clone = nullptr;
    ASSERT_EQ(S_OK, disks->Clone(&clone));
    const std::vector<uint32_t> rest(expected.begin() + 7, expected.end());
    EXPECT_EQ(rest, numbers(clone, 1));
    EXPECT_EQ(rest, numbers(disks, 3));
    EXPECT_EQ(S_FALSE, disks->Skip(1));
    clone->Release();
    disks->Release();
    Unload(service);
}

TEST(WinhostVds, DisksAndProvidersAnswerTheirNames) {
    ScopedHost host;
    // A vendor outside ASCII (written as UTF-8 in the state) comes out as its UTF-16 characters.
    host.Update([](HostState& s) {
        DiskRecord* d = s.storage.FindDisk(3);
        d->vendor = "Gr\xC3\xBCn";
        d->product = "Array 7";
    });
    IVdsService* service = Load();
    const DiskModel m = host.State().storage;
    struct Case {
        uint32_t number;
        std::u16string name, address, friendly;
    };
    const Case cases[] = {
        {3, u"\\\\?\\PhysicalDrive3", u"Port0Path0Target0Lun3", u"Gr\u00FCn Array 7"},
        {5, u"\\\\?\\PhysicalDrive5", u"Port0Path0Target0Lun5",
         Wide(m.FindDisk(5)->vendor + " " + m.FindDisk(5)->product)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        IUnknown* unk = Get(service, m.FindDisk(c.number)->id, VDS_OT_DISK);
        auto* disk = Ask<IVdsDisk>(unk, IID_IVdsDisk);
        unk->Release();
        VDS_DISK_PROP prop;
        ASSERT_EQ(S_OK, disk->GetProperties(&prop));
        EXPECT_EQ(c.name, std::u16string(prop.pwszName));
        EXPECT_EQ(c.name, std::u16string(prop.pwszDevicePath));
        EXPECT_EQ(c.address, std::u16string(prop.pwszDiskAddress));
        EXPECT_EQ(c.friendly, std::u16string(prop.pwszFriendlyName));
        EXPECT_EQ(u"Velbrin Storage Adapter", std::u16string(prop.pwszAdaptorName));
        FreeTexts(prop);
        disk->Release();
    }
    for (const ProviderRecord& record : m.providers) {
        SCOPED_TRACE(record.name);
        IUnknown* unk = Get(service, record.id, VDS_OT_PROVIDER);
        auto* provider = Ask<IVdsProvider>(unk, IID_IVdsProvider);
        unk->Release();
        VDS_PROVIDER_PROP prop;
        ASSERT_EQ(S_OK, provider->GetProperties(&prop));
        EXPECT_EQ(Wide(record.name), std::u16string(prop.pwszName));
        EXPECT_EQ(Wide(record.version), std::u16string(prop.pwszVersion));
        EXPECT_TRUE(prop.id == record.id);
        EXPECT_EQ(VDS_PT_SOFTWARE, prop.type);
        EXPECT_EQ(record.dynamic ? VDS_PF_DYNAMIC : 0u, prop.ulFlags);
        CoTaskMemFree(prop.pwszName);
        CoTaskMemFree(prop.pwszVersion);
        provider->Release();
    }
    Unload(service);
}

// The providers each query mask lists, by type in the order listed: the software providers of the model
// only for the software mask (as every disk scan asks), the one hardware provider only for the hardware mask.
TEST(WinhostVds, TheHardwareProviderIsListedForTheHardwareQueryOnly) {
    ScopedHost host;
    const int64_t objects = VdsLiveObjects(), refs = VdsLiveReferences(), memory = CoTaskMemOutstanding();
    IVdsService* service = Load();
    const DiskModel m = host.State().storage;
    ASSERT_EQ(2u, m.providers.size());
    const GUID basic = m.providers[0].id, dynamic = m.providers[1].id;
    struct Case {
        DWORD masks;
        std::vector<VDS_PROVIDER_TYPE> types;
    };
    const Case cases[] = {
        {VDS_QUERY_SOFTWARE_PROVIDERS, {VDS_PT_SOFTWARE, VDS_PT_SOFTWARE}},
        {VDS_QUERY_HARDWARE_PROVIDERS, {VDS_PT_HARDWARE}},
        {VDS_QUERY_SOFTWARE_PROVIDERS | VDS_QUERY_HARDWARE_PROVIDERS,
         {VDS_PT_SOFTWARE, VDS_PT_SOFTWARE, VDS_PT_HARDWARE}},
        {0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.masks);
        IEnumVdsObject* providers = nullptr;
        ASSERT_EQ(S_OK, service->QueryProviders(c.masks, &providers));
        std::vector<VDS_PROVIDER_TYPE> types;
        std::vector<GUID> ids;
        IUnknown* unk = nullptr;
        ULONG fetched = 0;
        while (providers->Next(1, &unk, &fetched) == S_OK) {
            auto* provider = Ask<IVdsProvider>(unk, IID_IVdsProvider);
            unk->Release();
            VDS_PROVIDER_PROP prop;
            ASSERT_EQ(S_OK, provider->GetProperties(&prop));
            types.push_back(prop.type);
            ids.push_back(prop.id);
            CoTaskMemFree(prop.pwszName);
            CoTaskMemFree(prop.pwszVersion);
            provider->Release();
        }
        providers->Release();
        EXPECT_EQ(c.types, types);
        if (c.masks & VDS_QUERY_SOFTWARE_PROVIDERS) {
            ASSERT_GE(ids.size(), 2u);
            EXPECT_TRUE(ids[0] == basic && ids[1] == dynamic);
        }
    }
    Unload(service);
    EXPECT_EQ(objects, VdsLiveObjects());
    EXPECT_EQ(refs, VdsLiveReferences());
    EXPECT_EQ(memory, CoTaskMemOutstanding());
}

// The hardware provider answers IVdsProvider and IVdsHwProvider, whose QuerySubSystems hands out an
// enumerator that ends at once; a software provider asked for IVdsHwProvider, and the hardware provider
// asked for IVdsSwProvider, answer E_NOINTERFACE with a null pointer. Staged faults name it "hardware".
TEST(WinhostVds, TheHardwareProviderAnswersItsInterfaceAndASoftwareProviderDoesNot) {
    ScopedHost host;
    const int64_t objects = VdsLiveObjects(), refs = VdsLiveReferences(), memory = CoTaskMemOutstanding();
    IVdsService* service = Load();
    IEnumVdsObject* providers = nullptr;
    ASSERT_EQ(S_OK, service->QueryProviders(VDS_QUERY_HARDWARE_PROVIDERS, &providers));
    IUnknown* unk = nullptr;
    ULONG fetched = 0;
    ASSERT_EQ(S_OK, providers->Next(1, &unk, &fetched));
    providers->Release();
    auto* provider = Ask<IVdsProvider>(unk, IID_IVdsProvider);
    VDS_PROVIDER_PROP prop;
    ASSERT_EQ(S_OK, provider->GetProperties(&prop));
    EXPECT_EQ(u"Velbrin Hardware Provider", std::u16string(prop.pwszName));
    EXPECT_EQ(u"1.0", std::u16string(prop.pwszVersion));
    EXPECT_EQ(VDS_PT_HARDWARE, prop.type);
    EXPECT_EQ(0u, prop.ulFlags);
    const GUID id = prop.id;
    CoTaskMemFree(prop.pwszName);
    CoTaskMemFree(prop.pwszVersion);

    // By its id, as for any provider.
    IUnknown* same = Get(service, id, VDS_OT_PROVIDER);
    ASSERT_NE(nullptr, same);
    auto* again = Ask<IVdsProvider>(same, IID_IVdsProvider);
    same->Release();
    ASSERT_EQ(S_OK, again->GetProperties(&prop));
    EXPECT_EQ(VDS_PT_HARDWARE, prop.type);
    CoTaskMemFree(prop.pwszName);
    CoTaskMemFree(prop.pwszVersion);
    again->Release();

    auto* hw = Ask<IVdsHwProvider>(unk, IID_IVdsHwProvider);
    IEnumVdsObject* subsystems = nullptr;
    ASSERT_EQ(S_OK, hw->QuerySubSystems(&subsystems));
    ASSERT_NE(nullptr, subsystems);
    IUnknown* subsystem = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(S_FALSE, subsystems->Next(1, &subsystem, &fetched));
    EXPECT_EQ(0u, fetched);
    subsystems->Release();
    void* sw = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, unk->QueryInterface(IID_IVdsSwProvider, &sw));
    EXPECT_EQ(nullptr, sw);

    // A fault staged for the hardware provider: a negative code fails the call with no enumerator, a
    // positive one is answered after the properties are filled (their texts still the caller's to free).
    host.SetCallFault("IVdsHwProvider::QuerySubSystems@hardware", 0x80042405u, 0, 1);
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, hw->QuerySubSystems(&subsystems));
    EXPECT_EQ(nullptr, subsystems);
    host.SetCallFault("IVdsProvider::GetProperties@hardware", 0x00042715u, 0, 1);
    std::memset(&prop, 0, sizeof prop);
    EXPECT_EQ(VDS_S_PROPERTIES_INCOMPLETE, provider->GetProperties(&prop));
    EXPECT_EQ(u"Velbrin Hardware Provider", std::u16string(prop.pwszName));
    CoTaskMemFree(prop.pwszName);
    CoTaskMemFree(prop.pwszVersion);
    bool logged = false;
    for (const auto& line : VdsJournal())
        if (line == "IVdsHwProvider::QuerySubSystems[hardware]()") logged = true;
    EXPECT_TRUE(logged);
    hw->Release();
    provider->Release();
    unk->Release();

    // Neither software provider is a hardware provider.
    for (const ProviderRecord& record : host.State().storage.providers) {
        SCOPED_TRACE(record.name);
        IUnknown* software = Get(service, record.id, VDS_OT_PROVIDER);
        void* out = reinterpret_cast<void*>(1);
        EXPECT_EQ(E_NOINTERFACE, software->QueryInterface(IID_IVdsHwProvider, &out));
        EXPECT_EQ(nullptr, out);
        software->Release();
    }
    Unload(service);
    EXPECT_EQ(objects, VdsLiveObjects());
    EXPECT_EQ(refs, VdsLiveReferences());
    EXPECT_EQ(memory, CoTaskMemOutstanding());
}

TEST(WinhostVds, StagedFaultsFailOneCallOrAnswerAPositiveCodeAfterTheWork) {
    ScopedHost host;
    IVdsService* service = Load();
    DiskModel m = host.State().storage;
    const VolumeRecord& e = m.volumes[3];
    // A positive code: the properties are filled and the code comes back.
    host.SetCallFault("IVdsVolume::GetProperties@" + GuidToText(e.id), 0x00042715u, 0, 1);
    IUnknown* unk = Get(service, e.id, VDS_OT_VOLUME);
    auto* volume = Ask<IVdsVolume>(unk, IID_IVdsVolume);
    unk->Release();
    VDS_VOLUME_PROP prop;
    std::memset(&prop, 0, sizeof prop);
    EXPECT_EQ(VDS_S_PROPERTIES_INCOMPLETE, volume->GetProperties(&prop));
    EXPECT_EQ(200 * GiB - 2 * MiB, prop.ullSize);
    EXPECT_EQ("\\\\?\\GLOBALROOT\\Device\\HarddiskVolume4", Narrow(prop.pwszName));
    CoTaskMemFree(prop.pwszName);
    // A negative code for one disk's pack only, on the second call.
    const DiskRecord& d1 = *m.FindDisk(1);
    host.SetCallFault("IVdsPack::QueryVolumes@" + GuidToText(d1.pack), 0x80042405u, 1, 1);
    unk = Get(service, d1.pack, VDS_OT_PACK);
    auto* pack = Ask<IVdsPack>(unk, IID_IVdsPack);
    unk->Release();
    IEnumVdsObject* volumes = nullptr;
    ASSERT_EQ(S_OK, pack->QueryVolumes(&volumes));
    volumes->Release();
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, pack->QueryVolumes(&volumes));
    EXPECT_EQ(nullptr, volumes);
    ASSERT_EQ(S_OK, pack->QueryVolumes(&volumes));
    volumes->Release();
    pack->Release();
    volume->Release();
    // The journal names the calls and their objects.
    bool logged = false;
    for (const auto& line : VdsJournal())
        if (line == "IVdsPack::QueryVolumes[" + GuidToText(d1.pack) + "]()") logged = true;
    EXPECT_TRUE(logged);
    Unload(service);
}

TEST(WinhostVds, OnlineOfflineAndAccessPathsChangeTheModelInOneStep) {
    ScopedHost host;
    IVdsService* service = Load();
    DiskModel m = host.State().storage;
    IUnknown* unk = Get(service, m.FindDisk(3)->id, VDS_OT_DISK);
    auto* online = Ask<IVdsDiskOnline>(unk, IID_IVdsDiskOnline);
    unk->Release();
    const GUID g = m.volumes[4].id;
    IUnknown* none = nullptr;
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, service->GetObject(g, VDS_OT_VOLUME, &none));  // hidden while offline
    ASSERT_EQ(S_OK, online->Online());
    VDS_DRIVE_LETTER_PROP letter;
    ASSERT_EQ(S_OK, service->QueryDriveLetters(u'G', 1, &letter));
    EXPECT_EQ(TRUE, letter.bUsed);
    EXPECT_EQ(0, std::memcmp(&g, &letter.volumeId, sizeof g));
    // Dismount: paths go, the volume dismounts once, a second dismount says so.
    unk = Get(service, g, VDS_OT_VOLUME);
    auto* mf = Ask<IVdsVolumeMF>(unk, IID_IVdsVolumeMF);
    unk->Release();
    std::u16string g_root = Wide("G:\\");
    ASSERT_EQ(S_OK, mf->DeleteAccessPath(&g_root[0], TRUE));
    ASSERT_EQ(S_OK, mf->Dismount(TRUE, FALSE));
    EXPECT_EQ(VDS_E_VOLUME_NOT_MOUNTED, mf->Dismount(TRUE, FALSE));
    ASSERT_EQ(S_OK, service->QueryDriveLetters(u'G', 1, &letter));
    EXPECT_EQ(FALSE, letter.bUsed);
    std::u16string busy = Wide("E:\\");
    EXPECT_EQ(VDS_E_DRIVE_LETTER_NOT_FREE, mf->AddAccessPath(&busy[0]));
    std::u16string k = Wide("K:\\");
    ASSERT_EQ(S_OK, mf->AddAccessPath(&k[0]));
    ASSERT_EQ(S_OK, mf->Mount());
    EXPECT_EQ((std::vector<std::string>{"K:\\"}), host.State().storage.FindVolume(g)->access_paths);
    ASSERT_EQ(S_OK, online->Offline());
    EXPECT_EQ(4, host.State().storage.FindDisk(3)->status);
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, mf->Mount());
    mf->Release();
    online->Release();
    Unload(service);
}

// The disk service keeps online a disk that a system or boot volume lies on, whatever its number: Offline is
// denied and nothing changes (disk, letters, change counter). A disk whose volumes carry neither flag goes.
TEST(WinhostVds, ADiskHoldingTheSystemOrTheBootVolumeStaysOnline) {
    // Default volumes by index: 0 System Reserved (system, disk 0), 1 C: (boot, disk 0), 3 E: (disk 1).
    struct Case {
        uint32_t disk;
        std::vector<std::pair<size_t, uint32_t>> flags;  // volume index, flags set before the call
        char letter;                                       // a letter of the disk's volumes
        HRESULT expected;
    };
    const Case cases[] = {
        {0, {}, 'C', VDS_E_OPERATION_DENIED},                         // the default system disk
        {0, {{1, 0}}, 'C', VDS_E_OPERATION_DENIED},                   // the system volume alone keeps it
        {0, {{0, 0}}, 'C', VDS_E_OPERATION_DENIED},                   // the boot volume alone keeps it
        {0, {{0, 0}, {1, 0}}, 'C', S_OK},                             // neither: it goes like any other
        {1, {{3, VDS_VF_SYSTEM_VOLUME}}, 'E', VDS_E_OPERATION_DENIED},  // by the flag, not the number
        {1, {{3, VDS_VF_BOOT_VOLUME}}, 'E', VDS_E_OPERATION_DENIED},
        {1, {}, 'E', S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("disk " + std::to_string(c.disk) + ", " + std::to_string(c.flags.size()) + " flags set");
        ScopedHost host;
        host.Update([&](HostState& s) {
            for (const auto& [index, flags] : c.flags) s.storage.volumes[index].flags = flags;
        });
        IVdsService* service = Load();
        const HostState before = host.State();
        IUnknown* unk = Get(service, before.storage.FindDisk(c.disk)->id, VDS_OT_DISK);
        auto* online = Ask<IVdsDiskOnline>(unk, IID_IVdsDiskOnline);
        unk->Release();
        EXPECT_EQ(c.expected, online->Offline());
        const HostState after = host.State();
        VDS_DRIVE_LETTER_PROP letter;
        ASSERT_EQ(S_OK, service->QueryDriveLetters(static_cast<WCHAR>(c.letter), 1, &letter));
        if (c.expected == S_OK) {
            EXPECT_EQ(VDS_DS_OFFLINE, after.storage.FindDisk(c.disk)->status);
            EXPECT_EQ(FALSE, letter.bUsed);
        } else {
            EXPECT_EQ(VDS_DS_ONLINE, after.storage.FindDisk(c.disk)->status);
            EXPECT_EQ(TRUE, letter.bUsed);
            EXPECT_EQ(before.storage.change_counter, after.storage.change_counter);
            // Online on the disk that stayed online is a plain success.
            EXPECT_EQ(S_OK, online->Online());
        }
        online->Release();
        Unload(service);
    }
}

// As on Windows, the disk service neither dismounts nor strips an access path from a volume flagged system or
// boot (by the flag, not the letter): both are denied and nothing changes. A volume without either flag goes.
TEST(WinhostVds, TheSystemAndTheBootVolumeKeepTheirAccessPathsAndStayMounted) {
    // Default volumes by index: 0 System Reserved (system, no path), 1 C: (boot), 2 D:, 3 E:.
    struct Case {
        size_t volume;
        uint32_t flags;
        std::vector<std::string> paths;  // set before the call
        HRESULT expected;
    };
    const Case cases[] = {
        {1, VDS_VF_BOOT_VOLUME, {"C:\\"}, VDS_E_OPERATION_DENIED},
        {0, VDS_VF_SYSTEM_VOLUME, {"S:\\"}, VDS_E_OPERATION_DENIED},
        {0, VDS_VF_SYSTEM_VOLUME, {}, VDS_E_OPERATION_DENIED},  // without a path: the dismount still denied
        {3, VDS_VF_SYSTEM_VOLUME, {"E:\\"}, VDS_E_OPERATION_DENIED},
        {1, 0, {"C:\\"}, S_OK},  // the flag cleared: it goes like any other
        {3, 0, {"E:\\"}, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("volume " + std::to_string(c.volume) + ", flags " + std::to_string(c.flags));
        ScopedHost host;
        host.Update([&](HostState& s) {
            s.storage.volumes[c.volume].flags = c.flags;
            s.storage.volumes[c.volume].access_paths = c.paths;
        });
        IVdsService* service = Load();
        const HostState before = host.State();
        const VolumeRecord& record = before.storage.volumes[c.volume];
        IUnknown* unk = Get(service, record.id, VDS_OT_VOLUME);
        auto* mf = Ask<IVdsVolumeMF>(unk, IID_IVdsVolumeMF);
        unk->Release();
        for (const std::string& path : c.paths) {
            std::u16string wide = Wide(path);
            EXPECT_EQ(c.expected, mf->DeleteAccessPath(&wide[0], TRUE));
        }
        EXPECT_EQ(c.expected, mf->Dismount(TRUE, FALSE));
        const HostState after = host.State();
        const VolumeRecord* now = after.storage.FindVolume(record.id);
        ASSERT_NE(nullptr, now);
        if (c.expected == S_OK) {
            EXPECT_FALSE(now->mounted);
            EXPECT_TRUE(now->access_paths.empty());
        } else {
            EXPECT_TRUE(now->mounted);
            EXPECT_EQ(c.paths, now->access_paths);
            EXPECT_EQ(before.storage.change_counter, after.storage.change_counter);
        }
        mf->Release();
        Unload(service);
    }
}

TEST(WinhostVds, AsynchronousOperationsGiveTheirResultThroughWait) {
    ScopedHost host;
    IVdsService* service = Load();
    int64_t objects = VdsLiveObjects();
    DiskModel m = host.State().storage;
    IUnknown* unk = Get(service, m.FindDisk(0)->id, VDS_OT_DISK);
    auto* adv = Ask<IVdsAdvancedDisk>(unk, IID_IVdsAdvancedDisk);
    unk->Release();
    CREATE_PARTITION_PARAMETERS params;
    std::memset(&params, 0, sizeof params);
    params.style = VDS_PST_MBR;
    params.MbrPartInfo.partitionType = 7;
    uint64_t offset = MiB + 500 * MiB + 79 * GiB;
    // A failing operation: the async carries the failure and nothing changes.
    host.SetCallFault("IVdsAsync::Result@IVdsAdvancedDisk::CreatePartition", 0x80042442u, 0, 1);
    IVdsAsync* async = nullptr;
    ASSERT_EQ(S_OK, adv->CreatePartition(offset, 100 * MiB, &params, &async));
    HRESULT result = S_OK;
    VDS_ASYNC_OUTPUT out;
    ASSERT_EQ(S_OK, async->Wait(&result, &out));
    EXPECT_EQ(VDS_E_EXTENT_SIZE_LESS_THAN_MIN, result);
    async->Release();
    EXPECT_EQ(3u, host.State().storage.FindDisk(0)->partitions.size());
    // A failing wait.
    ASSERT_EQ(S_OK, adv->CreatePartition(offset, 100 * MiB, &params, &async));
    host.SetCallFault("IVdsAsync::Wait", 0x80004005u, 0, 1);
    EXPECT_EQ(E_FAIL, async->Wait(&result, &out));
    async->Release();
    HostState after = host.State();
    const DiskRecord& d0 = *after.storage.FindDisk(0);
    ASSERT_EQ(4u, d0.partitions.size());
    EXPECT_EQ(4u, d0.partitions[3].number);
    EXPECT_EQ(offset, d0.partitions[3].offset);
    adv->Release();
    EXPECT_EQ(objects, VdsLiveObjects());

    // A dynamic volume: the output carries the new volume, the caller's to release.
    unk = Get(service, m.FindDisk(5)->pack, VDS_OT_PACK);
    auto* pack = Ask<IVdsPack>(unk, IID_IVdsPack);
    unk->Release();
    VDS_INPUT_DISK input;
    std::memset(&input, 0, sizeof input);
    input.diskId = m.FindDisk(5)->id;
    input.ullSize = 5 * GiB;
    ASSERT_EQ(S_OK, pack->CreateVolume(VDS_VT_SIMPLE, &input, 1, 0, &async));
    ASSERT_EQ(S_OK, async->Wait(&result, &out));
    EXPECT_EQ(S_OK, result);
    ASSERT_EQ(VDS_ASYNCOUT_CREATEVOLUME, out.type);
    ASSERT_NE(nullptr, out.cv.pVolumeUnk);
    async->Release();
    auto* created = Ask<IVdsVolume>(out.cv.pVolumeUnk, IID_IVdsVolume);
    out.cv.pVolumeUnk->Release();
    VDS_VOLUME_PROP prop;
    ASSERT_EQ(S_OK, created->GetProperties(&prop));
    EXPECT_EQ(5 * GiB, prop.ullSize);
    CoTaskMemFree(prop.pwszName);
    // It does not overlap H:, which starts the disk's free space.
    HostState now = host.State();
    const VolumeRecord* v = now.storage.FindVolume(prop.id);
    ASSERT_NE(nullptr, v);
    EXPECT_EQ(32256 + MiB + 20 * GiB, v->plexes[0].extents[0].offset);
    created->Release();
    pack->Release();
    EXPECT_EQ(objects, VdsLiveObjects());
    Unload(service);
}

namespace {

// A wait clock for the life of the object.
class ScopedWaitClock {
  public:
    explicit ScopedWaitClock(WaitClock clock) { SetWaitClock(clock); }
    ~ScopedWaitClock() { SetWaitClock(nullptr); }
    ScopedWaitClock(const ScopedWaitClock&) = delete;
    ScopedWaitClock& operator=(const ScopedWaitClock&) = delete;
};
// A thousand times slower than real time: the notification thread's look besides its watch of the host
// comes once in 1000 s.
std::chrono::steady_clock::duration Slow(int64_t ms) {
    return std::chrono::seconds(ms);
}
// A million times faster.
std::chrono::steady_clock::duration Fast(int64_t ms) {
    return std::chrono::nanoseconds(ms);
}

// The notification thread as its read hook sees it: how many reads of the host it made, and its kernel id.
struct NotifierReads {
    void Count() {
        tid = static_cast<long>(syscall(SYS_gettid));
        ++count;
    }
    std::string Tid() const { return std::to_string(tid.load()); }
    // Waits (bounded) until the thread has read the host and sleeps in its wait. Asked after a registration
    // or its end, which wake the thread with a byte: it has then taken that byte, and done what it woke for.
    bool Idle() const {
        return bltest::Eventually([&] { return count.load() > 0 && bltest::SleepsInPoll(Tid()); },
                                  std::chrono::seconds(10));
    }
    std::atomic<int> count{0};
    std::atomic<long> tid{0};
};

// A sink advised to a service loaded for it, for the life of the object; its end takes the registration back
// (unless the test did), waits until the notification thread lets the sink go, and unloads the service.
struct Registered {
    Registered() : service(Load()) { EXPECT_EQ(S_OK, service->Advise(&sink, &cookie)); }
    ~Registered() {
        Unadvise();
        EXPECT_TRUE(sink.RefsBecome(1u, std::chrono::seconds(5)));
        Unload(service);
    }
    Registered(const Registered&) = delete;
    Registered& operator=(const Registered&) = delete;
    void Unadvise() {
        if (cookie != 0) {
            EXPECT_EQ(S_OK, service->Unadvise(cookie));
        }
        cookie = 0;
    }
    IVdsService* service;
    Sink sink;
    DWORD cookie = 0;
};

bool IsDeparture(const VDS_NOTIFICATION& n, const GUID& volume) {
    return n.objectType == VDS_NTT_VOLUME && n.Volume.ulEvent == VDS_NF_VOLUME_DEPART &&
           std::memcmp(&n.Volume.volumeId, &volume, sizeof volume) == 0;
}

}  // namespace

// On the slowed wait clock the notification thread's look besides its watch of the host comes only once
// in 1000 s: a change that arrives within an awaited event's bound was reported by the watch, however
// slowly a busy machine reads the host.
TEST(WinhostVdsNotify, AChangeByTheHostToolReachesARegisteredSink) {
    ScopedHost host;
    ScopedWaitClock slow(&Slow);
    IVdsService* service = Load();
    Sink sink;
    DWORD cookie = 0;
    ASSERT_EQ(S_OK, service->Advise(&sink, &cookie));
    EXPECT_NE(0u, cookie);
    EXPECT_EQ(2u, sink.refs.load());  // the service holds a reference until Unadvise
    GUID e = host.State().storage.volumes[3].id;
    ASSERT_EQ(0, RunTool(host.Dir(), {"disk", "offline", "1"}));
    EXPECT_TRUE(sink.WaitFor([&](const VDS_NOTIFICATION& n) { return IsDeparture(n, e); }, std::chrono::seconds(10)));
    ASSERT_EQ(0, RunTool(host.Dir(), {"volume", "path", "add", "E:", "C:\\mnt\\e\\"}));
    EXPECT_TRUE(sink.WaitFor([](const VDS_NOTIFICATION& n) { return n.objectType == VDS_NTT_MOUNT_POINT; },
                             std::chrono::seconds(10)));
    // A change of something else on the host is no disk change.
    uint64_t counter = DiskChangeCounter();
    host.Update([](HostState& s) { s.system.computer_name = "OTHER"; });
    EXPECT_EQ(counter, DiskChangeCounter());
    ASSERT_EQ(S_OK, service->Unadvise(cookie));
    // The service lets its reference go; the notification thread holds one of its own while it delivers,
    // and may still be returning from the last delivery: wait for that one too.
    EXPECT_TRUE(sink.RefsBecome(1u, std::chrono::seconds(5)));
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, service->Unadvise(cookie));
    EXPECT_EQ(0, sink.without_signal_stack.load());
    Unload(service);
}

// The look besides the watch runs on the host's wait clock: slowed, it leaves an idle host unread for
// seconds; sped up, it still comes no more often than the look without a watch (every 50 ms).
TEST(WinhostVdsNotify, TheLookBesidesTheWatchRunsOnTheWaitClock) {
    ScopedHost host;
    NotifierReads reads;
    VdsNotifyReadHook hook([&] { reads.Count(); });
    {
        ScopedWaitClock slow(&Slow);
        Registered registered;
        EXPECT_TRUE(reads.Idle());
        const int read = reads.count.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        EXPECT_EQ(read, reads.count.load()) << "the host was read again with nothing changed";
    }
    ScopedWaitClock fast(&Fast);
    // The registration wakes the thread, which waits on the fast clock from then on.
    Registered registered;
    const int read = reads.count.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    // The read the registration woke it for, and one a look: 20 looks in a second, one more begun.
    EXPECT_LE(reads.count.load() - read, 1 + 20 + 1);
}

// The notification thread, woken by a registration on a host other than the one it watches, reads the new
// host, then watches its folder and reads it again at once: a change written right after the first read is
// delivered then, not left for the look besides the watch (a thousand seconds away on the slowed wait clock).
TEST(WinhostVdsNotify, AChangeRightAfterTheReadOfANewlyRegisteredHostIsDelivered) {
    ScopedWaitClock slow(&Slow);
    ScopedHost earlier;
    NotifierReads reads;
    {
        // The thread has watched the earlier host's folder and read the host, and waits again once the
        // registration ended.
        VdsNotifyReadHook hook([&] { reads.Count(); });
        Registered registered;
        EXPECT_TRUE(reads.Idle());
        registered.Unadvise();
        EXPECT_TRUE(reads.Idle());
    }
    ScopedHost host;  // the process's host from now on, while the thread still watches the earlier one
    std::atomic<bool> changed{false};
    VdsNotifyReadHook hook([&] {
        if (!changed.exchange(true)) {
            EXPECT_EQ(0, RunTool(host.Dir(), {"disk", "offline", "1"}));
        }
    });
    Registered registered;
    GUID e = host.State().storage.volumes[3].id;
    EXPECT_TRUE(registered.sink.WaitFor([&](const VDS_NOTIFICATION& n) { return IsDeparture(n, e); },
                                        std::chrono::seconds(10)));
    EXPECT_TRUE(changed.load());
}

// A read hook's end waits for a call of it that is running on the notification thread: a test's hook that
// uses the test's own objects never runs after the test.
TEST(WinhostVdsNotify, AReadHooksEndWaitsForACallThatIsRunning) {
    ScopedHost host;
    std::atomic<bool> running{false}, release{false};
    auto hook = std::make_unique<VdsNotifyReadHook>([&] {
        running = true;
        while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    Registered registered;
    EXPECT_TRUE(bltest::Eventually([&] { return running.load(); }, std::chrono::seconds(10)));
    std::atomic<long> ender_tid{0};
    std::atomic<bool> ended{false};
    std::thread ender([&] {
        ender_tid = static_cast<long>(syscall(SYS_gettid));
        hook.reset();
        ended = true;
    });
    // Once the ending thread sleeps (waiting for the call), or has ended, the hook's end is known.
    bltest::Eventually(
        [&] {
            return ended.load() ||
                   (ender_tid.load() != 0 && bltest::ThreadState(std::to_string(ender_tid.load())) == 'S');
        },
        std::chrono::seconds(10));
    EXPECT_FALSE(ended.load()) << "the hook ended while a call of it ran";
    release = true;
    ender.join();
    EXPECT_TRUE(ended.load());
}

// The host's folder removed: its state file going wakes the thread, the end of the folder's watch follows,
// and the thread watches the folder again once the host tool has made it anew. A change the tool made before
// the watch was back is read at once, and a later one reported by the watch; on the slowed wait clock
// neither is left for the look besides the watch. The thread finds the folder gone once or twice before it
// has taken the end of the watch (it reads when the state file goes, then when the watch ends); the second
// time it finds it gone, it has taken that end, and the tool makes the folder and changes the host then.
TEST(WinhostVdsNotify, AChangeToAHostWhoseFolderWasMadeAgainIsDelivered) {
    ScopedHost host;
    ScopedWaitClock slow(&Slow);
    const GUID e = host.State().storage.volumes[3].id;
    NotifierReads reads;
    std::atomic<int> found_gone{0};
    VdsNotifyReadHook hook([&] {
        reads.Count();
        if (access(host.Dir().c_str(), F_OK) != 0 && ++found_gone == 2) {
            EXPECT_EQ(0, RunTool(host.Dir(), {"disk", "offline", "1"}));  // makes the default machine first
        }
    });
    Registered registered;
    EXPECT_TRUE(reads.Idle());
    RemoveTree(host.Dir());
    Sink& sink = registered.sink;
    EXPECT_TRUE(sink.WaitFor([&](const VDS_NOTIFICATION& n) { return IsDeparture(n, e); }, std::chrono::seconds(10)));
    EXPECT_GE(found_gone.load(), 2);
    EXPECT_EQ(0, RunTool(host.Dir(), {"volume", "path", "add", "E:", "C:\\mnt\\e\\"}));
    EXPECT_TRUE(sink.WaitFor([](const VDS_NOTIFICATION& n) { return n.objectType == VDS_NTT_MOUNT_POINT; },
                             std::chrono::seconds(10)));
}

TEST(WinhostVds, ADiskAddedOrTakenAwayByTheHostToolShowsInTheNextWalk) {
    ScopedHost host;
    EXPECT_EQ(0, RunTool(host.Dir(), {"help"}));
    IVdsService* service = Load();
    ASSERT_EQ(0, RunTool(host.Dir(), {"disk", "add", "8", "2G", "--bus", "fc", "--style", "mbr", "--fc-name",
                                      "5005076801234567"}));
    EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 8}), WalkDisks(service));
    EXPECT_NE("", DiskImagePath(8));
    ASSERT_EQ(0, RunTool(host.Dir(), {"disk", "set", "8", "serial=  NEW-SERIAL", "status=offline"}));
    HostState s = host.State();
    EXPECT_EQ("  NEW-SERIAL", s.storage.FindDisk(8)->serial);
    EXPECT_EQ(VDS_DS_OFFLINE, s.storage.FindDisk(8)->status);
    ASSERT_EQ(0, RunTool(host.Dir(), {"disk", "remove", "1"}));
    EXPECT_EQ((std::vector<uint32_t>{0, 2, 3, 4, 5, 8}), WalkDisks(service));
    EXPECT_EQ("", DiskImagePath(1));
    EXPECT_EQ(nullptr, host.State().storage.FindVolumeByPath("E:"));  // E: went with its disk
    // A staged fault by the tool reaches the service of this process.
    ASSERT_EQ(0, RunTool(host.Dir(), {"disk", "fault", "IVdsDisk::GetProperties", "0x00042715", "--disk", "0",
                                      "--times", "1"}));
    IUnknown* unk = Get(service, host.State().storage.FindDisk(0)->id, VDS_OT_DISK);
    auto* disk = Ask<IVdsDisk>(unk, IID_IVdsDisk);
    unk->Release();
    VDS_DISK_PROP prop;
    EXPECT_EQ(VDS_S_PROPERTIES_INCOMPLETE, disk->GetProperties(&prop));
    FreeTexts(prop);
    EXPECT_EQ(S_OK, disk->GetProperties(&prop));
    FreeTexts(prop);
    disk->Release();
    Unload(service);
}

TEST(WinhostVds, APacksVolumesFollowADiskTheHostToolTakesOfflineAtTheNextCall) {
    ScopedHost host;
    IVdsService* service = Load();
    DiskModel m = host.State().storage;
    const VolumeRecord* e_drive = m.FindVolumeByPath("E:");
    ASSERT_NE(nullptr, e_drive);
    const GUID volume_id = e_drive->id;
    const DiskRecord* disk = m.FindDisk(e_drive->plexes.at(0).extents.at(0).disk);
    ASSERT_NE(nullptr, disk);
    const std::string disk_number = std::to_string(disk->number);
    IUnknown* unk = Get(service, disk->pack, VDS_OT_PACK);
    auto* pack = Ask<IVdsPack>(unk, IID_IVdsPack);
    unk->Release();
    auto volumes_of_pack = [&] {
        std::vector<std::string> ids;
        IEnumVdsObject* volumes = nullptr;
        EXPECT_EQ(S_OK, pack->QueryVolumes(&volumes));
        IUnknown* v = nullptr;
        ULONG fetched = 0;
        while (volumes->Next(1, &v, &fetched) == S_OK) {
            auto* volume = Ask<IVdsVolume>(v, IID_IVdsVolume);
            v->Release();
            VDS_VOLUME_PROP prop;
            EXPECT_EQ(S_OK, volume->GetProperties(&prop));
            CoTaskMemFree(prop.pwszName);
            ids.push_back(GuidToText(prop.id));
            volume->Release();
        }
        volumes->Release();
        return ids;
    };
    const std::vector<std::string> shown = volumes_of_pack();
    EXPECT_NE(shown.end(), std::find(shown.begin(), shown.end(), GuidToText(volume_id)));
    // Taken offline by another process: the same objects answer from the new state at once.
    ASSERT_EQ(0, RunTool(host.Dir(), {"disk", "set", disk_number, "status=offline"}));
    EXPECT_EQ(std::vector<std::string>{}, volumes_of_pack());
    IUnknown* none = nullptr;
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, service->GetObject(volume_id, VDS_OT_VOLUME, &none));
    ASSERT_EQ(0, RunTool(host.Dir(), {"disk", "set", disk_number, "status=online"}));
    EXPECT_EQ(shown, volumes_of_pack());
    unk = Get(service, volume_id, VDS_OT_VOLUME);
    unk->Release();
    pack->Release();
    Unload(service);
}

TEST(WinhostVds, TheJournalNamesDisksProvidersVolumesAndArgumentsAsCalled) {
    ScopedHost host;
    ClearVdsJournal();
    IVdsService* service = Load();
    const DiskModel m = host.State().storage;
    const DiskRecord& disk = *m.FindDisk(2);
    IUnknown* unk = Get(service, disk.id, VDS_OT_DISK);
    auto* online = Ask<IVdsDiskOnline>(unk, IID_IVdsDiskOnline);
    unk->Release();
    online->Release();
    const ProviderRecord* dynamic = m.Provider(true);
    ASSERT_NE(nullptr, dynamic);
    unk = Get(service, dynamic->id, VDS_OT_PROVIDER);
    VDS_PROVIDER_PROP prop;
    auto* provider = Ask<IVdsProvider>(unk, IID_IVdsProvider);
    unk->Release();
    ASSERT_EQ(S_OK, provider->GetProperties(&prop));
    CoTaskMemFree(prop.pwszName);
    CoTaskMemFree(prop.pwszVersion);
    provider->Release();
    const GUID missing = GuidFromName("no such volume");
    EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, service->GetObject(missing, VDS_OT_VOLUME, &unk));
    Unload(service);
    const std::vector<std::string> expected = {
        "CoCreateInstance({9C38ED61-D565-4728-AEEE-C80952F0ECDE})",
        "IVdsServiceLoader::LoadService()",
        "IVdsService::WaitForServiceReady()",
        "IVdsService::GetObject(" + GuidToText(disk.id) + ",13)",
        "IUnknown::QueryInterface[disk2]({90681B1D-6A7F-48E8-9061-31B7AA125322})",
        "IVdsService::GetObject(" + GuidToText(dynamic->id) + ",1)",
        "IUnknown::QueryInterface[dynamic]({10C5E575-7984-4E81-A56B-431F5F92AE42})",
        "IVdsProvider::GetProperties[dynamic]()",
        "IVdsService::GetObject(" + GuidToText(missing) + ",11)",
    };
    EXPECT_EQ(expected, VdsJournal());
}

TEST(WinhostVds, TheJournalKeepsTheLastTwoThousandCallsOldestFirst) {
    ScopedHost host;
    IVdsService* service = Load();
    ClearVdsJournal();
    for (DWORD cookie = 1; cookie <= 2005; ++cookie)
        EXPECT_EQ(VDS_E_OBJECT_NOT_FOUND, service->Unadvise(cookie));
    std::vector<std::string> journal = VdsJournal();
    ASSERT_EQ(2000u, journal.size());
    EXPECT_EQ("IVdsService::Unadvise(6)", journal.front());
    EXPECT_EQ("IVdsService::Unadvise(7)", journal[1]);
    EXPECT_EQ("IVdsService::Unadvise(2005)", journal.back());
    ClearVdsJournal();
    EXPECT_EQ(S_OK, service->IsServiceReady());
    EXPECT_EQ(std::vector<std::string>{"IVdsService::IsServiceReady()"}, VdsJournal());
    Unload(service);
}
