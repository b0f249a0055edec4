/*
 * Implements the disk-service helpers that the disk, volume and service managers inherit: getting
 * and releasing the service, finding software providers and packs, looking objects up by id, and
 * waiting for asynchronous operations. Interfaces are held in BlComPtr and property records in
 * BlTaskMemRecord for the span of one call. Results go out through owner parameters, passed to
 * BlObtained together with the call's answer. walkSwProviders drives BlWalkVdsObjects over the
 * software providers and hands each one to a visitor lambda; createBasicVdsPack and
 * getDynamicVdsPack are its two visitors. getIVdsService comes first and releaseIVdsService last,
 * on the same thread, because COM is initialised and uninitialised there.
 */
#include "storage/bl_vds_basic.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "basic/bl_code_page.h"
#include "basic/bl_console_print.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "storage/bl_com_owner.h"
#include "winhost/wh_com.h"
#include "winhost/wh_error.h"

using namespace winhost;

namespace bl {

namespace {

// True when word occurs anywhere in text.
bool Contains(std::u16string_view text, std::u16string_view word) {
    return text.find(word) != std::u16string_view::npos;
}

}  // namespace

int BlVdsBasic::getIVdsService(IVdsService** service, bool* com_initialised) {
    *com_initialised = false;
    // An S_FALSE answer (COM already initialised on this thread) is not FAILED and still has to be
    // balanced by CoUninitialize, which is why it counts as success here.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        BL_SYS_LOG("CoInitialize() failed err=%d. hr = %x\n", static_cast<int>(GetLastError()),
                   static_cast<unsigned>(hr));
        return hr;
    }
    BlComPtr<IVdsServiceLoader> loader;
    // The loader runs as a local server process. It is needed only to load the service and is
    // released right after that.
    hr = BlObtained(loader, CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER,
                                             IID_IVdsServiceLoader, loader.put_void()));
    if (hr != S_OK) {
        BL_SYS_LOG("CoCreateInstance failed: hr=%X\n", static_cast<unsigned>(hr));
        // Interfaces are released before CoUninitialize, because releasing one afterwards would
        // call into COM that has already been torn down for this thread.
        loader.reset();
        CoUninitialize();
        return hr;
    }
    BlComPtr<IVdsService> loaded;
    // A null machine name loads the service on this computer.
    hr = BlObtained(loaded, loader->LoadService(nullptr, loaded.put()));
    loader.reset();
    if (hr != S_OK) {
        BL_SYS_LOG("LoadService failed: hr=%X\n", static_cast<unsigned>(hr));
        loaded.reset();
        CoUninitialize();
        return hr;
    }
    // The caller receives the service only after it reports ready, because queries made while it
    // is still initialising can fail.
    hr = loaded->WaitForServiceReady();
    if (hr != S_OK) {
        BL_SYS_LOG("WaitForServiceReady failed: hr=%X\n", static_cast<unsigned>(hr));
        loaded.reset();
        CoUninitialize();
        return hr;
    }
    *service = loaded.detach();
    *com_initialised = true;
    return 0;
}

void BlVdsBasic::releaseIVdsService(IVdsService* service, bool com_initialised) {
    BlComPtr<IVdsService>(service).reset();  // the caller's reference, given back here
    // Only a CoInitializeEx that succeeded is undone.
    if (com_initialised) CoUninitialize();
}

template <typename T>
int BlVdsBasic::_getProviderByUnk(IUnknown* unknown, const GUID& iid, BlComPtr<T>* out, bool* dynamic) {
    *dynamic = false;
    // The owner is emptied and *dynamic cleared up front, so an early return hands back nothing.
    out->reset();
    BlComPtr<IVdsProvider> provider;
    HRESULT hr = BlObtained(provider, unknown->QueryInterface(IID_IVdsProvider, provider.put_void()));
    if (hr != S_OK) {
        BL_SYS_LOG("pUnk->QueryInterface(IVdsProvider) failed: hr=%X\n", static_cast<unsigned>(hr));
        return BlObtained(*out, hr);  // a positive answer too: no interface is handed back
    }
    // Only a complete answer tells the kind; the texts of any answer are freed.
    BlTaskMemRecord<VDS_PROVIDER_PROP> prop;
    // The kind is read from the provider's name: a name containing "Dynamic Provider" and not
    // "Basic Provider" marks it dynamic, while one containing both counts as basic.
    if (provider->GetProperties(prop.put()) == S_OK) {
        const std::u16string_view name = prop->pwszName != nullptr ? prop->pwszName : u"";
        *dynamic = !Contains(name, u"Basic Provider") && Contains(name, u"Dynamic Provider");
    }
    hr = provider.QueryInterface(iid, out);  // S_OK without the interface is a failure too
    if (hr != S_OK) {
        BL_SYS_LOG("pProvider->QueryInterface(IVdsSwProvider) failed: hr=%X\n", static_cast<unsigned>(hr));
    }
    return hr;
}

