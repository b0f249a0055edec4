// The disk service's volumes (IVdsVolume, IVdsVolumeMF) and their plexes (IVdsVolumePlex).
#include "winhost/wh_vds_internal.h"

namespace winhost {
namespace vds {

namespace {

// ---------------------------------------------------------------- volume

class VolumeObject final : public Counted, public IVdsVolume, public IVdsVolumeMF {
  public:
    // The object holds only the volume's id. The methods that touch the model look the volume up
    // again on each call, so a handle to a deleted volume reports VDS_E_OBJECT_NOT_FOUND instead
    // of reading stale data.
    explicit VolumeObject(const GUID& id) : id_(id) {}
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HRESULT hr, staged;
        // QueryInterface goes through Enter like the other methods, keyed by the volume and naming
        // the requested interface, so it can fail with Enter's hr before any interface is handed
        // out.
        if (!Enter("IUnknown::QueryInterface", Key(), Name(riid), &hr, &staged)) return hr;
        // IUnknown maps to the IVdsVolume base, so both interfaces share one IUnknown identity.
        if (riid == IID_IUnknown || riid == IID_IVdsVolume) return Hand<IVdsVolume>(this, ppv);
        if (riid == IID_IVdsVolumeMF) return Hand<IVdsVolumeMF>(this, ppv);
        return E_NOINTERFACE;
    }

