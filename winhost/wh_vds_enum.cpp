// The disk service's enumerators (IEnumVdsObject) and asynchronous operations (IVdsAsync).
#include "winhost/wh_vds_internal.h"

namespace winhost {
namespace vds {

// ---------------------------------------------------------------- enumerator

// The objects an enumerator hands out. The lists of a scan are short (the providers, a provider's packs, a
// pack's disks or volumes, a volume's plexes): the first few live in the enumerator itself.
class ItemList {
  public:
    // The first kInline items go into the inline array and later ones into more_, while size_
    // counts both. The 8th item, for example, has index 7 and lands at more_[7 - 6], that is
    // more_[1].
    void Add(IUnknown* item) {
        if (size_ < kInline)
            inline_[size_] = item;
        else
            more_.push_back(item);
        ++size_;
    }
    size_t size() const { return size_; }
    // There is no bounds check, so callers keep i below size().
    IUnknown* operator[](size_t i) const { return i < kInline ? inline_[i] : more_[i - kInline]; }

  private:
    static constexpr size_t kInline = 6;
    IUnknown* inline_[kInline] = {};
    std::vector<IUnknown*> more_;
    size_t size_ = 0;
};

// Holds one reference to each item and releases them all on destruction. position_ is the index of
// the next item Next hands out, and mutex_ guards it.
class Enumerator final : public Counted, public IEnumVdsObject {
  public:
    Enumerator() = default;
    ~Enumerator() override {
        for (size_t i = 0; i < items_.size(); ++i) items_[i]->Release();
    }
    // Takes over the caller's reference.
    void Add(IUnknown* item) { items_.Add(item); }
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IEnumVdsObject) return Hand<IEnumVdsObject>(this, ppv);
        return E_NOINTERFACE;
    }
    HRESULT Next(ULONG celt, IUnknown** ppObjectArray, ULONG* pcFetched) override {
        if (pcFetched) *pcFetched = 0;
        // pcFetched may be null only when at most one item is asked for. A celt of 0 fetches
        // nothing and returns S_OK.
        if (!ppObjectArray || (celt > 1 && !pcFetched)) return E_POINTER;
        HRESULT hr, staged;
        // The call is journalled with celt as its argument. A negative staged code fails it before
        // any item is touched.
        if (!Enter("IEnumVdsObject::Next", "", std::to_string(celt), &hr, &staged)) return hr;
        ULONG n = 0;
        std::lock_guard<std::mutex> guard(mutex_);
        // Each item handed out is AddRef'd, so the caller owns that reference. With 3 items,
        // position 2 and celt 2, one item comes back, *pcFetched is 1 and the result is S_FALSE.
        while (n < celt && position_ < items_.size()) {
            items_[position_]->AddRef();
            ppObjectArray[n++] = items_[position_++];
        }
        if (pcFetched) *pcFetched = n;
        // Done turns S_OK into a positive staged code, when one was staged.
        return Done(n == celt ? S_OK : S_FALSE, staged);
    }
    HRESULT Skip(ULONG celt) override {
        std::lock_guard<std::mutex> guard(mutex_);
        // With 5 items at position 3, Skip(4) gives left = 2: position becomes 5 and the result is
        // S_FALSE. Skipping exactly the remaining count returns S_OK.
        size_t left = items_.size() - position_;
        position_ += std::min<size_t>(left, celt);
        return celt <= left ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        std::lock_guard<std::mutex> guard(mutex_);
        position_ = 0;
        return S_OK;
    }
    HRESULT Clone(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        std::lock_guard<std::mutex> guard(mutex_);
        // The items are AddRef'd first because the clone's Add takes over a reference. The clone
        // starts at the same position.
        for (size_t i = 0; i < items_.size(); ++i) items_[i]->AddRef();
        auto* e = new Enumerator;
        for (size_t i = 0; i < items_.size(); ++i) e->Add(items_[i]);
        e->position_ = position_;
        *ppEnum = e;
        return S_OK;
    }

  private:
    std::mutex mutex_;
    ItemList items_;
    size_t position_ = 0;
};

// The new enumerator's count starts at 1, and the Listing owns that reference.
Listing::Listing() : enumerator_(new Enumerator) {}