// The template is explicitly instantiated so that managers in other files can call it for the
// software-provider interface; it is instantiated for no other type here.
template int BlVdsBasic::_getProviderByUnk<IVdsSwProvider>(IUnknown*, const GUID&, BlComPtr<IVdsSwProvider>*,
                                                           bool*);

template <typename Visit>
int BlVdsBasic::walkSwProviders(IVdsService* service, Visit visit) {
    BlComPtr<IEnumVdsObject> providers;
    HRESULT hr =
        BlObtained(providers, service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, providers.put()));
    if (FAILED(hr)) {
        BL_SYS_LOG("QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS) failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // The visitor's verdict steers the walk: true ends it with the visitor's result, false moves
    // on to the next provider, and a provider that cannot be obtained ends it with that failure.
    return BlWalkVdsObjects(
        providers.get(), BL_WALK_LOG("pEnum->Next failed ,hr = %X\n"), [&](IUnknown* unknown) {
            BlComPtr<IVdsSwProvider> provider;
            bool dynamic = false;
            HRESULT got = _getProviderByUnk(unknown, IID_IVdsSwProvider, &provider, &dynamic);
            if (FAILED(got)) {  // no provider is a failure
                BL_SYS_LOG("failed to _getProviderByUnk,hr = %X\n", static_cast<unsigned>(got));
                return BlWalkEnd(got);
            }
            // Starts at 0, so a visitor that stops without setting it ends the walk with success.
            int result = 0;
            return visit(provider.get(), dynamic, &result) ? BlWalkEnd(result) : BlWalkNext();
        });
}

int BlVdsBasic::createBasicVdsPack(IVdsService* service, BlComPtr<IVdsPack>* pack) {
    pack->reset();
    bool found = false;
    // Only the first basic provider is used: the visitor stops the walk whether or not CreatePack
    // succeeds.
    int result = walkSwProviders(service, [&](IVdsSwProvider* provider, bool dynamic, int* walk_result) {
        if (dynamic) return false;
        found = true;
        // The pack is written straight into the caller's owner. On failure the owner is emptied
        // and the failure becomes the walk's answer.
        HRESULT hr = provider->CreatePack(pack->put());
        if (FAILED(hr)) {
            BL_SYS_LOG("failed to CreatePack,hr = %X\n", static_cast<unsigned>(hr));
            pack->reset();
            *walk_result = hr;
        }
        return true;
    });
    if (result == 0 && (!found || !*pack)) {
        // A missing provider is a failure: the caller needs a pack.
        BL_SYS_LOG("no basic software provider, no pack created\n");
    }
    // A walk that ended another way (a positive answer of Next among them) made no pack either.
    return BlObtained(*pack, result);
}

int BlVdsBasic::getDynamicVdsPack(IVdsService* service, BlComPtr<IVdsPack>* pack) {
    pack->reset();
    bool found = false;
    // Only the first dynamic provider is examined, because this visitor returns true on every
    // path.
    int result = walkSwProviders(service, [&](IVdsSwProvider* provider, bool dynamic, int* walk_result) {
        if (!dynamic) return false;
        found = true;
        BlComPtr<IEnumVdsObject> packs;
        HRESULT hr = BlObtained(packs, provider->QueryPacks(packs.put()));
        if (FAILED(hr)) {
            BL_SYS_LOG("pProvider->QueryPacks failed,hr = %X\n", static_cast<unsigned>(hr));
            *walk_result = hr;
            return true;
        }
        BlComPtr<IVdsPack> online;
        // Looks for the first pack whose status is online; any failure while reading a pack ends
        // the inner walk with that failure and no pack.
        int walked = BlWalkVdsObjects(
            packs.get(), BL_WALK_LOG_NEGATIVE("pEnumPack->Next failed,hr = %X\n"), [&](IUnknown* unknown) {
                BlComPtr<IVdsPack> candidate;
                HRESULT got =
                    BlObtained(candidate, unknown->QueryInterface(IID_IVdsPack, candidate.put_void()));
                if (FAILED(got)) {
                    BL_SYS_LOG("IID_IVdsPack failed ,hr = %X\n", static_cast<unsigned>(got));
                    return BlWalkEnd(got);
                }
                BlTaskMemRecord<VDS_PACK_PROP> prop;
                got = candidate->GetProperties(prop.put());
                if (got != S_OK) return BlWalkEnd(got);
                // Packs that are not online are skipped.
                if (prop->status != VDS_PS_ONLINE) return BlWalkNext();
                online = std::move(candidate);  // the answer
                return BlWalkEnd(0);
            });
        // A new pack is created only when the inner walk finished cleanly and found nothing; a
        // failed walk is passed on instead.
        if (walked == 0 && !online) {  // no online pack left
            BlConsolePrintf("create one dynamic pack\n");
            walked = provider->CreatePack(online.put());
            if (walked != S_OK) {
                BL_SYS_LOG("pProvider->CreatePack failed,hr = %X\n", static_cast<unsigned>(walked));
                online.reset();
            }
        }
        *pack = std::move(online);
        *walk_result = walked;
        return true;
    });
    if (result == 0 && (!found || !*pack)) {
        BL_SYS_LOG("no dynamic software provider, no pack found\n");
    }
    // An answer other than 0 (a positive one among them) made no pack: that is a failure too.
    return BlObtained(*pack, result);
}

namespace {

// The first steps of both provider diagnostics: the provider interface (its failure printed) and its
// properties, read and let go.
HRESULT ReadProvider(IUnknown* unknown, BlComPtr<IVdsProvider>* provider) {
    // Once the interface is obtained, the answer returned is that of GetProperties. Callers then
    // test the owner, not this answer, to decide whether to go on.
    HRESULT hr = BlObtained(*provider, unknown->QueryInterface(IID_IVdsProvider, provider->put_void()));
    if (hr != S_OK) {
        BlConsolePrintf("\tpUnk->QueryInterface(IVdsProvider) failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    BlTaskMemRecord<VDS_PROVIDER_PROP> prop;
    return (*provider)->GetProperties(prop.put());
}

}  // namespace

int BlVdsBasic::getHwProviderSubSystems(IUnknown* unknown, BlComPtr<IEnumVdsObject>* subsystems) {
    BlComPtr<IVdsProvider> provider;
    HRESULT hr = ReadProvider(unknown, &provider);
    // Only a missing provider stops here, with the QueryInterface answer; a failed GetProperties
    // does not.
    if (!provider) return hr;
    BlComPtr<IVdsHwProvider> hardware;
    // A provider without the hardware interface has its answer printed and returned.
    hr = provider.QueryInterface(IID_IVdsHwProvider, &hardware);
    if (hr != S_OK) {
        BlConsolePrintf("\t\tpProvider->QueryInterface(IVdsHwProvider) failed: hr=%X\n",
                        static_cast<unsigned>(hr));
        return hr;
    }
    return BlObtained(*subsystems, hardware->QuerySubSystems(subsystems->put()));
}

int BlVdsBasic::querySwProviderPacks(IUnknown* unknown, BlComPtr<IEnumVdsObject>* packs) {
    BlComPtr<IVdsProvider> provider;
    HRESULT hr = ReadProvider(unknown, &provider);
    if (!provider) return hr;
    BlComPtr<IVdsSwProvider> software;
    // A provider without the software interface has its answer printed and returned.
    hr = provider.QueryInterface(IID_IVdsSwProvider, &software);
    if (hr != S_OK) {
        BlConsolePrintf("\t\tpProvider->QueryInterface(IVdsSwProvider) failed: hr=%X\n",
                        static_cast<unsigned>(hr));
        return hr;
    }
    return BlObtained(*packs, software->QueryPacks(packs->put()));
}

int BlVdsBasic::getObjectByService(IVdsService* service, const GUID& id, VDS_OBJECT_TYPE type,
                                   BlComPtr<IUnknown>* object) {
    // Any service object, looked up by its id and type; on failure the type number is logged so
    // the requested kind can be told.
    HRESULT hr = BlObtained(*object, service->GetObject(id, type, object->put()));
    if (hr != S_OK) {
        BL_SYS_LOG("pService->GetObject %d failed,hr = %X\n", static_cast<int>(type),
                   static_cast<unsigned>(hr));
    }
    return hr;
}

int BlVdsBasic::getPackByDiskGuid(const GUID& disk_id, IVdsService* service, BlComPtr<IVdsPack>* pack) {
    // The caller's owner is emptied first so that a failing return leaves no stale pack.
    pack->reset();
    BlComPtr<IUnknown> unknown;
    HRESULT hr = BlObtained(unknown, service->GetObject(disk_id, VDS_OT_DISK, unknown.put()));
    if (hr != S_OK) {
        BL_SYS_LOG("pService->GetObject VDS_OT_DISK  FAILED, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    BlComPtr<IVdsDisk> disk;
    hr = unknown.QueryInterface(IID_IVdsDisk, &disk);
    // Only the typed disk interface is needed from here on, so the generic one is let go at once.
    unknown.reset();
    if (hr != S_OK) {
        // Never go on through a disk that was not obtained.
        BL_SYS_LOG("IID_IVdsDisk  FAILED, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = BlObtained(*pack, disk->GetPack(pack->put()));
    if (hr != S_OK) BL_SYS_LOG("GetPack  FAILED, hr = %X\n", static_cast<unsigned>(hr));
    return hr;
}

int BlVdsBasic::getVolByVolGuid(const GUID& volume_id, IVdsService* service, BlComPtr<IVdsVolume>* volume) {
    // The caller's owner is emptied first so that a failing return leaves no stale volume.
    volume->reset();
    BlComPtr<IUnknown> unknown;
    HRESULT hr = BlObtained(unknown, service->GetObject(volume_id, VDS_OT_VOLUME, unknown.put()));
    if (hr != S_OK) {
        BL_SYS_LOG("pService->GetObject VDS_OT_VOLUME  FAILED, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = unknown.QueryInterface(IID_IVdsVolume, volume);
    // Only the volume interface is needed, so the generic one is released straight away.
    unknown.reset();
    if (hr != S_OK) BL_SYS_LOG("pVolumeUnk->QueryInterface failed, hr = %X\n", static_cast<unsigned>(hr));
    return hr;
}

int BlVdsBasic::releaseVdsAsync(IVdsAsync* async) {
    // Takes over the caller's reference, so the operation is released on every path.
    BlComPtr<IVdsAsync> owned(async);
    if (!owned) return E_FAIL;  // no operation to wait for: nothing says it succeeded
    HRESULT operation = S_OK;
    VDS_ASYNC_OUTPUT output;
    // Zeroed so that every pointer in the output starts null; a Wait that leaves the output
    // untouched then releases nothing.
    std::memset(&output, 0, sizeof output);
    HRESULT hr = owned->Wait(&operation, &output);
    owned.reset();
    // The interface the operation produced is released before any answer is returned; e.g. a
    // finished create-volume gives up its volume here.
    BlComPtr<IUnknown>(AsyncOutputInterface(output)).reset();  // the output's interface is ours too
    // Wait's own failure is reported first. With Wait at S_OK and the operation at E_FAIL the
    // answer is E_FAIL; with neither failed the answer is 0, even when Wait gave a positive
    // answer.
    if (FAILED(hr)) return hr;
    if (FAILED(operation)) return operation;
    return 0;
}

IUnknown* BlVdsBasic::AsyncOutputInterface(const VDS_ASYNC_OUTPUT& output) {
    // The output is a union selected by type: each listed kind carries one interface in its own
    // member, and any other kind carries none.
    switch (output.type) {
        case VDS_ASYNCOUT_CREATEVOLUME:
            return output.cv.pVolumeUnk;
        case VDS_ASYNCOUT_BREAKVOLUMEPLEX:
            return output.bvp.pVolumeUnk;
        case VDS_ASYNCOUT_CREATELUN:
            return output.cl.pLunUnk;
        case VDS_ASYNCOUT_CREATETARGET:
            return output.ct.pTargetUnk;
        case VDS_ASYNCOUT_CREATEPORTALGROUP:
            return output.cpg.pPortalGroupUnk;
        case VDS_ASYNCOUT_CREATE_VDISK:
            return output.cvd.pVDiskUnk;
        default:
            return nullptr;
    }
}

std::string BlVdsBasic::convertGuidToString(const GUID& guid) {
    return BlFunction::BlGuidToString(guid);  // the same lower-case text without braces
}

GUID BlVdsBasic::convertStringToGuid(const std::string& text) {
    GUID guid{};
    // CLSIDFromString takes a wide string, so the text is widened first; its answer is not
    // checked.
    std::u16string wide = BlAnsiToWide(text);
    CLSIDFromString(wide.c_str(), &guid);
    return guid;
}

int BlVdsBasic::eraseLeadingSpaces(std::string& text) {
    size_t count = 0;
    while (count < text.size() && text[count] == ' ') ++count;
    text.erase(0, count);
    return 0;
}

}  // namespace bl
