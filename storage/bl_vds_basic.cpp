#include "storage/bl_vds_basic.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "basic/bl_code_page.h"
#include "basic/bl_console_print.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "winhost/wh_com.h"
#include "winhost/wh_error.h"

using namespace winhost;

namespace bl {

namespace {

bool Contains(std::u16string_view text, std::u16string_view word) {
    return text.find(word) != std::u16string_view::npos;
}

}  // namespace

int BlVdsBasic::getIVdsService(IVdsService** service, bool* com_initialised) {
    *com_initialised = false;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        BL_SYS_LOG("CoInitialize() failed err=%d. hr = %x\n", static_cast<int>(GetLastError()),
                   static_cast<unsigned>(hr));
        return hr;
    }
    IVdsServiceLoader* loader = nullptr;
    hr = CoCreateInstance(CLSID_VdsLoader, nullptr, CLSCTX_LOCAL_SERVER, IID_IVdsServiceLoader,
                          reinterpret_cast<void**>(&loader));
    if (hr != S_OK) {
        BL_SYS_LOG("CoCreateInstance failed: hr=%X\n", static_cast<unsigned>(hr));
        CoUninitialize();
        return hr;
    }
    IVdsService* loaded = nullptr;
    hr = loader->LoadService(nullptr, &loaded);
    loader->Release();
    if (hr != S_OK) {
        BL_SYS_LOG("LoadService failed: hr=%X\n", static_cast<unsigned>(hr));
        CoUninitialize();
        return hr;
    }
    hr = loaded->WaitForServiceReady();
    if (hr != S_OK) {
        BL_SYS_LOG("WaitForServiceReady failed: hr=%X\n", static_cast<unsigned>(hr));
        loaded->Release();
        CoUninitialize();
        return hr;
    }
    *service = loaded;
    *com_initialised = true;
    return 0;
}

void BlVdsBasic::releaseIVdsService(IVdsService* service, bool com_initialised) {
    if (service != nullptr) service->Release();
    // Only a CoInitializeEx that succeeded is undone.
    if (com_initialised) CoUninitialize();
}

