// The disk service's disks (IVdsDisk, IVdsAdvancedDisk, IVdsDiskOnline).
#include "winhost/wh_vds_internal.h"

namespace winhost {
namespace vds {

namespace {

// ---------------------------------------------------------------- disk

class DiskObject final : public Counted, public IVdsDisk, public IVdsAdvancedDisk, public IVdsDiskOnline {
  public:
    // Both values are copied at construction: number_ is the key for every model lookup, and id_
    // lets Mine tell whether a disk with that number is still this same disk.
    DiskObject(const GUID& id, uint32_t number) : id_(id), number_(number) {}
    ~DiskObject() override {
        // Releases the buffers that GetIdentificationData handed out, so pointers given to callers
        // stay valid only for as long as this object lives.
        for (auto* p : owned_) delete[] p;
        for (auto* p : owned_ids_) delete[] p;
    }
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        // A null ppv is rejected before Enter runs, so such calls are never passed to Enter.
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HRESULT hr, staged;
        // Enter runs before any interface is matched. When it returns false, hr already holds the
        // result, and the lookup is skipped.
        if (!Enter("IUnknown::QueryInterface", Key(), Name(riid), &hr, &staged)) return hr;
        // IUnknown is answered through the IVdsDisk base, the same base NewDisk returns, so every
        // IUnknown pointer for this object is the same pointer.
        if (riid == IID_IUnknown || riid == IID_IVdsDisk) return Hand<IVdsDisk>(this, ppv);
        if (riid == IID_IVdsAdvancedDisk) return Hand<IVdsAdvancedDisk>(this, ppv);
        if (riid == IID_IVdsDiskOnline) return Hand<IVdsDiskOnline>(this, ppv);
        return E_NOINTERFACE;
    }