    // IVdsVolume
    HRESULT GetProperties(VDS_VOLUME_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        bool found = false;
        // The lambda runs against the model inside Enter and fills *p only when Mine finds the
        // volume. found carries that outcome out, so the not-found result is decided after Enter
        // returns.
        if (!Enter("IVdsVolume::GetProperties", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const VolumeRecord* v = Mine(m);
                if (!v) return;
                found = true;
                // Zeroing first leaves every field that is not set below at zero or null.
                std::memset(p, 0, sizeof *p);
                p->id = v->id;
                p->type = v->type;
                p->status = v->status;
                // Health, transition state and recommended file system are fixed values, because
                // the model keeps no such state.
                p->health = VDS_H_HEALTHY;
                p->TransitionState = VDS_TS_STABLE;
                p->ullSize = v->size;
                p->ulFlags = v->flags;
                p->RecommendedFileSystemType = VDS_FST_NTFS;
                p->pwszName = TaskString(v->device_name);
            }))
            return hr;
        // A missing or hidden volume returns its own code directly instead of going through Done.
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        return Done(S_OK, staged);
    }
    HRESULT GetPack(IVdsPack** ppPack) override {
        if (!ppPack) return E_POINTER;
        *ppPack = nullptr;
        HRESULT hr, staged;
        GUID pack{};
        if (!Enter("IVdsVolume::GetPack", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                // Uses m.FindVolume rather than Mine, so the visibility filter that Mine applies
                // is skipped here.
                const VolumeRecord* v = m.FindVolume(id_);
                // The pack comes from the disk of the first extent of the first plex. A volume
                // with no plexes or no extents leaves pack unset.
                if (!v || v->plexes.empty() || v->plexes[0].extents.empty()) return;
                if (const DiskRecord* d = FindDisk(m, v->plexes[0].extents[0].disk)) pack = d->pack;
            }))
            return hr;
        // pack stays unset when no volume, extent or disk was found, and that case maps to
        // VDS_E_OBJECT_NOT_FOUND.
        if (GuidIsZero(pack)) return VDS_E_OBJECT_NOT_FOUND;
        IUnknown* u = NewPack(pack);
        // The caller gets its interface through QueryInterface, and the reference held through u
        // is released whether or not the query succeeded.
        HRESULT q = u->QueryInterface(IID_IVdsPack, reinterpret_cast<void**>(ppPack));
        u->Release();
        return Done(q, staged);
    }
    HRESULT QueryPlexes(IEnumVdsObject** ppEnum) override {
        if (!ppEnum) return E_POINTER;
        *ppEnum = nullptr;
        HRESULT hr, staged;
        bool found = false;
        Listing plexes;
        if (!Enter("IVdsVolume::QueryPlexes", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const VolumeRecord* v = Mine(m);
                if (!v) return;
                found = true;
                // Creates one plex object per plex, keyed by volume id and plex id, so each plex
                // looks itself up later instead of holding model data.
                for (const auto& p : v->plexes) plexes.Add(NewPlex(v->id, p.id));
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        // The collected plex objects are passed out as an enumerator only once the volume was
        // found.
        plexes.HandTo(ppEnum);
        return Done(S_OK, staged);
    }
    HRESULT Extend(VDS_INPUT_DISK* disks, LONG count, IVdsAsync** ppAsync) override {
        // A null array, a non-positive count or a null ppAsync is rejected before Enter runs.
        if (!disks || count <= 0 || !ppAsync) return E_INVALIDARG;
        *ppAsync = nullptr;
        // The text passed to Enter is the count followed by one "disk,size,plex,member" group per
        // input, each group preceded by a semicolon. For example, one input gives
        // "1;<disk>,<size>,<plex>,<member>".
        std::string args = std::to_string(count);
        for (LONG i = 0; i < count; ++i)
            args += ";" + GuidToText(disks[i].diskId) + "," + std::to_string(disks[i].ullSize) + "," +
                    GuidToText(disks[i].plexId) + "," + std::to_string(disks[i].memberIdx);
        HRESULT hr, staged;
        if (!Enter("IVdsVolume::Extend", Key(), args, &hr, &staged)) return hr;
        // StagedOperation can make the operation fail. Its result then goes into the async object,
        // and the model is left untouched.
        HRESULT op = StagedOperation("IVdsVolume::Extend");
        if (SUCCEEDED(op)) {
            // The inputs are copied into a vector that the model change reads from.
            std::vector<VDS_INPUT_DISK> input(disks, disks + count);
            hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
                VolumeRecord* v = m.FindVolume(id_);
                if (!v || v->plexes.empty()) return VDS_E_OBJECT_NOT_FOUND;
                for (const auto& in : input) {
                    DiskRecord* d = m.FindDiskById(in.diskId);
                    if (!d) return VDS_E_OBJECT_NOT_FOUND;
                    if (in.ullSize == 0) return VDS_E_INVALID_PARAMETER;
                    // An input goes to the first plex unless its plexId matches a plex of the
                    // volume; when several match, the last one is used.
                    PlexRecord* plex = &v->plexes[0];
                    for (auto& p : v->plexes)
                        if (Same(p.id, in.plexId)) plex = &p;
                    if (!m.IsDynamic(*d)) {
                        // A basic volume grows its partition into the free space right after it.
                        DiskPartitionRecord* part = nullptr;
                        // Finds the disk's partition that starts where one of this plex's extents
                        // on that disk starts.
                        for (auto& e : plex->extents)
                            if (e.disk == d->number)
                                for (auto& p : d->partitions)
                                    if (p.offset == e.offset) part = &p;
                        if (!part) return VDS_E_NOT_SUPPORTED;
                        bool room = false;
                        // Growing needs a free range that begins exactly at the partition's end
                        // and is at least ullSize long. For example, a partition at offset 1 MiB
                        // with size 100 MiB needs free space starting at 101 MiB.
                        for (const auto& g : FreeRanges(m, *d))
                            if (g.begin == part->offset + part->size && g.end - g.begin >= in.ullSize)
                                room = true;
                        if (!room) return VDS_E_EXTENT_SIZE_LESS_THAN_MIN;
                        // The extent and the partition grow by the same amount so they keep
                        // matching offsets and sizes, and SyncImageMbr then runs on the disk whose
                        // partition changed.
                        for (auto& e : plex->extents)
                            if (e.disk == d->number && e.offset == part->offset) e.size += in.ullSize;
                        part->size += in.ullSize;
                        SyncImageMbr(*d);
                    } else {
                        // On a dynamic disk, the new extent goes wherever FindFree finds room. Its
                        // member index is the extent count before the push, so a plex with two
                        // extents gives the new one member 2.
                        uint64_t offset = 0;
                        if (!FindFree(m, *d, in.ullSize, &offset)) return VDS_E_EXTENT_SIZE_LESS_THAN_MIN;
                        plex->extents.push_back(VolumeExtentRecord{
                            d->number, offset, in.ullSize, static_cast<uint32_t>(plex->extents.size())});
                    }
                    // Size and free bytes both grow by the added amount, so the new space counts
                    // as free in the file-system properties.
                    v->size += in.ullSize;
                    v->free_bytes += in.ullSize;
                }
                // A simple volume becomes a span, and its first plex a span plex, once that plex
                // has more than one extent or covers more than one disk. on collects the distinct
                // disk numbers.
                if (v->type == VDS_VT_SIMPLE) {
                    std::vector<uint32_t> on;
                    for (const auto& e : v->plexes[0].extents)
                        if (std::find(on.begin(), on.end(), e.disk) == on.end()) on.push_back(e.disk);
                    if (on.size() > 1 || v->plexes[0].extents.size() > 1) {
                        v->type = VDS_VT_SPAN;
                        v->plexes[0].type = VDS_VPT_SPAN;
                    }
                }
                m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_MODIFY, v->id);
                *changed = true;
                return S_OK;
            });
            // A model failure replaces the staged success, so the async object carries it.
            if (FAILED(hr)) op = hr;
        }
        // The outcome is delivered through the async object. The call itself goes through Done
        // with S_OK, so the caller learns of failures by waiting on *ppAsync.
        NewAsync(op, ppAsync, VDS_ASYNCOUT_EXTENDVOLUME);
        return Done(S_OK, staged);
    }
    HRESULT Shrink(ULONGLONG, IVdsAsync** ppAsync) override {
        if (ppAsync) *ppAsync = nullptr;
        return VDS_E_NOT_SUPPORTED;
    }
    HRESULT AddPlex(VDS_OBJECT_ID VolumeId, IVdsAsync** ppAsync) override {
        if (!ppAsync) return E_POINTER;
        *ppAsync = nullptr;
        HRESULT hr, staged;
        if (!Enter("IVdsVolume::AddPlex", Key(), Name(VolumeId), &hr, &staged)) return hr;
        HRESULT op = StagedOperation("IVdsVolume::AddPlex");
        if (SUCCEEDED(op)) {
            hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
                VolumeRecord* v = m.FindVolume(id_);
                VolumeRecord* other = m.FindVolume(VolumeId);
                // Both volumes must exist, and a volume cannot be added to itself.
                if (!v || !other || Same(id_, VolumeId)) return VDS_E_OBJECT_NOT_FOUND;
                // The other volume's plexes move to this one. The other record stays in the list
                // with no plexes, and this volume becomes a mirror whatever its type was before.
                for (const auto& p : other->plexes) v->plexes.push_back(p);
                other->plexes.clear();
                v->type = VDS_VT_MIRROR;
                m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_MODIFY, v->id);
                *changed = true;
                return S_OK;
            });
            if (FAILED(hr)) op = hr;
        }
        NewAsync(op, ppAsync, VDS_ASYNCOUT_ADDVOLUMEPLEX);
        return Done(S_OK, staged);
    }
    HRESULT BreakPlex(VDS_OBJECT_ID, IVdsAsync** ppAsync) override {
        if (ppAsync) *ppAsync = nullptr;
        return VDS_E_NOT_SUPPORTED;
    }
    HRESULT RemovePlex(VDS_OBJECT_ID, IVdsAsync** ppAsync) override {
        if (ppAsync) *ppAsync = nullptr;
        return VDS_E_NOT_SUPPORTED;
    }
    HRESULT Delete(BOOL bForce) override {
        HRESULT hr, staged;
        // bForce only appears in the text passed to Enter; the deletion itself does not look at
        // it.
        if (!Enter("IVdsVolume::Delete", Key(), bForce ? "force" : "", &hr, &staged)) return hr;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            // Searched with an iterator rather than FindVolume because the record is erased at the
            // end.
            auto it = std::find_if(m.volumes.begin(), m.volumes.end(),
                                   [&](const VolumeRecord& v) { return Same(v.id, id_); });
            if (it == m.volumes.end()) return VDS_E_OBJECT_NOT_FOUND;
            // A basic volume takes its partition with it.
            for (const auto& p : it->plexes)
                for (const auto& e : p.extents) {
                    DiskRecord* d = m.FindDisk(e.disk);
                    // Extents on dynamic disks, or on disks not in the model, are skipped, so
                    // partitions are removed only from basic disks.
                    if (!d || m.IsDynamic(*d)) continue;
                    // The partition matched is the one whose offset equals the extent's offset.
                    auto part =
                        std::find_if(d->partitions.begin(), d->partitions.end(),
                                     [&](const DiskPartitionRecord& r) { return r.offset == e.offset; });
                    if (part != d->partitions.end()) {
                        d->partitions.erase(part);
                        // Each removed partition is reported with its disk id and offset, and the
                        // disk's MBR image is synced after each removal.
                        m.NoteChange(VDS_NTT_PARTITION, VDS_NF_PARTITION_DEPART, d->id, e.offset);
                        SyncImageMbr(*d);
                    }
                }
            // The freed drive letters are noted from the record before it is erased, since the
            // erase invalidates it.
            NoteVolumeLetters(m, *it, VDS_NF_DRIVE_LETTER_FREE);
            m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_DEPART, id_);
            m.volumes.erase(it);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }
    // SetFlags ignores its BOOL argument; SetFlags and ClearFlags both go through VolFlags.
    HRESULT SetFlags(ULONG ulFlags, BOOL) override { return VolFlags("IVdsVolume::SetFlags", ulFlags, true); }
    HRESULT ClearFlags(ULONG ulFlags) override { return VolFlags("IVdsVolume::ClearFlags", ulFlags, false); }

    // IVdsVolumeMF
    HRESULT GetFileSystemProperties(VDS_FILE_SYSTEM_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        bool found = false;
        if (!Enter("IVdsVolumeMF::GetFileSystemProperties", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const VolumeRecord* v = Mine(m);
                if (!v) return;
                found = true;
                std::memset(p, 0, sizeof *p);
                p->type = v->fs_type;
                p->volumeId = v->id;
                p->ulAllocationUnitSize = v->allocation_unit;
                // Counts are whole allocation units, rounded down, and free bytes are capped at
                // the size. For example, a size of 10,000,000 with units of 4096 gives 2441 total
                // units.
                p->ullTotalAllocationUnits = v->size / v->allocation_unit;
                p->ullAvailableAllocationUnits = std::min(v->free_bytes, v->size) / v->allocation_unit;
                p->pwszLabel = TaskString(v->label);
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        return Done(S_OK, staged);
    }
    HRESULT Format(VDS_FILE_SYSTEM_TYPE type, LPWSTR pwszLabel, DWORD unit, BOOL bForce, BOOL bQuick,
                   BOOL bCompress, IVdsAsync** ppAsync) override {
        if (!ppAsync) return E_POINTER;
        *ppAsync = nullptr;
        // The label is converted first so it can be part of the argument text passed to Enter.
        std::string label = FromWide(pwszLabel);
        HRESULT hr, staged;
        if (!Enter("IVdsVolumeMF::Format", Key(),
                   std::to_string(type) + "," + label + "," + std::to_string(unit) + "," +
                       std::to_string(bForce) + "," + std::to_string(bQuick) + "," +
                       std::to_string(bCompress),
                   &hr, &staged))
            return hr;
        // Only FAT, FAT32, NTFS, ReFS and exFAT are accepted. The check comes after Enter, and a
        // rejected type returns directly without creating an async object.
        if (type != VDS_FST_FAT && type != VDS_FST_FAT32 && type != VDS_FST_NTFS && type != VDS_FST_REFS &&
            type != VDS_FST_EXFAT)
            return VDS_E_NOT_SUPPORTED;
        HRESULT op = StagedOperation("IVdsVolumeMF::Format");
        if (SUCCEEDED(op)) {
            hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
                VolumeRecord* v = m.FindVolume(id_);
                // A volume that is not visible counts as missing.
                if (!v || !m.VolumeVisible(*v)) return VDS_E_OBJECT_NOT_FOUND;
                v->fs_type = type;
                v->label = label;
                // A unit of 0 selects 4096.
                v->allocation_unit = unit ? unit : 4096;
                // Free bytes become the size minus one hundredth of it, rounded down. For example,
                // 1,000,000 bytes leaves 990,000 free.
                v->free_bytes = v->size - std::min<uint64_t>(v->size, v->size / 100);  // 1% for metadata
                m.NoteChange(VDS_NTT_FILE_SYSTEM, VDS_NF_FILE_SYSTEM_MODIFY, v->id);
                *changed = true;
                return S_OK;
            });
            if (FAILED(hr)) op = hr;
        }
        NewAsync(op, ppAsync, VDS_ASYNCOUT_FORMAT);
        return Done(S_OK, staged);
    }
    HRESULT AddAccessPath(LPWSTR pwszPath) override {
        if (!pwszPath) return E_POINTER;
        std::string path = FromWide(pwszPath);
        HRESULT hr, staged;
        if (!Enter("IVdsVolumeMF::AddAccessPath", Key(), path, &hr, &staged)) return hr;
        // A path is accepted when DriveRoot yields a root. Failing that, it must be longer than
        // three characters with ':' as its second character, such as a folder path "D:\mnt".
        std::string root = DriveRoot(path);
        if (path.empty() || (root.empty() && !(path.size() > 3 && path[1] == ':')))
            return VDS_E_INVALID_PARAMETER;
        // Drive letters are stored in their DriveRoot form, and folder paths are stored as given.
        std::string stored = root.empty() ? path : root;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            VolumeRecord* v = m.FindVolume(id_);
            if (!v || !m.VolumeVisible(*v)) return VDS_E_OBJECT_NOT_FOUND;
            // A matching path already on this volume makes the call succeed without a change.
            // Drive roots compare by DriveRoot and folders by their whole text, both ignoring
            // case.
            for (const auto& p : v->access_paths)
                if (root.empty() ? EqualNoCase(p, stored) : EqualNoCase(DriveRoot(p), root)) return S_OK;
            // A path held by another visible volume fails, with the drive-letter code for roots
            // and the access-path code for folders. Paths of hidden volumes do not block.
            for (const auto& other : m.volumes) {
                if (Same(other.id, id_) || !m.VolumeVisible(other)) continue;
                for (const auto& p : other.access_paths)
                    if (root.empty() ? EqualNoCase(p, stored) : EqualNoCase(DriveRoot(p), root))
                        return root.empty() ? VDS_E_ACCESS_PATH_EXISTS : VDS_E_DRIVE_LETTER_NOT_FREE;
            }
            v->access_paths.push_back(stored);
            // A drive-letter assignment passes the letter (the root's first character) in its
            // notification; a folder path only notes a mount-point change.
            if (!root.empty())
                m.NoteChange(VDS_NTT_DRIVE_LETTER, VDS_NF_DRIVE_LETTER_ASSIGN, v->id, 0,
                             static_cast<char16_t>(root[0]));
            else
                m.NoteChange(VDS_NTT_MOUNT_POINT, VDS_NF_MOUNT_POINTS_CHANGE, v->id);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }
    HRESULT QueryAccessPaths(LPWSTR** pwszPathArray, LONG* pn) override {
        if (!pwszPathArray || !pn) return E_POINTER;
        *pwszPathArray = nullptr;
        *pn = 0;
        HRESULT hr, staged;
        // result starts as not found and becomes S_OK once the lambda sees the volume; the lambda
        // can still turn it into E_OUTOFMEMORY.
        HRESULT result = VDS_E_OBJECT_NOT_FOUND;
        if (!Enter("IVdsVolumeMF::QueryAccessPaths", Key(), "", &hr, &staged, [&](const DiskModel& m) {
                const VolumeRecord* v = Mine(m);
                if (!v) return;
                result = S_OK;
                // A volume with no paths returns S_OK with a null array and a count of 0.
                if (v->access_paths.empty()) return;
                // The array comes from CoTaskMemAlloc, so it is released with CoTaskMemFree.
                auto* array = static_cast<LPWSTR*>(CoTaskMemAlloc(v->access_paths.size() * sizeof(LPWSTR)));
                if (!array) {
                    result = E_OUTOFMEMORY;
                    return;
                }
                for (size_t i = 0; i < v->access_paths.size(); ++i) array[i] = TaskString(v->access_paths[i]);
                *pwszPathArray = array;
                *pn = static_cast<LONG>(v->access_paths.size());
            }))
            return hr;
        // Only success goes through Done; not-found and out-of-memory results return directly.
        return result == S_OK ? Done(S_OK, staged) : result;
    }
    HRESULT QueryReparsePoints(void** pp, LONG* pn) override {
        // Reports no reparse points: clears whichever outputs are given and succeeds without going
        // through Enter.
        if (pp) *pp = nullptr;
        if (pn) *pn = 0;
        return S_OK;
    }
    HRESULT DeleteAccessPath(LPWSTR pwszPath, BOOL bForce) override {
        if (!pwszPath) return E_POINTER;
        std::string path = FromWide(pwszPath);
        HRESULT hr, staged;
        if (!Enter("IVdsVolumeMF::DeleteAccessPath", Key(), path + (bForce ? ",force" : ""), &hr, &staged))
            return hr;
        std::string root = DriveRoot(path);
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            VolumeRecord* v = m.FindVolume(id_);
            // Unlike AddAccessPath, this does not check whether the volume is visible.
            if (!v) return VDS_E_OBJECT_NOT_FOUND;
            // As on Windows, the system and the boot volume keep their access paths.
            if (DiskModel::IsSystemOrBootVolume(*v)) return VDS_E_OPERATION_DENIED;
            // A drive root matches any stored path with the same DriveRoot, and other text must
            // equal a stored path; both comparisons ignore case, and only the first match is
            // removed.
            auto it = std::find_if(v->access_paths.begin(), v->access_paths.end(), [&](const std::string& p) {
                return root.empty() ? EqualNoCase(p, path) : EqualNoCase(DriveRoot(p), root);
            });
            if (it == v->access_paths.end()) return VDS_E_OBJECT_NOT_FOUND;
            v->access_paths.erase(it);
            if (!root.empty())
                m.NoteChange(VDS_NTT_DRIVE_LETTER, VDS_NF_DRIVE_LETTER_FREE, v->id, 0,
                             static_cast<char16_t>(root[0]));
            else
                m.NoteChange(VDS_NTT_MOUNT_POINT, VDS_NF_MOUNT_POINTS_CHANGE, v->id);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }
    // Mount passes FALSE for force. Dismount's force and permanent flags only reach the argument
    // text passed to Enter.
    HRESULT Mount() override { return SetMounted("IVdsVolumeMF::Mount", true, FALSE); }
    HRESULT Dismount(BOOL bForce, BOOL bPermanent) override {
        return SetMounted("IVdsVolumeMF::Dismount", false, bForce, bPermanent);
    }
    HRESULT SetFileSystemFlags(ULONG) override { return VDS_E_NOT_SUPPORTED; }
    HRESULT ClearFileSystemFlags(ULONG) override { return VDS_E_NOT_SUPPORTED; }

  private:
    // The volume id is the key used by each Enter call in this class.
    Name Key() const { return Name(id_); }

    // The volume as the service sees it: volumes of offline disks are not there.
    const VolumeRecord* Mine(const DiskModel& m) const { return FindVisibleVolume(m, id_); }

    // Sets or clears the given bits. A call that leaves the flags unchanged succeeds without a
    // notification and without setting *changed.
    HRESULT VolFlags(const char* method, ULONG flags, bool set) {
        HRESULT hr, staged;
        if (!Enter(method, Key(), std::to_string(flags), &hr, &staged)) return hr;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            VolumeRecord* v = m.FindVolume(id_);
            if (!v) return VDS_E_OBJECT_NOT_FOUND;
            uint32_t next = set ? (v->flags | flags) : (v->flags & ~flags);
            if (next != v->flags) {
                v->flags = next;
                m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_MODIFY, v->id);
                *changed = true;
            }
            return S_OK;
        });
        return Done(hr, staged);
    }

    HRESULT SetMounted(const char* method, bool mounted, BOOL force, BOOL permanent = FALSE) {
        HRESULT hr, staged;
        // Dismount's argument text reads, for example, "force,permanent" or ",permanent"; mounting
        // passes empty text.
        std::string args = mounted ? "" : std::string(force ? "force" : "") + (permanent ? ",permanent" : "");
        if (!Enter(method, Key(), args, &hr, &staged)) return hr;
        hr = ChangeModel([&](DiskModel& m, bool* changed) -> HRESULT {
            VolumeRecord* v = m.FindVolume(id_);
            if (!v || !m.VolumeVisible(*v)) return VDS_E_OBJECT_NOT_FOUND;
            // As on Windows, the system and the boot volume cannot be dismounted.
            if (!mounted && DiskModel::IsSystemOrBootVolume(*v)) return VDS_E_OPERATION_DENIED;
            // Mounting an already mounted volume succeeds, while dismounting an unmounted one
            // fails with VDS_E_VOLUME_NOT_MOUNTED.
            if (v->mounted == mounted) return mounted ? S_OK : VDS_E_VOLUME_NOT_MOUNTED;
            v->mounted = mounted;
            m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_MODIFY, v->id);
            *changed = true;
            return S_OK;
        });
        return Done(hr, staged);
    }

    GUID id_;
};