Listing::~Listing() {
    // The enumerator is null once HandTo ran. Otherwise releasing it releases every item added.
    if (enumerator_) enumerator_->Release();
}

void Listing::Add(IUnknown* item) {
    enumerator_->Add(item);
}

// The Listing's one reference passes to the caller. Afterwards the destructor releases nothing.
void Listing::HandTo(IEnumVdsObject** ppEnum) {
    *ppEnum = enumerator_;
    enumerator_ = nullptr;
}

namespace {

// ---------------------------------------------------------------- async

class Async final : public Counted, public IVdsAsync {
  public:
    // The operation is already complete when constructed. The object takes over the reference of
    // any interface the output carries.
    Async(HRESULT result, const VDS_ASYNC_OUTPUT& output) : result_(result), output_(output) {}
    ~Async() override {
        // This releases the carried interface when Wait has not cleared it.
        if (IUnknown* u = Carried()) u->Release();
    }
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == IID_IVdsAsync) return Hand<IVdsAsync>(this, ppv);
        return E_NOINTERFACE;
    }
    HRESULT Cancel() override { return VDS_E_NOT_SUPPORTED; }
    HRESULT Wait(HRESULT* pHrResult, VDS_ASYNC_OUTPUT* pAsyncOut) override {
        if (!pHrResult || !pAsyncOut) return E_POINTER;
        HRESULT hr, staged;
        // Wait never blocks. It journals the call and may fail with a staged negative code.
        if (!Enter("IVdsAsync::Wait", "", "", &hr, &staged)) return hr;
        std::lock_guard<std::mutex> guard(mutex_);
        *pHrResult = result_;
        *pAsyncOut = output_;
        Clear();  // the interface in the output goes to the caller, once
        return Done(S_OK, staged);
    }
    // Reports the construction-time result at 100 percent without locking. It does not go through
    // Enter, so it is neither journalled nor faulted.
    HRESULT QueryStatus(HRESULT* pHrResult, ULONG* pulPercentCompleted) override {
        if (!pHrResult || !pulPercentCompleted) return E_POINTER;
        *pHrResult = result_;
        *pulPercentCompleted = 100;
        return S_OK;
    }

  private:
    // The interface pointer the output union holds for its type, or null for types without one.
    IUnknown* Carried() const {
        switch (output_.type) {
            case VDS_ASYNCOUT_CREATEVOLUME:
                return output_.cv.pVolumeUnk;
            case VDS_ASYNCOUT_BREAKVOLUMEPLEX:
                return output_.bvp.pVolumeUnk;
            case VDS_ASYNCOUT_CREATELUN:
                return output_.cl.pLunUnk;
            case VDS_ASYNCOUT_CREATETARGET:
                return output_.ct.pTargetUnk;
            case VDS_ASYNCOUT_CREATEPORTALGROUP:
                return output_.cpg.pPortalGroupUnk;
            case VDS_ASYNCOUT_CREATE_VDISK:
                return output_.cvd.pVDiskUnk;
            default:
                return nullptr;
        }
    }
    // Only the create-volume and break-plex pointers are nulled. For those two types a second Wait
    // hands out a null interface.
    void Clear() {
        switch (output_.type) {
            case VDS_ASYNCOUT_CREATEVOLUME:
                output_.cv.pVolumeUnk = nullptr;
                break;
            case VDS_ASYNCOUT_BREAKVOLUMEPLEX:
                output_.bvp.pVolumeUnk = nullptr;
                break;
            default:
                break;
        }
    }
    std::mutex mutex_;
    HRESULT result_;
    VDS_ASYNC_OUTPUT output_;
};

}  // namespace

HRESULT NewAsync(HRESULT result, IVdsAsync** ppAsync, VDS_ASYNC_OUTPUT_TYPE type) {
    VDS_ASYNC_OUTPUT out;
    // Zeroing leaves every union pointer null, so the destructor releases nothing for this output.
    std::memset(&out, 0, sizeof out);
    out.type = type;
    *ppAsync = new Async(result, out);
    return S_OK;
}

HRESULT NewAsync(HRESULT result, IVdsAsync** ppAsync, const VDS_ASYNC_OUTPUT& out) {
    *ppAsync = new Async(result, out);
    return S_OK;
}

}  // namespace vds
}  // namespace winhost
