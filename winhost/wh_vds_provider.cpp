// The disk service's providers (IVdsProvider, IVdsSwProvider) and packs (IVdsPack).
#include "winhost/wh_vds_internal.h"

namespace winhost {
namespace vds {

namespace {

// ---------------------------------------------------------------- provider

class ProviderObject final : public Counted, public IVdsProvider, public IVdsSwProvider {
  public:
    // ProviderObject keeps only the provider's id. Every call looks the provider record up in the
    // disk model again, so a provider that later leaves the model answers VDS_E_OBJECT_NOT_FOUND
    // instead of old data.
    explicit ProviderObject(const GUID& id) : id_(id) {}
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HRESULT hr, staged;
        // If Enter refuses the call, its hr is returned and *ppv stays null. The requested
        // interface id goes to Enter as the argument text, under the provider's key.
        if (!Enter("IUnknown::QueryInterface", Key(), Name(riid), &hr, &staged)) return hr;
        // IID_IUnknown is answered through the IVdsProvider base, which is the same base
        // NewProvider casts to. This keeps one IUnknown pointer for the object.
        if (riid == IID_IUnknown || riid == IID_IVdsProvider) return Hand<IVdsProvider>(this, ppv);
        if (riid == IID_IVdsSwProvider) return Hand<IVdsSwProvider>(this, ppv);
        return E_NOINTERFACE;
    }
    HRESULT GetProperties(VDS_PROVIDER_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        bool found = false;
        // The fields are written into *p inside the reader, and the TaskString allocations happen
        // there too. When the provider record is missing, found stays false and *p is left
        // untouched.
        if (!Enter("IVdsProvider::GetProperties", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const ProviderRecord* r = m.FindProvider(id_);
                if (!r) return;
                found = true;
                std::memset(p, 0, sizeof *p);
                p->id = r->id;
                p->pwszName = TaskString(r->name);
                // The version id comes from the name and the version joined with nothing between
                // them. For example, name "X" and version "1.0" give GuidFromName("X1.0").
                p->guidVersionId = GuidFromName(r->name + r->version);
                p->pwszVersion = TaskString(r->version);
                p->type = VDS_PT_SOFTWARE;
                // VDS_PF_DYNAMIC is the only flag ever set. Every other flag stays zero from the
                // memset above.
                p->ulFlags = r->dynamic ? VDS_PF_DYNAMIC : 0;
            }))
            return hr;
        // This check runs after Enter has succeeded, so a missing provider returns here without
        // passing through Done.
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        return Done(S_OK, staged);
    }
    HRESULT QueryPacks(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        Listing packs;
        // Each pack whose provider field equals this id gets a new pack object. The listing is
        // only handed to *ppEnum once Enter has returned true.
        if (!Enter("IVdsSwProvider::QueryPacks", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                for (const auto& p : m.packs)
                    if (Same(p.provider, id_)) packs.Add(NewPack(p.id));
            }))
            return hr;
        packs.HandTo(ppEnum);
        return Done(S_OK, staged);
    }
    HRESULT CreatePack(IVdsPack** ppPack) override {
        if (!ppPack) return E_POINTER;
        *ppPack = nullptr;
        HRESULT hr, staged;
        if (!Enter("IVdsSwProvider::CreatePack", Key(), "", &hr, &staged)) return hr;
        // The id is made before ChangeModel so that the model change and the NewPack call below
        // use the same GUID.
        GUID id = NewGuid();
        // The new pack record is online and has no name and no disks. NoteChange records a pack
        // arrival for it, and *changed marks the model as modified.
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            if (!m.FindProvider(id_)) return VDS_E_OBJECT_NOT_FOUND;
            PackRecord p;
            p.id = id;
            p.provider = id_;
            p.status = VDS_PS_ONLINE;
            m.packs.push_back(p);
            m.NoteChange(VDS_NTT_PACK, VDS_NF_PACK_ARRIVE, id);
            *changed = true;
            return S_OK;
        });
        // When the provider is missing, no record was added and *ppPack stays null.
        if (FAILED(hr)) return hr;
        // Release drops the reference that NewPack returned. This leaves the caller with the
        // interface that QueryInterface put into *ppPack.
        IUnknown* pack = NewPack(id);
        pack->QueryInterface(IID_IVdsPack, reinterpret_cast<void**>(ppPack));
        pack->Release();
        return Done(S_OK, staged);
    }

  private:
    // This key names the provider by its id in every Enter call of the object.
    Name Key() const { return Name::Provider(id_); }
    GUID id_;
};