int BlVdsBasic::_getProviderByUnk(IUnknown* unknown, const GUID& iid, void** out, bool* dynamic) {
    *dynamic = false;
    IVdsProvider* provider = nullptr;
    HRESULT hr = unknown->QueryInterface(IID_IVdsProvider, reinterpret_cast<void**>(&provider));
    if (hr != S_OK) {
        BL_SYS_LOG("pUnk->QueryInterface(IVdsProvider) failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    VDS_PROVIDER_PROP prop;
    std::memset(&prop, 0, sizeof prop);
    if (provider->GetProperties(&prop) == S_OK) {
        const std::u16string_view name = prop.pwszName != nullptr ? prop.pwszName : u"";
        *dynamic = !Contains(name, u"Basic Provider") && Contains(name, u"Dynamic Provider");
        CoTaskMemFree(prop.pwszName);
        CoTaskMemFree(prop.pwszVersion);
    }
    hr = provider->QueryInterface(iid, out);
    provider->Release();
    if (hr != S_OK) {
        BL_SYS_LOG("pProvider->QueryInterface(IVdsSwProvider) failed: hr=%X\n", static_cast<unsigned>(hr));
    }
    return hr;
}

template <typename Visit>
int BlVdsBasic::walkSwProviders(IVdsService* service, Visit visit) {
    IEnumVdsObject* providers = nullptr;
    HRESULT hr = service->QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS, &providers);
    if (FAILED(hr)) {
        BL_SYS_LOG("QueryProviders(VDS_QUERY_SOFTWARE_PROVIDERS) failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    int result = 0;
    for (;;) {
        IUnknown* unknown = nullptr;
        ULONG fetched = 0;
        hr = providers->Next(1, &unknown, &fetched);
        if (hr == S_FALSE) break;
        if (hr != S_OK) {
            BL_SYS_LOG("pEnum->Next failed ,hr = %X\n", static_cast<unsigned>(hr));
            result = hr;
            break;
        }
        IVdsSwProvider* provider = nullptr;
        bool dynamic = false;
        hr = _getProviderByUnk(unknown, IID_IVdsSwProvider, reinterpret_cast<void**>(&provider), &dynamic);
        unknown->Release();
        if (FAILED(hr) || provider == nullptr) {
            BL_SYS_LOG("failed to _getProviderByUnk,hr = %X\n", static_cast<unsigned>(hr));
            result = FAILED(hr) ? hr : E_FAIL;
            break;
        }
        bool stop = visit(provider, dynamic, &result);
        provider->Release();
        if (stop) break;
    }
    providers->Release();
    return result;
}

int BlVdsBasic::createBasicVdsPack(IVdsService* service, IVdsPack** pack) {
    *pack = nullptr;
    bool found = false;
    int result = walkSwProviders(service, [&](IVdsSwProvider* provider, bool dynamic, int* walk_result) {
        if (dynamic) return false;
        found = true;
        HRESULT hr = provider->CreatePack(pack);
        if (FAILED(hr)) {
            BL_SYS_LOG("failed to CreatePack,hr = %X\n", static_cast<unsigned>(hr));
            *pack = nullptr;
            *walk_result = hr;
        }
        return true;
    });
    if (result == 0 && (!found || *pack == nullptr)) {
        // A missing provider is a failure: the caller needs a pack.
        BL_SYS_LOG("no basic software provider, no pack created\n");
        return E_FAIL;
    }
    return result;
}

int BlVdsBasic::getDynamicVdsPack(IVdsService* service, IVdsPack** pack) {
    *pack = nullptr;
    bool found = false;
    int result = walkSwProviders(service, [&](IVdsSwProvider* provider, bool dynamic, int* walk_result) {
        if (!dynamic) return false;
        found = true;
        IEnumVdsObject* packs = nullptr;
        HRESULT hr = provider->QueryPacks(&packs);
        if (FAILED(hr)) {
            BL_SYS_LOG("pProvider->QueryPacks failed,hr = %X\n", static_cast<unsigned>(hr));
            *walk_result = hr;
            return true;
        }
        for (;;) {
            IUnknown* unknown = nullptr;
            ULONG fetched = 0;
            hr = packs->Next(1, &unknown, &fetched);
            if (hr == S_FALSE) {
                BlConsolePrintf("create one dynamic pack\n");
                hr = provider->CreatePack(pack);
                if (hr != S_OK) {
                    BL_SYS_LOG("pProvider->CreatePack failed,hr = %X\n", static_cast<unsigned>(hr));
                    if (*pack != nullptr) (*pack)->Release();
                    *pack = nullptr;
                }
                *walk_result = hr;
                break;
            }
            if (FAILED(hr)) {
                BL_SYS_LOG("pEnumPack->Next failed,hr = %X\n", static_cast<unsigned>(hr));
                *walk_result = hr;
                break;
            }
            IVdsPack* candidate = nullptr;
            hr = unknown->QueryInterface(IID_IVdsPack, reinterpret_cast<void**>(&candidate));
            unknown->Release();
            if (FAILED(hr)) {
                BL_SYS_LOG("IID_IVdsPack failed ,hr = %X\n", static_cast<unsigned>(hr));
                *walk_result = hr;
                break;
            }
            VDS_PACK_PROP prop;
            std::memset(&prop, 0, sizeof prop);
            hr = candidate->GetProperties(&prop);
            if (hr != S_OK) {
                candidate->Release();
                *walk_result = hr;
                break;
            }
            CoTaskMemFree(prop.pwszName);
            if (prop.status == VDS_PS_ONLINE) {
                *pack = candidate;  // the answer; never a pointer to a released pack
                *walk_result = 0;
                break;
            }
            candidate->Release();
        }
        packs->Release();
        return true;
    });
    if (result == 0 && (!found || *pack == nullptr)) {
        BL_SYS_LOG("no dynamic software provider, no pack found\n");
        return E_FAIL;
    }
    return result;
}

int BlVdsBasic::getObjectByService(IVdsService* service, const GUID& id, VDS_OBJECT_TYPE type,
                                   IUnknown** object) {
    HRESULT hr = service->GetObject(id, type, object);
    if (hr != S_OK) {
        BL_SYS_LOG("pService->GetObject %d failed,hr = %X\n", static_cast<int>(type),
                   static_cast<unsigned>(hr));
    }
    return hr;
}

int BlVdsBasic::getPackByDiskGuid(const GUID& disk_id, IVdsService* service, IVdsPack** pack) {
    IUnknown* unknown = nullptr;
    HRESULT hr = service->GetObject(disk_id, VDS_OT_DISK, &unknown);
    if (hr != S_OK) {
        BL_SYS_LOG("pService->GetObject VDS_OT_DISK  FAILED, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    IVdsDisk* disk = nullptr;
    hr = unknown->QueryInterface(IID_IVdsDisk, reinterpret_cast<void**>(&disk));
    unknown->Release();
    if (hr != S_OK) {
        // Never go on through a disk that was not obtained.
        BL_SYS_LOG("IID_IVdsDisk  FAILED, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = disk->GetPack(pack);
    if (hr != S_OK) BL_SYS_LOG("GetPack  FAILED, hr = %X\n", static_cast<unsigned>(hr));
    disk->Release();
    return hr;
}

int BlVdsBasic::getVolByVolGuid(const GUID& volume_id, IVdsService* service, IVdsVolume** volume) {
    IUnknown* unknown = nullptr;
    HRESULT hr = service->GetObject(volume_id, VDS_OT_VOLUME, &unknown);
    if (hr != S_OK) {
        BL_SYS_LOG("pService->GetObject VDS_OT_VOLUME  FAILED, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = unknown->QueryInterface(IID_IVdsVolume, reinterpret_cast<void**>(volume));
    unknown->Release();
    if (hr != S_OK) BL_SYS_LOG("pVolumeUnk->QueryInterface failed, hr = %X\n", static_cast<unsigned>(hr));
    return hr;
}

int BlVdsBasic::releaseVdsAsync(IVdsAsync* async) {
    HRESULT operation = S_OK;
    VDS_ASYNC_OUTPUT output;
    std::memset(&output, 0, sizeof output);
    HRESULT hr = async->Wait(&operation, &output);
    async->Release();
    IUnknown* carried = AsyncOutputInterface(output);
    if (carried != nullptr) carried->Release();
    if (FAILED(hr)) return hr;
    if (FAILED(operation)) return operation;
    return 0;
}

IUnknown* BlVdsBasic::AsyncOutputInterface(const VDS_ASYNC_OUTPUT& output) {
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

void BlVdsBasic::FreeLunInformation(VDS_LUN_INFORMATION& lun) {
    CoTaskMemFree(lun.m_szVendorId);
    CoTaskMemFree(lun.m_szProductId);
    CoTaskMemFree(lun.m_szProductRevision);
    CoTaskMemFree(lun.m_szSerialNumber);
    lun.m_szVendorId = lun.m_szProductId = lun.m_szProductRevision = lun.m_szSerialNumber = nullptr;
}

std::string BlVdsBasic::convertGuidToString(const GUID& guid) {
    return BlFunction::BlGuidToString(guid);  // the same lower-case text without braces
}

GUID BlVdsBasic::convertStringToGuid(const std::string& text) {
    GUID guid{};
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