// ---------------------------------------------------------------- plex

class PlexObject final : public Counted, public IVdsVolumePlex {
  public:
    // Keyed by both the volume id and the plex id; the plex id is only looked up among that
    // volume's plexes.
    PlexObject(const GUID& volume, const GUID& plex) : volume_(volume), plex_(plex) {}
    WH_VDS_REFCOUNT
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        HRESULT hr, staged;
        // Enter is keyed by the volume id, not by the plex id.
        if (!Enter("IUnknown::QueryInterface", Name(volume_), Name(riid), &hr, &staged)) return hr;
        if (riid == IID_IUnknown || riid == IID_IVdsVolumePlex) return Hand<IVdsVolumePlex>(this, ppv);
        return E_NOINTERFACE;
    }
    HRESULT GetProperties(VDS_VOLUME_PLEX_PROP* p) override {
        if (!p) return E_POINTER;
        HRESULT hr, staged;
        bool found = false;
        if (!Enter("IVdsVolumePlex::GetProperties", Name(volume_), "", &hr, &staged, [&](const DiskModel& m) {
                const PlexRecord* r = Mine(m);
                if (!r) return;
                found = true;
                std::memset(p, 0, sizeof *p);
                p->id = r->id;
                p->type = r->type;
                // Status, health and transition state are fixed values, because the model keeps no
                // such state for plexes.
                p->status = VDS_VPS_ONLINE;
                p->health = VDS_H_HEALTHY;
                p->TransitionState = VDS_TS_STABLE;
                // The size is the sum of the plex's extent sizes, so extents of 100 and 50 MiB
                // give 150 MiB. The member count is the number of extents.
                for (const auto& e : r->extents) p->ullSize += e.size;
                p->ulStripeSize = r->stripe_size;
                p->ulNumberOfMembers = static_cast<ULONG>(r->extents.size());
            }))
            return hr;
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        return Done(S_OK, staged);
    }
    HRESULT GetVolume(IVdsVolume** ppVolume) override {
        if (!ppVolume) return E_POINTER;
        // Returns a new volume object for volume_ without checking the model or going through
        // Enter; the volume's own methods find out whether it still exists.
        IUnknown* u = NewVolume(volume_);
        HRESULT q = u->QueryInterface(IID_IVdsVolume, reinterpret_cast<void**>(ppVolume));
        u->Release();
        return q;
    }
    HRESULT QueryExtents(VDS_DISK_EXTENT** pp, LONG* pn) override {
        if (!pp || !pn) return E_POINTER;
        *pp = nullptr;
        *pn = 0;
        HRESULT hr, staged;
        VDS_DISK_EXTENT* array = nullptr;  // written straight into task memory
        size_t count = 0;
        bool found = false, out_of_memory = false;
        // Works in two passes. The first counts the extents of every plex with this id, and the
        // second writes them straight into the task-memory array in the same order.
        if (!Enter("IVdsVolumePlex::QueryExtents", Name(volume_), "", &hr, &staged, [&](const DiskModel& m) {
                const VolumeRecord* v = FindVisibleVolume(m, volume_);
                if (!v) return;
                for (const auto& p : v->plexes)
                    if (Same(p.id, plex_)) {
                        found = true;
                        count += p.extents.size();
                    }
                // A plex that is found but has no extents ends with S_OK, a null array and a count
                // of 0.
                if (count == 0) return;
                array = static_cast<VDS_DISK_EXTENT*>(CoTaskMemAlloc(count * sizeof(VDS_DISK_EXTENT)));
                if (!array) {
                    out_of_memory = true;
                    return;
                }
                VDS_DISK_EXTENT* x = array;
                for (const auto& p : v->plexes) {
                    if (!Same(p.id, plex_)) continue;
                    for (const auto& e : p.extents) {
                        std::memset(x, 0, sizeof *x);
                        const DiskRecord* d = FindDisk(m, e.disk);
                        // When the extent's disk number is not in the model, diskId keeps the
                        // value the memset gave it.
                        if (d) x->diskId = d->id;
                        x->type = VDS_DET_DATA;
                        x->ullOffset = e.offset;
                        x->ullSize = e.size;
                        x->volumeId = v->id;
                        x->plexId = p.id;
                        x->memberIdx = e.member;
                        ++x;
                    }
                }
            }))
            return hr;
        // Not-found is checked before out-of-memory, and an allocation failure leaves *pp null.
        if (!found) return VDS_E_OBJECT_NOT_FOUND;
        if (out_of_memory) return E_OUTOFMEMORY;
        if (count > 0) {
            *pp = array;
            *pn = static_cast<LONG>(count);
        }
        return Done(S_OK, staged);
    }
    HRESULT Repair(VDS_INPUT_DISK*, LONG, IVdsAsync** ppAsync) override {
        if (ppAsync) *ppAsync = nullptr;
        return VDS_E_NOT_SUPPORTED;
    }

  private:
    // The plex while its volume is visible (the last one with the id), or null.
    const PlexRecord* Mine(const DiskModel& m) const {
        const VolumeRecord* v = FindVisibleVolume(m, volume_);
        if (!v) return nullptr;
        const PlexRecord* found = nullptr;
        for (const auto& p : v->plexes)
            if (Same(p.id, plex_)) found = &p;
        return found;
    }
    GUID volume_, plex_;
};

}  // namespace

IUnknown* NewVolume(const GUID& id) {
    // The object is handed out as IUnknown through its IVdsVolume base, the same base
    // QueryInterface uses for IID_IUnknown.
    return static_cast<IVdsVolume*>(new VolumeObject(id));
}
IUnknown* NewPlex(const GUID& volume, const GUID& plex) {
    // The object is handed out through its IVdsVolumePlex base, the one QueryInterface uses for
    // IID_IUnknown.
    return static_cast<IVdsVolumePlex*>(new PlexObject(volume, plex));
}

}  // namespace vds
}  // namespace winhost