// The host's one hardware provider. No pack or disk of the disk model is its, so it has no record there and
// no subsystems: it is listed when hardware providers are asked for, and named "hardware" in the journal and
// the staged faults.
class HardwareProviderObject final : public Counted, public IVdsProvider, public IVdsHwProvider {
  public:
    // The object has no id field. Its identity is HardwareProviderId(), and its key is the fixed
    // name "hardware".
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HRESULT hr, staged;
        if (!Enter("IUnknown::QueryInterface", Key(), Name(riid), &hr, &staged)) return hr;
        if (riid == IID_IUnknown || riid == IID_IVdsProvider) return Hand<IVdsProvider>(this, ppv);
        if (riid == IID_IVdsHwProvider) return Hand<IVdsHwProvider>(this, ppv);
        return E_NOINTERFACE;
    }
    HRESULT GetProperties(VDS_PROVIDER_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        // No reader is passed to Enter. All the properties are constants and do not depend on the
        // disk model.
        if (!Enter("IVdsProvider::GetProperties", Key(), "", &hr, &staged)) return hr;
        std::memset(p, 0, sizeof *p);
        p->id = HardwareProviderId();
        p->pwszName = TaskString({kName});
        p->guidVersionId = GuidFromName(std::string(kName) + kVersion);
        p->pwszVersion = TaskString({kVersion});
        // ulFlags keeps the zero from the memset, so this provider is never reported as dynamic.
        p->type = VDS_PT_HARDWARE;
        return Done(S_OK, staged);
    }
    HRESULT QuerySubSystems(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        if (!Enter("IVdsHwProvider::QuerySubSystems", Key(), "", &hr, &staged)) return hr;
        // The listing is left empty, so the enumerator handed out holds no subsystems.
        Listing subsystems;  // none
        subsystems.HandTo(ppEnum);
        return Done(S_OK, staged);
    }

  private:
    // kName and kVersion feed both the returned texts and the guidVersionId built from the two
    // joined together.
    static constexpr const char* kName = "Velbrin Hardware Provider";
    static constexpr const char* kVersion = "1.0";
    static Name Key() { return Name("hardware"); }
};

// ---------------------------------------------------------------- pack

