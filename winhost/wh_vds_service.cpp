// The disk service itself (IVdsService) and its loader (IVdsServiceLoader), which CoCreateInstance makes.
#include <unistd.h>

#include <cctype>
#include <thread>

#include "winhost/wh_vds_internal.h"

namespace winhost {
namespace vds {

namespace {

// ---------------------------------------------------------------- service and loader

class ServiceObject final : public Counted, public IVdsService {
  public:
    // Matching sinks are collected while the notifier mutex is held, but released only after it is
    // unlocked. A sink whose Release called back into the notifier would otherwise block on the
    // mutex, since std::mutex is not recursive.
    ~ServiceObject() override {
        // Sinks still registered through this service are let go with it.
        std::vector<IVdsAdviseSink*> dropped;
        {
            Notifier& n = TheNotifier();
            std::lock_guard<std::mutex> guard(n.mutex);
            for (auto it = n.sinks.begin(); it != n.sinks.end();) {
                if (it->service == this) {
                    dropped.push_back(it->sink);
                    it = n.sinks.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto* s : dropped) s->Release();
    }
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Unlike the provider and pack objects, QueryInterface here does not go through Enter.
        if (riid == IID_IUnknown || riid == IID_IVdsService) return Hand<IVdsService>(this, ppv);
        return E_NOINTERFACE;
    }
    // Both readiness calls only pass through Enter and Done, so the service reports itself ready
    // unless a fault is staged.
    HRESULT IsServiceReady() override {
        HRESULT hr, staged;
        if (!Enter("IVdsService::IsServiceReady", "", "", &hr, &staged)) return hr;
        return Done(S_OK, staged);
    }
    HRESULT WaitForServiceReady() override {
        HRESULT hr, staged;
        if (!Enter("IVdsService::WaitForServiceReady", "", "", &hr, &staged)) return hr;
        return Done(S_OK, staged);
    }
    HRESULT QueryProviders(DWORD masks, IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        Listing providers;
        if (!Enter("IVdsService::QueryProviders", "", std::to_string(masks), &hr, &staged,
                   [&](const DiskModel& m) {
                       // The two mask bits are checked separately. With both set, the software
                       // providers come first and then the hardware provider. With neither set,
                       // the listing is empty.
                       if (masks & VDS_QUERY_SOFTWARE_PROVIDERS)
                           for (const auto& p : m.providers) providers.Add(NewProvider(p.id));
                       if (masks & VDS_QUERY_HARDWARE_PROVIDERS) providers.Add(NewHardwareProvider());
                   }))
            return hr;
        providers.HandTo(ppEnum);
        return Done(S_OK, staged);
    }
    HRESULT QueryUnallocatedDisks(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        Listing disks;
        if (!Enter("IVdsService::QueryUnallocatedDisks", "", "", &hr, &staged, [&](const DiskModel& m) {
                // A disk is unallocated when its pack GUID is all zero.
                for (const auto& d : m.disks)
                    if (GuidIsZero(d.pack)) disks.Add(NewDisk(d.id, d.number));
            }))
            return hr;
        disks.HandTo(ppEnum);
        return Done(S_OK, staged);
    }
    HRESULT GetObject(VDS_OBJECT_ID id, VDS_OBJECT_TYPE type, IUnknown** ppObjectUnk) override {
        if (!ppObjectUnk) return E_POINTER;
        *ppObjectUnk = nullptr;
        HRESULT hr, staged;
        IUnknown* found = nullptr;
        if (!Enter("IVdsService::GetObject", "", Name(id, "," + std::to_string(type)), &hr, &staged,
                   [&](const DiskModel& m) {
                       // Volumes are looked up only among visible ones. A provider id with no
                       // record falls back to the hardware provider's fixed id. Any other object
                       // type ends as VDS_E_OBJECT_NOT_FOUND.
                       switch (type) {
                           case VDS_OT_DISK:
                               if (const DiskRecord* d = FindDiskById(m, id))
                                   found = NewDisk(d->id, d->number);
                               break;
                           case VDS_OT_VOLUME:
                               if (const VolumeRecord* v = FindVisibleVolume(m, id)) found = NewVolume(v->id);
                               break;
                           case VDS_OT_PACK:
                               if (m.FindPack(id)) found = NewPack(id);
                               break;
                           case VDS_OT_PROVIDER:
                               if (m.FindProvider(id))
                                   found = NewProvider(id);
                               else if (Same(id, HardwareProviderId()))
                                   found = NewHardwareProvider();
                               break;
                           default:
                               break;
                       }
                   }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        *ppObjectUnk = found;
        return Done(S_OK, staged);
    }
    HRESULT QueryDriveLetters(WCHAR first, DWORD count, VDS_DRIVE_LETTER_PROP* props) override {
        if (!props) return E_POINTER;
        // Only code points below 128 are upper-cased. Anything else becomes 0, shows as '?' in the
        // argument text and fails the range check. For example, 'x' with count 3 covers X, Y and
        // Z, which is exactly 26.
        char f = static_cast<char>(first < 128 ? std::toupper(static_cast<int>(first)) : 0);
        HRESULT hr, staged;
        if (!Enter("IVdsService::QueryDriveLetters", "",
                   std::string(1, f ? f : '?') + "," + std::to_string(count), &hr, &staged))
            return hr;
        // The range check runs after Enter. For example, 'Y' with count 3 gives 24 + 3 = 27, which
        // is more than 26, so the call gets E_INVALIDARG.
        if (f < 'A' || f > 'Z' || count == 0 || static_cast<DWORD>(f - 'A') + count > 26) return E_INVALIDARG;
        hr = ReadModel([&](const DiskModel& m) {
            // A letter counts as used when a mounted, visible volume has an access path whose
            // drive root matches "L:\" ignoring case. If several volumes match, the last one in
            // the model's order gives volumeId.
            for (DWORD i = 0; i < count; ++i) {
                char letter = static_cast<char>(f + i);
                VDS_DRIVE_LETTER_PROP& p = props[i];
                std::memset(&p, 0, sizeof p);
                p.wcLetter = static_cast<WCHAR>(letter);
                std::string root = std::string(1, letter) + ":\\";
                for (const auto& v : m.volumes) {
                    if (!v.mounted || !m.VolumeVisible(v)) continue;
                    for (const auto& path : v.access_paths)
                        if (EqualNoCase(DriveRoot(path), root)) {
                            p.bUsed = TRUE;
                            p.volumeId = v.id;
                        }
                }
            }
        });
        // A failure from ReadModel returns without passing through Done.
        if (FAILED(hr)) return hr;
        return Done(S_OK, staged);
    }
    // Reenumerate and Refresh do nothing and do not go through Enter.
    HRESULT Reenumerate() override { return S_OK; }
    HRESULT Refresh() override { return S_OK; }
    HRESULT Advise(IVdsAdviseSink* pSink, DWORD* pdwCookie) override {
        if (!pSink || !pdwCookie) return E_POINTER;
        HRESULT hr, staged;
        if (!Enter("IVdsService::Advise", "", "", &hr, &staged)) return hr;
        Notifier& n = TheNotifier();
        // The counter the sink starts from: changes before the registration are not delivered.
        uint64_t counter = 0;
        // The model counter is read before the notifier mutex is taken.
        ReadModel([&](const DiskModel& m) { counter = m.change_counter; });
        pSink->AddRef();
        std::lock_guard<std::mutex> guard(n.mutex);
        // Only the first sink sets the starting counter and the host directory. Later sinks share
        // the position the loop has already reached.
        if (n.sinks.empty()) {
            n.seen = counter;
            n.dir = HostDir();
        }
        // Cookies come from next_cookie. When it wraps past zero it is reset to 1, so a wrap never
        // hands out zero.
        DWORD cookie = n.next_cookie++;
        if (n.next_cookie == 0) n.next_cookie = 1;
        n.sinks.push_back(Advised{cookie, this, pSink});
        *pdwCookie = cookie;
        // The notify thread is started once, by the first Advise, and is detached. Later calls
        // only wake it.
        if (!n.started) {
            n.started = true;
            std::thread(NotifyLoop).detach();
        }
        // A 64-bit one is written to wake_fd so the loop sees the new sink. The result of the
        // write is thrown away.
        const uint64_t one = 1;
        (void)!write(n.wake_fd, &one, sizeof one);
        return Done(S_OK, staged);
    }
    HRESULT Unadvise(DWORD dwCookie) override {
        HRESULT hr, staged;
        if (!Enter("IVdsService::Unadvise", "", std::to_string(dwCookie), &hr, &staged)) return hr;
        Notifier& n = TheNotifier();
        IVdsAdviseSink* sink = nullptr;
        {
            std::lock_guard<std::mutex> guard(n.mutex);
            // The cookie is searched among the sinks of all services, not only those that were
            // advised through this service.
            for (auto it = n.sinks.begin(); it != n.sinks.end(); ++it)
                if (it->cookie == dwCookie) {
                    sink = it->sink;
                    n.sinks.erase(it);
                    break;
                }
        }
        // An unknown cookie returns VDS_E_OBJECT_NOT_FOUND without Done. A known sink is released
        // after the mutex has been unlocked.
        if (!sink) return VDS_E_OBJECT_NOT_FOUND;
        sink->Release();
        return Done(S_OK, staged);
    }
};

class LoaderObject final : public Counted, public IVdsServiceLoader {
  public:
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // Like the service, the loader's QueryInterface does not go through Enter.
        if (riid == IID_IUnknown || riid == IID_IVdsServiceLoader) return Hand<IVdsServiceLoader>(this, ppv);
        return E_NOINTERFACE;
    }
    HRESULT LoadService(LPCWSTR pwszMachineName, IVdsService** ppService) override {
        if (!ppService) return E_POINTER;
        *ppService = nullptr;
        HRESULT hr, staged;
        // The machine name is passed to Enter even when it is about to be refused. Only a null or
        // empty name is accepted, and any other name gets E_INVALIDARG.
        if (!Enter("IVdsServiceLoader::LoadService", "", FromWide(pwszMachineName), &hr, &staged)) return hr;
        if (pwszMachineName && *pwszMachineName) return E_INVALIDARG;
        *ppService = new ServiceObject;
        return Done(S_OK, staged);
    }
};

}  // namespace

}  // namespace vds

// ---------------------------------------------------------------- COM runtime

HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD, REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // The checks run in this order: null pointer, COM not initialised, Enter, aggregation, then
    // the class. A call made before COM is initialised never reaches Enter.
    if (CoInitializeCount() == 0) return CO_E_NOTINITIALIZED;
    HRESULT hr, staged;
    if (!vds::Enter("CoCreateInstance", "", vds::Name(rclsid), &hr, &staged)) return hr;
    if (pUnkOuter) return CLASS_E_NOAGGREGATION;
    if (rclsid != CLSID_VdsLoader) return REGDB_E_CLASSNOTREG;
    auto* loader = new vds::LoaderObject;
    // QueryInterface gives the caller its reference, and Release drops the one made by new. An
    // unsupported riid passes E_NOINTERFACE on to Done.
    HRESULT q = loader->QueryInterface(riid, ppv);
    loader->Release();
    return vds::Done(q, staged);
}

}  // namespace winhost