    // IVdsDisk
    HRESULT GetProperties(VDS_DISK_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        bool found = false;
        // The lambda fills *p only while Mine finds the disk. found tells the code after it
        // whether the disk was missing, because the lambda cannot return an HRESULT.
        if (!Enter("IVdsDisk::GetProperties", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const DiskRecord* r = Mine(m);
                if (!r) return;
                found = true;
                const DiskRecord& d = *r;
                const bool dynamic = IsDynamic(m, d);
                // Zeroing first leaves every field this method does not set at zero, including
                // whichever of DiskGuid or dwSignature is not used below.
                std::memset(p, 0, sizeof *p);
                p->id = d.id;
                p->status = d.status;
                // Health depends only on status: a failed disk reports failed health, and every
                // other status reports healthy.
                p->health = d.status == VDS_DS_FAILED ? VDS_H_FAILED : VDS_H_HEALTHY;
                p->dwDeviceType = d.device_type;
                p->dwMediaType = d.removable ? 11 : 12;
                p->ullSize = d.size;
                p->ulBytesPerSector = d.bytes_per_sector;
                p->ulSectorsPerTrack = 63;
                p->ulTracksPerCylinder = 255;
                // The dynamic flag comes from IsDynamic on the model, not from a field of the
                // record, so it can change without the disk record itself changing.
                p->ulFlags = (d.read_only ? VDS_DF_READ_ONLY : 0) | (dynamic ? VDS_DF_DYNAMIC : 0);
                p->BusType = d.bus_type;
                p->PartitionStyle = d.partition_style;
                // Only one of the GUID and the signature is written, chosen by partition style;
                // the other stays zeroed from the memset.
                if (d.partition_style == VDS_PST_GPT)
                    p->DiskGuid = d.gpt_disk_id;
                else
                    p->dwSignature = d.signature;
                // For disk number 2, the address becomes "Port0Path0Target0Lun2", and both the
                // name and the device path become "\\?\PhysicalDrive2".
                const Decimal number(d.number);
                p->pwszDiskAddress = TaskString({"Port0Path0Target0Lun", number.View()});
                p->pwszName = TaskString({"\\\\?\\PhysicalDrive", number.View()});
                // The friendly name is the vendor and product joined by one space.
                p->pwszFriendlyName = TaskString({d.vendor, " ", d.product});
                p->pwszAdaptorName = TaskString({"Velbrin Storage Adapter"});
                p->pwszDevicePath = TaskString({"\\\\?\\PhysicalDrive", number.View()});
            }))
            return hr;
        // A disk that is gone, or whose number now belongs to a different disk, gives not found,
        // and Done is not called.
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        return Done(S_OK, staged);
    }
    HRESULT GetPack(IVdsPack** ppPack) override {
        if (!ppPack) return E_POINTER;
        *ppPack = nullptr;
        HRESULT hr, staged;
        bool found = false;
        GUID pack_id{};
        if (!Enter("IVdsDisk::GetPack", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                if (const DiskRecord* r = Mine(m)) {
                    found = true;
                    pack_id = r->pack;
                }
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        // A disk with an all-zero pack id has no pack, so it also reports not found.
        if (GuidIsZero(pack_id)) return VDS_E_OBJECT_NOT_FOUND;
        IUnknown* pack = NewPack(pack_id);
        // *ppPack keeps the reference that QueryInterface adds. The local pack pointer's own
        // reference is released right after, whatever q turns out to be.
        HRESULT q = pack->QueryInterface(IID_IVdsPack, reinterpret_cast<void**>(ppPack));
        pack->Release();
        return Done(q, staged);
    }
    HRESULT GetIdentificationData(VDS_LUN_INFORMATION* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        bool found = false;
        if (!Enter("IVdsDisk::GetIdentificationData", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const DiskRecord* r = Mine(m);
                if (!r) return;
                found = true;
                const DiskRecord& d = *r;
                std::memset(p, 0, sizeof *p);
                p->m_version = 1;
                // Only device_type 7 maps to 0; every other type maps to 5.
                p->m_DeviceType = d.device_type == 7 ? 0 : 5;
                // A negative lun_bus_type means none was set, so the disk's ordinary bus_type is
                // used in its place.
                p->m_BusType = d.lun_bus_type >= 0 ? d.lun_bus_type : d.bus_type;
                p->m_szVendorId = TaskNarrow(d.vendor);
                p->m_szProductId = TaskNarrow(d.product);
                p->m_szProductRevision = TaskNarrow(d.revision);
                // A disk without a serial number leaves the pointer null instead of pointing at an
                // empty string.
                p->m_szSerialNumber = d.has_serial ? TaskNarrow(d.serial) : nullptr;
                p->m_diskSignature = d.lun_signature;
                p->m_deviceIdDescriptor.m_version = 1;
                // With no identifiers, the count and the array stay zero and null from the memset.
                if (!d.identifiers.empty()) {
                    // Owned by this disk object (freed with it); each identifier's bytes are exactly its
                    // length.
                    auto* ids = new VDS_STORAGE_IDENTIFIER[d.identifiers.size()];
                    // Each call allocates a fresh array and adds it to owned_ids_. Earlier arrays
                    // are kept, so results from earlier calls stay valid until the object is
                    // destroyed.
                    owned_ids_.push_back(ids);
                    for (size_t i = 0; i < d.identifiers.size(); ++i) {
                        const auto& id = d.identifiers[i];
                        ids[i].m_CodeSet = id.code_set;
                        ids[i].m_Type = id.type;
                        ids[i].m_cbIdentifier = static_cast<ULONG>(id.bytes.size());
                        ids[i].m_rgbIdentifier = nullptr;
                        // An identifier with no bytes keeps a null pointer with length 0, so
                        // nothing is allocated for it.
                        if (!id.bytes.empty()) {
                            auto* bytes = new BYTE[id.bytes.size()];
                            std::memcpy(bytes, id.bytes.data(), id.bytes.size());
                            owned_.push_back(bytes);
                            ids[i].m_rgbIdentifier = bytes;
                        }
                    }
                    p->m_deviceIdDescriptor.m_cIdentifiers = static_cast<ULONG>(d.identifiers.size());
                    p->m_deviceIdDescriptor.m_rgIdentifiers = ids;
                }
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        return Done(S_OK, staged);
    }
    HRESULT QueryExtents(VDS_DISK_EXTENT** ppExtentArray, LONG* plNumberOfExtents) override {
        // The out values are cleared before any lookup, so every failure path leaves the caller
        // with a null array and a count of 0.
        if (!ppExtentArray || !plNumberOfExtents) return E_POINTER;
        *ppExtentArray = nullptr;
        *plNumberOfExtents = 0;
        HRESULT hr, staged;
        std::vector<VDS_DISK_EXTENT> extents;
        bool found = false;
        if (!Enter("IVdsDisk::QueryExtents", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                // The disk is looked up by number alone, without the identity check that Mine
                // adds.
                const DiskRecord* d = FindDisk(m, number_);
                if (!d) return;
                found = true;
                extents.reserve(d->partitions.size() + 2);  // the free gaps lie between and around them
                // add zeroes each extent before filling it, so free extents and extents with no
                // volume carry all-zero volume and plex ids.
                auto add = [&](VDS_DISK_EXTENT_TYPE type, uint64_t offset, uint64_t size, const GUID& volume,
                               const GUID& plex, ULONG member) {
                    VDS_DISK_EXTENT e;
                    std::memset(&e, 0, sizeof e);
                    e.diskId = d->id;
                    e.type = type;
                    e.ullOffset = offset;
                    e.ullSize = size;
                    e.volumeId = volume;
                    e.plexId = plex;
                    e.memberIdx = member;
                    extents.push_back(e);
                };
                // On a dynamic disk, the extents come from the volumes' plexes, one data extent
                // per volume extent on this disk, and the partition table is not read.
                if (IsDynamic(m, *d)) {
                    ForEachExtentOn(
                        m, d->number,
                        [&](const VolumeRecord& v, const PlexRecord& p, const VolumeExtentRecord& e) {
                            add(VDS_DET_DATA, e.offset, e.size, v.id, p.id, e.member);
                        });
                } else {
                    for (const auto& part : d->partitions) {
                        // A later test overrides an earlier one: GPT type ESP or MSR replaces
                        // DATA, and on an MBR disk type 0x42 marks the extent LDM.
                        VDS_DISK_EXTENT_TYPE type = VDS_DET_DATA;
                        if (Same(part.gpt_type, PARTITION_SYSTEM_GUID)) type = VDS_DET_ESP;
                        if (Same(part.gpt_type, PARTITION_MSFT_RESERVED_GUID)) type = VDS_DET_MSR;
                        if (d->partition_style == VDS_PST_MBR && part.mbr_type == 0x42) type = VDS_DET_LDM;
                        GUID volume{}, plex{};  // the last extent at the partition's offset
                        // Only a volume extent that starts exactly at the partition's offset is
                        // tied to it. If several match, the last one visited wins; if none match,
                        // the ids stay zero.
                        ForEachExtentOn(
                            m, d->number,
                            [&](const VolumeRecord& v, const PlexRecord& p, const VolumeExtentRecord& e) {
                                if (e.offset != part.offset) return;
                                volume = v.id;
                                plex = p.id;
                            });
                        add(type, part.offset, part.size, volume, plex, 0);
                    }
                }
                // Each free range becomes a FREE extent of size end minus begin; for example, a
                // range from 1048576 to 2097152 gives size 1048576.
                for (const auto& g : FreeRanges(m, *d))
                    add(VDS_DET_FREE, g.begin, g.end - g.begin, GUID{}, GUID{}, 0);
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        // Data extents and free gaps were added in separate passes, so sorting by offset
        // interleaves them into disk order. std::sort is not stable, so extents with equal offsets
        // may come out in any order.
        std::sort(extents.begin(), extents.end(), [](const VDS_DISK_EXTENT& a, const VDS_DISK_EXTENT& b) {
            return a.ullOffset < b.ullOffset;
        });
        // A disk with nothing to report returns S_OK with a null array and a count of 0. Otherwise
        // the caller owns the CoTaskMemAlloc array.
        if (!extents.empty()) {
            auto* array =
                static_cast<VDS_DISK_EXTENT*>(CoTaskMemAlloc(extents.size() * sizeof(VDS_DISK_EXTENT)));
            if (!array) return E_OUTOFMEMORY;
            std::memcpy(array, extents.data(), extents.size() * sizeof(VDS_DISK_EXTENT));
            *ppExtentArray = array;
            *plNumberOfExtents = static_cast<LONG>(extents.size());
        }
        return Done(S_OK, staged);
    }
    HRESULT ConvertStyle(VDS_PARTITION_STYLE NewStyle) override {
        HRESULT hr, staged;
        if (!Enter("IVdsDisk::ConvertStyle", Key(), std::to_string(NewStyle), &hr, &staged)) return hr;
        // The style is checked after Enter, so even an invalid style goes through Enter before
        // E_INVALIDARG is returned.
        if (NewStyle != VDS_PST_MBR && NewStyle != VDS_PST_GPT) return E_INVALIDARG;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            DiskRecord* d = m.FindDisk(number_);
            if (!d) return VDS_E_OBJECT_NOT_FOUND;
            // The style can change only on a disk with no partitions, so existing offsets never
            // have to be reinterpreted.
            if (!d->partitions.empty()) return VDS_E_OPERATION_DENIED;
            d->partition_style = NewStyle;
            if (NewStyle == VDS_PST_GPT) {
                // Converting to GPT always creates a new disk GUID. A size of 1,000,000 gives a
                // usable length of 965,696, and any size at or below 34304 gives 0 instead of
                // wrapping around.
                d->gpt_disk_id = NewGuid();
                d->gpt_first_usable = 17408;
                d->gpt_usable_length = d->size > 34304 ? d->size - 34304 : 0;
            } else if (d->signature == 0) {
                d->signature = NewGuid().Data1;
            }
            // The change is noted, and the image MBR is synced, even when the new style equals the
            // old one.
            m.NoteChange(VDS_NTT_DISK, VDS_NF_DISK_MODIFY, d->id);
            *changed = true;
            SyncImageMbr(*d);
            return S_OK;
        });
        return Done(hr, staged);
    }
    HRESULT SetFlags(ULONG ulFlags) override { return Flags("IVdsDisk::SetFlags", ulFlags, true); }
    HRESULT ClearFlags(ULONG ulFlags) override { return Flags("IVdsDisk::ClearFlags", ulFlags, false); }

    // IVdsDiskOnline
    HRESULT Online() override { return SetOnline("IVdsDiskOnline::Online", true); }
    HRESULT Offline() override { return SetOnline("IVdsDiskOnline::Offline", false); }

    // IVdsAdvancedDisk
    HRESULT GetPartitionProperties(ULONGLONG ullOffset, VDS_PARTITION_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        HRESULT result = VDS_E_OBJECT_NOT_FOUND;
        if (!Enter("IVdsAdvancedDisk::GetPartitionProperties", Key(), std::to_string(ullOffset), &hr, &staged,
                   [&](const DiskModel& m) {
                       const DiskRecord* d = Mine(m);
                       if (!d) return;
                       // The result is not found when the disk is gone, partition not found when
                       // the disk exists but has no partition at that offset, and S_OK otherwise;
                       // only S_OK goes through Done.
                       result = VDS_E_PARTITION_NOT_FOUND;
                       for (const auto& part : d->partitions)
                           if (part.offset == ullOffset) {
                               Fill(*d, part, p);
                               result = S_OK;
                               return;
                           }
                   }))
            return hr;
        return result == S_OK ? Done(S_OK, staged) : result;
    }
    HRESULT QueryPartitions(VDS_PARTITION_PROP** pp, LONG* pn) override {
        if (!pp || !pn) return E_POINTER;
        *pp = nullptr;
        *pn = 0;
        HRESULT hr, staged;
        HRESULT result = VDS_E_OBJECT_NOT_FOUND;
        if (!Enter("IVdsAdvancedDisk::QueryPartitions", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const DiskRecord* d = Mine(m);
                if (!d) return;
                result = S_OK;
                // A disk with no partitions succeeds with a null array and a count of 0.
                if (d->partitions.empty()) return;
                auto* array = static_cast<VDS_PARTITION_PROP*>(
                    CoTaskMemAlloc(d->partitions.size() * sizeof(VDS_PARTITION_PROP)));
                if (!array) {
                    result = E_OUTOFMEMORY;
                    return;
                }
                // Partitions are reported in the order they are stored, which CreatePartition
                // keeps sorted by offset.
                for (size_t i = 0; i < d->partitions.size(); ++i) Fill(*d, d->partitions[i], &array[i]);
                *pp = array;
                *pn = static_cast<LONG>(d->partitions.size());
            }))
            return hr;
        return result == S_OK ? Done(S_OK, staged) : result;
    }
    HRESULT CreatePartition(ULONGLONG ullOffset, ULONGLONG ullSize, CREATE_PARTITION_PARAMETERS* para,
                            IVdsAsync** ppAsync) override {
        if (!para || !ppAsync) return E_POINTER;
        *ppAsync = nullptr;
        HRESULT hr, staged;
        if (!Enter(
                "IVdsAdvancedDisk::CreatePartition", Key(),
                std::to_string(ullOffset) + "," + std::to_string(ullSize) + "," + std::to_string(para->style),
                &hr, &staged))
            return hr;
        // A failed op skips the model change entirely, yet an async object carrying that failure
        // is still returned.
        HRESULT op = StagedOperation("IVdsAdvancedDisk::CreatePartition");
        VDS_ASYNC_OUTPUT out;
        std::memset(&out, 0, sizeof out);
        out.type = VDS_ASYNCOUT_CREATEPARTITION;
        if (SUCCEEDED(op)) {
            CREATE_PARTITION_PARAMETERS params = *para;
            // The volume id is created before ChangeModel runs and is used only if a basic data
            // volume is created.
            GUID volume_id = NewGuid();
            hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
                DiskRecord* d = m.FindDisk(number_);
                if (!d) return VDS_E_OBJECT_NOT_FOUND;
                // Checks run in this order: the disk exists, it is online, it is writable, the
                // style matches, the size is nonzero and sector aligned, the range fits in a free
                // gap, and the MBR partition count allows another.
                if (d->status != VDS_DS_ONLINE) return VDS_E_DISK_NOT_ONLINE;
                if (d->read_only) return VDS_E_DISK_IS_READ_ONLY;
                if (params.style != d->partition_style) return VDS_E_INVALID_PARAMETER;
                // With 512-byte sectors, an offset of 1048576 passes (1048576 % 512 is 0), while
                // an offset of 1048577 fails.
                if (ullSize == 0 || ullOffset % d->bytes_per_sector || ullSize % d->bytes_per_sector)
                    return VDS_E_INVALID_PARAMETER;
                bool inside = false;
                for (const auto& g : FreeRanges(m, *d))
                    if (ullOffset >= g.begin && ullOffset + ullSize <= g.end) inside = true;
                if (!inside) return VDS_E_EXTENT_SIZE_LESS_THAN_MIN;
                // An MBR disk allows at most four partitions, so a fifth is denied.
                if (d->partition_style == VDS_PST_MBR && d->partitions.size() >= 4)
                    return VDS_E_OPERATION_DENIED;
                DiskPartitionRecord part;
                uint32_t number = 1;
                // The new number is one more than the highest existing number, or 1 on an empty
                // disk. With partitions 1 and 3, the new one gets 4, so gaps in the numbering are
                // never reused.
                for (const auto& p : d->partitions) number = std::max(number, p.number + 1);
                part.number = number;
                part.offset = ullOffset;
                part.size = ullSize;
                if (params.style == VDS_PST_MBR) {
                    part.mbr_type = params.MbrPartInfo.partitionType;
                    part.active = params.MbrPartInfo.bootIndicator != 0;
                    // hidden_sectors is the offset counted in sectors: 1048576 / 512 = 2048.
                    part.hidden_sectors = static_cast<uint32_t>(ullOffset / d->bytes_per_sector);
                } else {
                    part.gpt_type = params.GptPartInfo.partitionType;
                    // A zero partitionId from the caller is replaced with a fresh GUID.
                    part.gpt_id = GuidIsZero(params.GptPartInfo.partitionId) ? NewGuid()
                                                                             : params.GptPartInfo.partitionId;
                    part.gpt_attributes = params.GptPartInfo.attributes;
                    // The name is copied one wide character at a time into a narrow string,
                    // stopping at the first null or after 24 characters.
                    for (int i = 0; i < 24 && params.GptPartInfo.name[i]; ++i)
                        part.gpt_name += params.GptPartInfo.name[i];
                }
                // Setting a new active partition first clears the flag on every other one, so at
                // most one partition is active.
                if (part.active)
                    for (auto& p : d->partitions) p.active = false;
                d->partitions.push_back(part);
                // The partitions are kept sorted by offset, which QueryPartitions and the
                // free-range checks rely on.
                std::sort(d->partitions.begin(), d->partitions.end(),
                          [](const DiskPartitionRecord& a, const DiskPartitionRecord& b) {
                              return a.offset < b.offset;
                          });
                m.NoteChange(VDS_NTT_PARTITION, VDS_NF_PARTITION_ARRIVE, d->id, ullOffset);
                // A data partition of a basic disk carries a new, unformatted volume.
                bool data = params.style == VDS_PST_MBR
                                ? (part.mbr_type != 0x05 && part.mbr_type != 0x0F && part.mbr_type != 0x42)
                                : Same(part.gpt_type, PARTITION_BASIC_DATA_GUID);
                // A dynamic disk gets no new volume here, so volumeId in the async output stays
                // zero for it, just as it does for non-data partitions.
                if (data && !m.IsDynamic(*d)) {
                    VolumeRecord v;
                    v.id = volume_id;
                    v.size = ullSize;
                    v.fs_type = VDS_FST_RAW;
                    v.device_name =
                        "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + std::to_string(m.next_volume_device++);
                    PlexRecord plex;
                    plex.id = NewGuid();
                    // The new volume has one plex with one extent that covers exactly the new
                    // partition.
                    plex.extents.push_back(VolumeExtentRecord{d->number, ullOffset, ullSize, 0});
                    v.plexes.push_back(plex);
                    m.volumes.push_back(v);
                    m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_ARRIVE, volume_id);
                    out.cp.volumeId = volume_id;
                }
                out.cp.ullOffset = ullOffset;
                SyncImageMbr(*d);
                *changed = true;
                return S_OK;
            });
            // A failure from the model becomes the async result. The method itself still returns
            // through Done with S_OK.
            if (FAILED(hr)) op = hr;
        }
        NewAsync(op, ppAsync, out);
        return Done(S_OK, staged);
    }
    HRESULT DeletePartition(ULONGLONG ullOffset, BOOL, BOOL) override {
        HRESULT hr, staged;
        if (!Enter("IVdsAdvancedDisk::DeletePartition", Key(), std::to_string(ullOffset), &hr, &staged))
            return hr;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            DiskRecord* d = m.FindDisk(number_);
            if (!d) return VDS_E_OBJECT_NOT_FOUND;
            auto it = std::find_if(d->partitions.begin(), d->partitions.end(),
                                   [&](const DiskPartitionRecord& p) { return p.offset == ullOffset; });
            if (it == d->partitions.end()) return VDS_E_PARTITION_NOT_FOUND;
            // The volumes are removed before the erase, because the range comes from it, which is
            // not valid after erasing.
            RemoveVolumesAt(m, d->number, it->offset, it->offset + it->size);
            d->partitions.erase(it);
            m.NoteChange(VDS_NTT_PARTITION, VDS_NF_PARTITION_DEPART, d->id, ullOffset);
            SyncImageMbr(*d);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }
    HRESULT ChangeAttributes(ULONGLONG ullOffset, CHANGE_ATTRIBUTES_PARAMETERS* para) override {
        if (!para) return E_POINTER;
        HRESULT hr, staged;
        if (!Enter("IVdsAdvancedDisk::ChangeAttributes", Key(),
                   std::to_string(ullOffset) + "," + std::to_string(para->style) + "," +
                       std::to_string(para->style == VDS_PST_MBR ? para->MbrPartInfo.bootIndicator : 0),
                   &hr, &staged))
            return hr;
        // The parameters are copied before the lambda so it works from one fixed copy.
        CHANGE_ATTRIBUTES_PARAMETERS params = *para;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            DiskRecord* d = m.FindDisk(number_);
            if (!d) return VDS_E_OBJECT_NOT_FOUND;
            DiskPartitionRecord* target = nullptr;
            // If several partitions shared the offset, the last one would be chosen.
            for (auto& p : d->partitions)
                if (p.offset == ullOffset) target = &p;
            if (!target) return VDS_E_PARTITION_NOT_FOUND;
            // A style mismatch gives not supported here, whereas CreatePartition gives invalid
            // parameter for the same mismatch.
            if (params.style != d->partition_style) return VDS_E_NOT_SUPPORTED;
            if (params.style == VDS_PST_MBR) {
                bool active = params.MbrPartInfo.bootIndicator != 0;
                if (active)
                    for (auto& p : d->partitions) p.active = false;
                // Clearing the boot indicator affects only the target; setting it clears every
                // other partition first.
                target->active = active;
            } else {
                // On GPT, the attributes are replaced as a whole rather than merged.
                target->gpt_attributes = params.GptPartInfo.attributes;
            }
            m.NoteChange(VDS_NTT_PARTITION, VDS_NF_PARTITION_MODIFY, d->id, ullOffset);
            SyncImageMbr(*d);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }
    HRESULT AssignDriveLetter(ULONGLONG ullOffset, WCHAR wcLetter) override {
        return Letter("IVdsAdvancedDisk::AssignDriveLetter", ullOffset, wcLetter, true);
    }
    HRESULT DeleteDriveLetter(ULONGLONG ullOffset, WCHAR wcLetter) override {
        return Letter("IVdsAdvancedDisk::DeleteDriveLetter", ullOffset, wcLetter, false);
    }
    HRESULT GetDriveLetter(ULONGLONG ullOffset, WCHAR* pwcLetter) override {
        if (!pwcLetter) return E_POINTER;
        *pwcLetter = 0;
        HRESULT hr, staged;
        if (!Enter("IVdsAdvancedDisk::GetDriveLetter", Key(), std::to_string(ullOffset), &hr, &staged))
            return hr;
        // The result is not found when no volume sits at that partition, and S_OK with the letter
        // left at 0 when the volume has no drive-root path.
        HRESULT result = VDS_E_OBJECT_NOT_FOUND;
        ReadModel([&](const DiskModel& cm) {
            DiskModel& m = const_cast<DiskModel&>(cm);
            if (VolumeRecord* v = VolumeAtPartition(m, number_, ullOffset)) {
                result = S_OK;
                // The first access path that DriveRoot turns into a nonempty root gives the
                // letter; any later ones are ignored.
                for (const auto& p : v->access_paths) {
                    std::string root = DriveRoot(p);
                    if (!root.empty()) {
                        *pwcLetter = static_cast<WCHAR>(root[0]);
                        break;
                    }
                }
            }
        });
        return Done(result, staged);
    }
    HRESULT FormatPartition(ULONGLONG, VDS_FILE_SYSTEM_TYPE, LPWSTR, DWORD, BOOL, BOOL, BOOL,
                            IVdsAsync** ppAsync) override {
        // The out pointer is cleared when it is given, and no async object is created.
        if (ppAsync) *ppAsync = nullptr;
        return VDS_E_NOT_SUPPORTED;
    }
    HRESULT Clean(BOOL, BOOL, BOOL, IVdsAsync** ppAsync) override {
        if (!ppAsync) return E_POINTER;
        *ppAsync = nullptr;
        HRESULT hr, staged;
        if (!Enter("IVdsAdvancedDisk::Clean", Key(), "", &hr, &staged)) return hr;
        // As with CreatePartition, a failure in op or in ChangeModel is returned through the async
        // object, not as the method's result.
        HRESULT op = StagedOperation("IVdsAdvancedDisk::Clean");
        if (SUCCEEDED(op)) {
            hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
                DiskRecord* d = m.FindDisk(number_);
                if (!d) return VDS_E_OBJECT_NOT_FOUND;
                // The range from 0 to UINT64_MAX covers every offset, so every volume with an
                // extent on this disk is removed before the partition table is emptied.
                RemoveVolumesAt(m, d->number, 0, UINT64_MAX);
                d->partitions.clear();
                m.NoteChange(VDS_NTT_DISK, VDS_NF_DISK_MODIFY, d->id);
                SyncImageMbr(*d);
                *changed = true;
                return S_OK;
            });
            if (FAILED(hr)) op = hr;
        }
        NewAsync(op, ppAsync, VDS_ASYNCOUT_CLEAN);
        return Done(S_OK, staged);
    }

  private:
    // This is the key passed to Enter on every call, built only from the disk number.
    Name Key() const { return Name::Disk(number_); }

    // The disk in the model while it is still this object's disk, or null.
    const DiskRecord* Mine(const DiskModel& m) const {
        const DiskRecord* r = FindDisk(m, number_);
        return r && Same(r->id, id_) ? r : nullptr;
    }

    static void Fill(const DiskRecord& d, const DiskPartitionRecord& part, VDS_PARTITION_PROP* p) {
        std::memset(p, 0, sizeof *p);
        p->PartitionStyle = d.partition_style;
        p->ulFlags = part.flags;
        p->ulPartitionNumber = part.number;
        p->ullOffset = part.offset;
        p->ullSize = part.size;
        if (d.partition_style == VDS_PST_GPT) {
            p->Gpt.partitionType = part.gpt_type;
            p->Gpt.partitionId = part.gpt_id;
            p->Gpt.attributes = part.gpt_attributes;
            // Names longer than 36 characters are cut off; the remaining slots stay zero from the
            // memset.
            for (size_t i = 0; i < part.gpt_name.size() && i < 36; ++i) p->Gpt.name[i] = part.gpt_name[i];
        } else {
            p->Mbr.partitionType = part.mbr_type;
            p->Mbr.bootIndicator = part.active ? 1 : 0;
            p->Mbr.recognizedPartition = part.recognized ? 1 : 0;
            p->Mbr.hiddenSectors = part.hidden_sectors;
        }
    }

    // Removes the volumes lying wholly inside [begin, end) of the disk.
    static void RemoveVolumesAt(DiskModel& m, uint32_t disk, uint64_t begin, uint64_t end) {
        for (auto it = m.volumes.begin(); it != m.volumes.end();) {
            bool inside = false;
            for (const auto& p : it->plexes)
                for (const auto& e : p.extents)
                    if (e.disk == disk && e.offset >= begin && e.offset < end) inside = true;
            if (inside) {
                // Letters are reported as freed before the volume departs, while the record can
                // still be read.
                NoteVolumeLetters(m, *it, VDS_NF_DRIVE_LETTER_FREE);
                m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_DEPART, it->id);
                // erase returns the next element, so the loop advances only when nothing was
                // erased.
                it = m.volumes.erase(it);
            } else {
                ++it;
            }
        }
    }

    HRESULT Flags(const char* method, ULONG flags, bool set) {
        HRESULT hr, staged;
        if (!Enter(method, Key(), std::to_string(flags), &hr, &staged)) return hr;
        // Any flag other than read-only is not supported. A flags value of 0 passes and changes
        // nothing.
        if (flags & ~VDS_DF_READ_ONLY) return VDS_E_NOT_SUPPORTED;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            DiskRecord* d = m.FindDisk(number_);
            if (!d) return VDS_E_OBJECT_NOT_FOUND;
            // Nothing is noted when the disk is already in the requested state, so repeated calls
            // raise no notifications.
            if ((flags & VDS_DF_READ_ONLY) && d->read_only != set) {
                d->read_only = set;
                m.NoteChange(VDS_NTT_DISK, VDS_NF_DISK_MODIFY, d->id);
                *changed = true;
            }
            return S_OK;
        });
        return Done(hr, staged);
    }

    HRESULT SetOnline(const char* method, bool online) {
        HRESULT hr, staged;
        if (!Enter(method, Key(), "", &hr, &staged)) return hr;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            DiskRecord* d = m.FindDisk(number_);
            if (!d) return VDS_E_OBJECT_NOT_FOUND;
            int32_t wanted = online ? VDS_DS_ONLINE : VDS_DS_OFFLINE;
            // A disk already in the wanted state returns S_OK without changing anything or noting
            // anything.
            if (d->status == wanted) return S_OK;
            // As on Windows, the disk that holds the system or the boot volume cannot be taken offline.
            if (!online && m.HoldsSystemOrBootVolume(d->number)) return VDS_E_OPERATION_DENIED;
            // The disk and the volumes on it change in this one step.
            if (!SetDiskOnline(m, d->number, online)) return VDS_E_OBJECT_STATUS_FAILED;
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }

    HRESULT Letter(const char* method, ULONGLONG offset, WCHAR letter, bool assign) {
        HRESULT hr, staged;
        // A letter of 128 or above becomes '?' before DriveRoot sees it. When DriveRoot gives an
        // empty root, E_INVALIDARG is returned, but only after Enter has run.
        std::string root = DriveRoot(std::string(1, static_cast<char>(letter < 128 ? letter : '?')));
        if (!Enter(method, Key(), std::to_string(offset) + "," + root, &hr, &staged)) return hr;
        if (root.empty()) return E_INVALIDARG;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            VolumeRecord* v = VolumeAtPartition(m, number_, offset);
            if (!v) return VDS_E_OBJECT_NOT_FOUND;
            auto it = std::find_if(v->access_paths.begin(), v->access_paths.end(),
                                   [&](const std::string& p) { return EqualNoCase(DriveRoot(p), root); });
            if (assign) {
                // Assigning a letter the volume already holds succeeds without any notification.
                if (it != v->access_paths.end()) return S_OK;
                VolumeRecord* holder = m.FindVolumeByPath(root);
                // A letter held by a volume that is not visible does not block the assignment.
                if (holder && m.VolumeVisible(*holder)) return VDS_E_DRIVE_LETTER_NOT_FREE;
                v->access_paths.push_back(root);
            } else {
                // Removing a letter the volume does not hold gives not found.
                if (it == v->access_paths.end()) return VDS_E_OBJECT_NOT_FOUND;
                v->access_paths.erase(it);
            }
            m.NoteChange(VDS_NTT_DRIVE_LETTER, assign ? VDS_NF_DRIVE_LETTER_ASSIGN : VDS_NF_DRIVE_LETTER_FREE,
                         v->id, 0, static_cast<char16_t>(root[0]));
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }

    // The GUID used by Mine to check identity; it is never changed after construction.
    GUID id_;
    uint32_t number_;
    // Identifier byte buffers and identifier arrays handed out by GetIdentificationData; both
    // lists are freed only in the destructor.
    std::vector<BYTE*> owned_;
    std::vector<VDS_STORAGE_IDENTIFIER*> owned_ids_;
};

}  // namespace

IUnknown* NewDisk(const GUID& id, uint32_t number) {
    // The object is cast through IVdsDisk because a direct conversion to IUnknown would be
    // ambiguous with three interface bases. The result matches what QueryInterface returns for
    // IID_IUnknown.
    return static_cast<IVdsDisk*>(new DiskObject(id, number));
}

}  // namespace vds
}  // namespace winhost