class PackObject final : public Counted, public IVdsPack {
  public:
    // Like ProviderObject, PackObject keeps only the pack id and reads its record from the model
    // on each call.
    explicit PackObject(const GUID& id) : id_(id) {}
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HRESULT hr, staged;
        if (!Enter("IUnknown::QueryInterface", Name(id_), Name(riid), &hr, &staged)) return hr;
        if (riid == IID_IUnknown || riid == IID_IVdsPack) return Hand<IVdsPack>(this, ppv);
        return E_NOINTERFACE;
    }
    HRESULT GetProperties(VDS_PACK_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        // The record is copied out of the model inside the reader. *p is filled only after Enter
        // returns, so the TaskString allocation happens outside the read.
        PackRecord r;
        bool found = false;
        if (!Enter("IVdsPack::GetProperties", Name(id_), "", &hr, &staged, [&](const DiskModel& m) {
                if (const PackRecord* pr = m.FindPack(id_)) {
                    r = *pr;
                    found = true;
                }
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        std::memset(p, 0, sizeof *p);
        p->id = r.id;
        // An empty name still gives an allocated buffer: TaskString asks for one WCHAR for the
        // terminator, so the result is an empty string and not null.
        p->pwszName = TaskString(r.name);
        p->status = r.status;
        return Done(S_OK, staged);
    }
    HRESULT GetProvider(IUnknown** ppProvider) override {
        if (!ppProvider) return E_POINTER;
        *ppProvider = nullptr;
        HRESULT hr, staged;
        GUID provider{};
        bool found = false;
        if (!Enter("IVdsPack::GetProvider", Name(id_), "", &hr, &staged, [&](const DiskModel& m) {
                if (const PackRecord* p = m.FindPack(id_)) {
                    provider = p->provider;
                    found = true;
                }
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        *ppProvider = NewProvider(provider);
        return Done(S_OK, staged);
    }
    HRESULT QueryVolumes(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        Listing volumes;
        if (!Enter("IVdsPack::QueryVolumes", Name(id_), "", &hr, &staged, [&](const DiskModel& m) {
                // When IndexOf gives an index, its per-pack volume list is used. The scan below
                // runs only when no index is available.
                if (const ModelIndex* index = IndexOf(m)) {
                    index->pack_volumes.ForEach(id_, [&](const GUID& id) { volumes.Add(NewVolume(id)); });
                    return;
                }
                // In the scan, a visible volume belongs to this pack when any extent of any of its
                // plexes lies on a disk of this pack. A volume spanning disks of two packs is
                // therefore listed by both.
                for (const auto& v : m.volumes) {
                    if (!m.VolumeVisible(v)) continue;
                    bool here = false;
                    for (const auto& p : v.plexes)
                        for (const auto& e : p.extents) {
                            const DiskRecord* d = m.FindDisk(e.disk);
                            // An extent whose disk number has no record is skipped. Once here is
                            // true, it stays true for that volume.
                            if (d && Same(d->pack, id_)) here = true;
                        }
                    if (here) volumes.Add(NewVolume(v.id));
                }
            }))
            return hr;
        volumes.HandTo(ppEnum);
        return Done(S_OK, staged);
    }
    HRESULT QueryDisks(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        Listing disks;
        if (!Enter("IVdsPack::QueryDisks", Name(id_), "", &hr, &staged, [&](const DiskModel& m) {
                // The index path gives disk records directly. The fallback scan below matches each
                // disk's pack field against this id.
                if (const ModelIndex* index = IndexOf(m)) {
                    index->pack_disks.ForEach(
                        id_, [&](const DiskRecord* d) { disks.Add(NewDisk(d->id, d->number)); });
                    return;
                }
                for (const auto& d : m.disks)
                    if (Same(d.pack, id_)) disks.Add(NewDisk(d.id, d.number));
            }))
            return hr;
        disks.HandTo(ppEnum);
        return Done(S_OK, staged);
    }
    HRESULT CreateVolume(VDS_VOLUME_TYPE type, VDS_INPUT_DISK* disks, LONG count, ULONG stripe,
                         IVdsAsync** ppAsync) override;
    // The partition style and the BOOL argument are not used.
    HRESULT AddDisk(VDS_OBJECT_ID DiskId, VDS_PARTITION_STYLE, BOOL) override {
        HRESULT hr, staged;
        if (!Enter("IVdsPack::AddDisk", Name(id_), Name(DiskId), &hr, &staged)) return hr;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            DiskRecord* d = m.FindDiskById(DiskId);
            // Both the disk and this pack must exist in the model before anything changes.
            if (!d || !m.FindPack(id_)) return VDS_E_OBJECT_NOT_FOUND;
            // Only a disk whose pack GUID is all zero can be added, which is the same test
            // QueryUnallocatedDisks uses. A disk already in any pack, this one included, is
            // refused.
            if (!GuidIsZero(d->pack)) return VDS_E_OPERATION_DENIED;
            d->pack = id_;
            m.NoteChange(VDS_NTT_PACK, VDS_NF_PACK_MODIFY, id_);
            *changed = true;
            return S_OK;
        });
        // Unlike the not-found returns in the getters, every ChangeModel result here, refusals
        // included, passes through Done.
        return Done(hr, staged);
    }
    HRESULT MigrateDisks(VDS_OBJECT_ID* pDiskArray, LONG lNumberOfDisks, VDS_OBJECT_ID TargetPack, BOOL,
                         BOOL bQueryOnly, HRESULT* pResults, BOOL* pbRebootNeeded) override {
        // The arguments are checked before Enter, so a call with a bad array or count returns
        // E_INVALIDARG without reaching Enter.
        if (!pDiskArray || lNumberOfDisks <= 0 || !pResults || !pbRebootNeeded) return E_INVALIDARG;
        HRESULT hr, staged;
        if (!Enter("IVdsPack::MigrateDisks", Name(id_),
                   std::to_string(lNumberOfDisks) + "," + GuidToText(TargetPack), &hr, &staged))
            return hr;
        *pbRebootNeeded = FALSE;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            PackRecord* target = m.FindPack(TargetPack);
            if (!target || !m.FindPack(id_)) return VDS_E_OBJECT_NOT_FOUND;
            const ProviderRecord* provider = m.FindProvider(target->provider);
            // Whether disks become dynamic depends on the target pack's provider. A target whose
            // provider record is missing counts as basic.
            bool to_dynamic = provider && provider->dynamic;
            for (LONG i = 0; i < lNumberOfDisks; ++i) {
                DiskRecord* d = m.FindDiskById(pDiskArray[i]);
                // Each disk gets its own result. A disk is found only if it exists and belongs to
                // this pack. With bQueryOnly, results are filled in but no disk moves and *changed
                // stays false.
                pResults[i] = (!d || !Same(d->pack, id_)) ? VDS_E_OBJECT_NOT_FOUND : S_OK;
                if (FAILED(pResults[i]) || bQueryOnly) continue;
                d->pack = TargetPack;
                // The LDM partition is added only to a disk with no partitions and a known
                // partition style. A disk that already has partitions moves without one.
                if (to_dynamic && d->partitions.empty() && d->partition_style != VDS_PST_UNKNOWN) {
                    // A dynamic disk keeps its volumes in one LDM partition over the disk.
                    DiskPartitionRecord ldm;
                    ldm.number = 1;
                    // For example, if the usable range runs from 1 MiB to 100 MiB, the partition
                    // gets offset 1 MiB and size 99 MiB. An empty or inverted range gives size 0.
                    Range r = UsableRange(*d);
                    ldm.offset = r.begin;
                    ldm.size = r.end > r.begin ? r.end - r.begin : 0;
                    // Both the MBR type and the GPT type are set, so the filter below recognises
                    // the partition whichever marker it checks.
                    ldm.mbr_type = 0x42;
                    ldm.gpt_type = PARTITION_LDM_DATA_GUID;
                    d->partitions.push_back(ldm);
                }
                if (!to_dynamic) {
                    // Back to basic: an LDM partition without volumes goes.
                    d->partitions.erase(std::remove_if(d->partitions.begin(), d->partitions.end(),
                                                       [](const DiskPartitionRecord& p) {
                                                           // A partition is dropped when either its MBR type or
                                                           // its GPT type carries the LDM marker. The filter
                                                           // does not look at the volumes.
                                                           return p.mbr_type == 0x42 ||
                                                                  Same(p.gpt_type, PARTITION_LDM_DATA_GUID);
                                                       }),
                                        d->partitions.end());
                }
                // Each disk that actually moved gets its own disk-modify note.
                m.NoteChange(VDS_NTT_DISK, VDS_NF_DISK_MODIFY, d->id);
                *changed = true;
            }
            // The pack notes are sent only when at least one disk moved. Both the source pack and
            // the target pack get a modify note.
            if (*changed) {
                m.NoteChange(VDS_NTT_PACK, VDS_NF_PACK_MODIFY, id_);
                m.NoteChange(VDS_NTT_PACK, VDS_NF_PACK_MODIFY, TargetPack);
                // A basic pack left without disks goes away.
                PackRecord* source = m.FindPack(id_);
                const ProviderRecord* sp = source ? m.FindProvider(source->provider) : nullptr;
                // For example, if the source pack held disks A and B and both moved, no disk names
                // it any more. If its provider is basic, the record is erased and a depart note
                // follows its modify note.
                bool empty = true;
                for (const auto& d : m.disks)
                    if (Same(d.pack, id_)) empty = false;
                if (source && empty && sp && !sp->dynamic) {
                    GUID gone = id_;
                    m.packs.erase(std::remove_if(m.packs.begin(), m.packs.end(),
                                                 [&](const PackRecord& p) { return Same(p.id, gone); }),
                                  m.packs.end());
                    m.NoteChange(VDS_NTT_PACK, VDS_NF_PACK_DEPART, gone);
                }
            }
            // The call returns S_OK even when every disk failed. The outcome for each disk is
            // found only in pResults.
            return S_OK;
        });
        return Done(hr, staged);
    }
    // This returns at once, without calling Enter or Done.
    HRESULT RemoveMissingDisk(VDS_OBJECT_ID) override { return VDS_E_NOT_SUPPORTED; }

  private:
    GUID id_;
};

HRESULT PackObject::CreateVolume(VDS_VOLUME_TYPE type, VDS_INPUT_DISK* disks, LONG count, ULONG stripe,
                                 IVdsAsync** ppAsync) {
    // These arguments are checked before Enter, so a bad call never reaches it.
    if (!ppAsync || !disks || count <= 0) return E_INVALIDARG;
    *ppAsync = nullptr;
    // The argument text has the form "T,N,S;disk,size,member;..." with one group per input disk,
    // for example "T,2,S;<id1>,<size1>,<idx1>;<id2>,<size2>,<idx2>".
    std::string args = std::to_string(type) + "," + std::to_string(count) + "," + std::to_string(stripe);
    for (LONG i = 0; i < count; ++i)
        args += ";" + GuidToText(disks[i].diskId) + "," + std::to_string(disks[i].ullSize) + "," +
                std::to_string(disks[i].memberIdx);
    HRESULT hr, staged;
    if (!Enter("IVdsPack::CreateVolume", Name(id_), args, &hr, &staged)) return hr;
    // The type is checked after Enter and relies on the enum running from VDS_VT_SIMPLE to
    // VDS_VT_PARITY.
    if (type < VDS_VT_SIMPLE || type > VDS_VT_PARITY) return E_INVALIDARG;
    // op is the result the async object will report. If a staged failure is present, the model is
    // never changed, but the call itself still returns S_OK and the failure travels through the
    // async object.
    HRESULT op = StagedOperation("IVdsPack::CreateVolume");
    VDS_ASYNC_OUTPUT out;
    std::memset(&out, 0, sizeof out);
    out.type = VDS_ASYNCOUT_CREATEVOLUME;
    if (SUCCEEDED(op)) {
        // The lambda works on a copy of the caller's disk array.
        std::vector<VDS_INPUT_DISK> input(disks, disks + count);
        GUID volume_id = NewGuid();
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            PackRecord* pack = m.FindPack(id_);
            if (!pack) return VDS_E_OBJECT_NOT_FOUND;
            const ProviderRecord* provider = m.FindProvider(pack->provider);
            // Only a pack whose provider is dynamic can create volumes. A basic pack gets
            // VDS_E_NOT_SUPPORTED.
            if (!provider || !provider->dynamic) return VDS_E_NOT_SUPPORTED;
            VolumeRecord v;
            v.id = volume_id;
            v.type = type;
            v.fs_type = VDS_FST_RAW;
            // The device number is increased only after every extent has been placed, so a refused
            // request does not use up a number.
            v.device_name =
                "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + std::to_string(m.next_volume_device);
            PlexRecord first;
            first.id = NewGuid();
            // For a mirror, the first plex is simple and each later disk becomes a plex of its
            // own. Stripe size is kept only for stripe and parity volumes.
            first.type = type == VDS_VT_MIRROR ? VDS_VPT_SIMPLE : type;
            first.stripe_size = (type == VDS_VT_STRIPE || type == VDS_VT_PARITY) ? stripe : 0;
            v.plexes.push_back(first);
            // The new volume is in the model while its extents are placed, so that a later disk of the
            // request (or the same disk twice) sees the earlier extents as used.
            m.volumes.push_back(v);
            uint64_t total = 0;
            for (size_t i = 0; i < input.size(); ++i) {
                VolumeRecord& nv = m.volumes.back();
                DiskRecord* d = m.FindDiskById(input[i].diskId);
                HRESULT refused = S_OK;
                uint64_t offset = 0;
                if (!d || !Same(d->pack, id_))
                    refused = VDS_E_OBJECT_NOT_FOUND;
                else if (d->status != VDS_DS_ONLINE)
                    refused = VDS_E_DISK_NOT_ONLINE;
                else if (input[i].ullSize == 0 || !FindFree(m, *d, input[i].ullSize, &offset))
                    refused = VDS_E_EXTENT_SIZE_LESS_THAN_MIN;
                // On any refusal, the half-built volume is popped off, taking with it the extents
                // already placed for earlier disks. The model is left as it was before the call.
                if (FAILED(refused)) {
                    m.volumes.pop_back();
                    return refused;
                }
                // The extent names its disk by disk number, not by id, and keeps the caller's
                // member index.
                VolumeExtentRecord e{d->number, offset, input[i].ullSize, input[i].memberIdx};
                if (type == VDS_VT_MIRROR && i > 0) {
                    PlexRecord mirror;
                    mirror.id = NewGuid();
                    mirror.extents.push_back(e);
                    nv.plexes.push_back(mirror);
                } else {
                    nv.plexes[0].extents.push_back(e);
                    total += input[i].ullSize;
                }
            }
            // Simple, span and stripe volumes are the sum of their extents. A mirror is the size
            // of the first disk. Parity divides before it multiplies: disks of 10, 10 and 11 give
            // 31 / 3 * 2 = 20.
            if (type == VDS_VT_MIRROR) total = input[0].ullSize;
            if (type == VDS_VT_PARITY && input.size() > 1) total = total / input.size() * (input.size() - 1);
            m.volumes.back().size = total;
            ++m.next_volume_device;
            m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_ARRIVE, volume_id);
            *changed = true;
            return S_OK;
        });
        if (FAILED(hr)) {
            op = hr;
        } else {
            // The volume object's reference goes into the async output, not to the caller.
            out.cv.pVolumeUnk = NewVolume(volume_id);
        }
    }
    if (FAILED(op)) out.type = VDS_ASYNCOUT_UNKNOWN;
    // The outcome of creating the volume is delivered only through *ppAsync. The call returns S_OK
    // whether op failed or not.
    NewAsync(op, ppAsync, out);
    return Done(S_OK, staged);
}

}  // namespace

IUnknown* NewProvider(const GUID& id) {
    // The cast makes the returned IUnknown pointer the IVdsProvider base, which is also what
    // QueryInterface returns for IID_IUnknown.
    return static_cast<IVdsProvider*>(new ProviderObject(id));
}
IUnknown* NewHardwareProvider() {
    return static_cast<IVdsProvider*>(new HardwareProviderObject);
}
const GUID& HardwareProviderId() {
    // The static is initialised once, on the first call, and each call returns a reference to that
    // same GUID.
    static const GUID id = GuidFromName("velbrin-provider-hardware");
    return id;
}
IUnknown* NewPack(const GUID& id) {
    return static_cast<IVdsPack*>(new PackObject(id));
}

}  // namespace vds
}  // namespace winhost
