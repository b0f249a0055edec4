/*
 * Lists and changes volumes through the disk service. Reading starts at getVolumeByDisk: it finds
 * the pack that holds the disk, and _getVolInfobByPack builds one record per volume of that pack
 * through _getVolumeInfo (properties, then file system and access paths, then plex extents). Only
 * the volumes with an extent on the disk are kept. The write side finds a volume by id, takes its
 * mount interface where it needs one, and waits for long operations through releaseVdsAsync.
 * Creation runs in order: dynamic pack, create, format, access path, then the record is read back.
 * No state is kept between calls: each interface sits in a BlComPtr owner, and several owners are
 * reset early once their object is no longer needed.
 */
#include "storage/bl_vds_volume_mgr.h"

#include <cctype>
#include <cstring>
#include <utility>

#include "basic/bl_code_page.h"
#include "basic/bl_console_print.h"
#include "basic/bl_log.h"
#include "storage/bl_com_owner.h"
#include "winhost/wh_com.h"

using namespace winhost;

namespace bl {

namespace {

// fillVolumeInfo accepts this GetProperties result like S_OK and reads the property record all the
// same.
constexpr HRESULT kPropertiesIncomplete = 0x00042715;
// _dismountVolume turns this Dismount result into 0, so dismounting a volume a second time reports
// success.
constexpr HRESULT kAlreadyDismounted = static_cast<HRESULT>(0x8004245Du);
constexpr size_t kVolumesExpected = 8;  // room for the volumes of a usual pack before the list regrows

// Compares every byte of the two ids, so two GUIDs match only when all 16 bytes are equal.
bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Maps the service's volume type to the BlSanVolumeType numbering: simple 1, span 2, stripe 3,
// mirror 4, parity 5. Any other type gives 0; for example, VDS_VT_STRIPE gives 3.
int VolumeTypeOf(int vds_type) {
    switch (vds_type) {
        case VDS_VT_SIMPLE:
            return 1;
        case VDS_VT_SPAN:
            return 2;
        case VDS_VT_STRIPE:
            return 3;
        case VDS_VT_MIRROR:
            return 4;
        case VDS_VT_PARITY:
            return 5;
        default:
            return 0;
    }
}

// Maps the service's file system to the BlSanFsType numbering: FAT32 4, NTFS 5, FAT 14, ReFS 15,
// anything else 0. _vFormartVolume maps back from 4 and 5 only.
int FsTypeOf(int vds_fs) {
    switch (vds_fs) {
        case VDS_FST_FAT:
            return 14;
        case VDS_FST_FAT32:
            return 4;
        case VDS_FST_NTFS:
            return 5;
        case VDS_FST_REFS:
            return 15;
        default:
            return 0;
    }
}

}  // namespace

// ---------------------------------------------------------------- read side

int BlVdsVolumeMgr::getVolumeByDisk(IVdsService* service, const GUID& disk_id,
                                    std::vector<BlVdsVolumeInfo>& volumes) {
    // A volume's plexes can lie on several disks of one pack, so the whole pack's volumes are
    // listed first and filtered by disk afterwards.
    BlComPtr<IVdsPack> pack;
    HRESULT hr = getPackByDiskGuid(disk_id, service, &pack);
    if (hr != S_OK || !pack) {
        BL_SYS_LOG("getPackByDiskGuid failed,hr = %X\n", static_cast<unsigned>(hr));
        return BlObtained(pack, hr);
    }
    // Records are appended to the caller's list without clearing it, so the filter below also
    // drops earlier entries that have no extent on this disk.
    hr = _getVolInfobByPack(pack.get(), volumes);
    pack.reset();
    if (hr != S_OK) {
        BL_SYS_LOG("_getVolInfobByPack failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // Erasing through the returned iterator keeps the loop valid. A span over disks 1 and 2,
    // listed for disk 2, stays in the list; a simple volume on disk 1 is removed. A volume whose
    // plexes could not be read has no extents, so it is always removed.
    for (auto it = volumes.begin(); it != volumes.end();) {
        bool on_disk = false;
        for (const BlVdsVolumePlexInfo& plex : it->plexes) {
            if (SameGuid(plex.diskId, disk_id)) {
                on_disk = true;
                break;
            }
        }
        it = on_disk ? it + 1 : volumes.erase(it);
    }
    return 0;
}

// Each enumerated object is queried for its volume interface and built into a fresh record. A
// volume that cannot be read returns its code from the callback, and the records already pushed
// stay in the list.
int BlVdsVolumeMgr::_getVolInfobByPack(IVdsPack* pack, std::vector<BlVdsVolumeInfo>& volumes) {
    volumes.reserve(kVolumesExpected);
    BlComPtr<IEnumVdsObject> enum_volumes;
    HRESULT hr = BlObtained(enum_volumes, pack->QueryVolumes(enum_volumes.put()));
    if (hr != S_OK) {
        BL_SYS_LOG("QueryVolumes failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    return BlWalkVdsObjects(
        enum_volumes.get(), BL_WALK_LOG("pEnumVolume->Next  failed,hr = %X\n"), [&](IUnknown* unknown) {
            BlComPtr<IVdsVolume> volume;
            HRESULT got = BlObtained(volume, unknown->QueryInterface(IID_IVdsVolume, volume.put_void()));
            if (got != S_OK) {
                BL_SYS_LOG("pVolumeUnk->QueryInterface IID_IVdsVolume failed,hr = %X\n",
                           static_cast<unsigned>(got));
                return got;
            }
            BlVdsVolumeInfo info;
            got = _getVolumeInfo(volume.get(), info);
            if (got != S_OK) {
                BL_SYS_LOG("_getVolumeInfo failed,hr = %X\n", static_cast<unsigned>(got));
                return got;
            }
            volumes.push_back(std::move(info));
            return 0;
        });
}

// Only a failure of the basic properties fails the record. File-system and plex failures are only
// logged: the record keeps freeSize 0, fsType 0, no access paths or no plexes, and 0 is still
// returned.
int BlVdsVolumeMgr::_getVolumeInfo(IVdsVolume* volume, BlVdsVolumeInfo& info) {
    HRESULT hr = fillVolumeInfo(volume, info);
    if (hr != S_OK) {
        BL_SYS_LOG("fillVolumeInfo failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = fillVolumeFileSystemInfo(volume, info);
    if (hr != S_OK) BL_SYS_LOG("fillVolumeFileSystemInfo failed,hr = %X\n", static_cast<unsigned>(hr));
    hr = fillVolumePlexInfo(volume, info);
    if (hr != S_OK) BL_SYS_LOG("fillVolumePlexInfo failed,hr = %X\n", static_cast<unsigned>(hr));
    return 0;
}

// The owner holds the property record the service allocates. The name is converted while the
// record is still alive; a null name leaves info.name as it was.
int BlVdsVolumeMgr::fillVolumeInfo(IVdsVolume* volume, BlVdsVolumeInfo& info) {
    BlTaskMemRecord<VDS_VOLUME_PROP> owned;
    HRESULT hr = volume->GetProperties(owned.put());
    if (hr != S_OK && hr != kPropertiesIncomplete) {
        BL_SYS_LOG("pVolume->GetProperties FAILED, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    const VDS_VOLUME_PROP& prop = *owned;
    info.volumeId = prop.id;
    info.volumeType = VolumeTypeOf(prop.type);
    info.status = prop.status;
    info.totalSize = prop.ullSize;
    if (prop.pwszName != nullptr) info.name = BlWideToAnsi(prop.pwszName);
    // The system and boot flags are separate bits of ulFlags, so a volume can carry both or
    // neither.
    info.isSystem = (prop.ulFlags & VDS_VF_SYSTEM_VOLUME) != 0;
    info.isBoot = (prop.ulFlags & VDS_VF_BOOT_VOLUME) != 0;
    return 0;
}

// File-system facts are reached only through the mount interface. Access paths are read only when
// the file-system properties succeeded. Only a failed interface query returns a failure code.
int BlVdsVolumeMgr::fillVolumeFileSystemInfo(IVdsVolume* volume, BlVdsVolumeInfo& info) {
    BlComPtr<IVdsVolumeMF> mf;
    HRESULT hr = BlObtained(mf, volume->QueryInterface(IID_IVdsVolumeMF, mf.put_void()));
    if (hr != S_OK) {
        BL_SYS_LOG("pVolume->QueryInterface  IID_IVdsVolumeMF failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = _getFileSystemProp(mf.get(), info);
    if (hr != S_OK) {
        BL_SYS_LOG("_getFileSystemProp failed,hr = %X\n", static_cast<unsigned>(hr));
    } else {
        _getVolumeAccessPath(mf.get(), info.accessPaths);
    }
    return 0;
}

int BlVdsVolumeMgr::_getFileSystemProp(IVdsVolumeMF* volume, BlVdsVolumeInfo& info) {
    BlTaskMemRecord<VDS_FILE_SYSTEM_PROP> prop;
    HRESULT hr = volume->GetFileSystemProperties(prop.put());
    if (hr != S_OK) {
        BL_SYS_LOG("GetFileSystemProperties failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // Free space is available units times unit size in 64 bits; for example, 1,000,000 units of
    // 4096 bytes give 4,096,000,000 bytes, which does not fit in 32 bits.
    info.freeSize = static_cast<uint64_t>(prop->ullAvailableAllocationUnits) * prop->ulAllocationUnitSize;
    info.fsType = 0;
    info.fsType = FsTypeOf(prop->type);
    return 0;
}

// Paths are appended to the list, not replacing it, and null entries are skipped. The text list
// owns the returned array and its strings.
int BlVdsVolumeMgr::_getVolumeAccessPath(IVdsVolumeMF* volume, std::vector<std::string>& paths) {
    BlTaskMemTextList list;
    HRESULT hr = volume->QueryAccessPaths(list.put(), list.put_count());
    if (hr != S_OK) {
        BL_SYS_LOG("tpVolumeMF->QueryAccessPaths,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    paths.reserve(paths.size() + static_cast<size_t>(list.size()));
    for (LONG i = 0; i < list.size(); ++i) {
        if (list[i] != nullptr) paths.push_back(BlWideToAnsi(list[i]));
    }
    return 0;
}

// Each extent of each plex becomes one record; a two-way mirror with one disk per plex gives two
// records with different plexId and diskId. stripeSize is overwritten by each plex whose
// properties can be read, so the last such plex sets it.
int BlVdsVolumeMgr::fillVolumePlexInfo(IVdsVolume* volume, BlVdsVolumeInfo& info) {
    BlComPtr<IEnumVdsObject> plexes;
    HRESULT hr = BlObtained(plexes, volume->QueryPlexes(plexes.put()));
    if (hr != S_OK) {
        BL_SYS_LOG("QueryPlexes failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    return BlWalkVdsObjects(plexes.get(), BL_WALK_UNREPORTED, [&](IUnknown* unknown) {
        BlComPtr<IVdsVolumePlex> plex;
        HRESULT got = BlObtained(plex, unknown->QueryInterface(IID_IVdsVolumePlex, plex.put_void()));
        if (got != S_OK) return got;
        VDS_VOLUME_PLEX_PROP prop;
        std::memset(&prop, 0, sizeof prop);
        if (plex->GetProperties(&prop) == S_OK) info.stripeSize = prop.ulStripeSize;
        BlTaskMem<VDS_DISK_EXTENT> extents;
        LONG count = 0;
        got = BlObtainedArray(extents, count, plex->QueryExtents(extents.put(), &count));
        if (got != S_OK) return got;
        // A negative count reserves nothing extra, and the loop below then adds no record.
        info.plexes.reserve(info.plexes.size() + static_cast<size_t>(count > 0 ? count : 0));
        for (LONG i = 0; i < count; ++i) {
            BlVdsVolumePlexInfo record;
            record.volumeId = extents[i].volumeId;
            record.plexId = extents[i].plexId;
            record.diskId = extents[i].diskId;
            record.offset = extents[i].ullOffset;
            record.size = extents[i].ullSize;
            info.plexes.push_back(record);
        }
        return 0;
    });
}

// The owner is emptied first, so every failure leaves it empty. The volume is fetched as a generic
// VDS_OT_VOLUME object and then queried for IVdsVolume.
int BlVdsVolumeMgr::_getVdsVolumeByVolid(IVdsService* service, GUID volume_id, BlComPtr<IVdsVolume>* volume) {
    volume->reset();
    BlComPtr<IUnknown> unknown;
    HRESULT hr = getObjectByService(service, volume_id, VDS_OT_VOLUME, &unknown);
    if (hr != S_OK) {
        BL_SYS_LOG("getObjectByService failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = unknown.QueryInterface(IID_IVdsVolume, volume);
    if (hr != S_OK) {
        BL_SYS_LOG("QueryInterface IID_IVdsVolume failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    return 0;
}

// *size is written only on success. FAILED lets success codes other than S_OK through, so a size
// read from incomplete properties is still reported.
int BlVdsVolumeMgr::vGetVolumeSize(IVdsService* service, const GUID& volume_id, uint64_t* size) {
    BlComPtr<IVdsVolume> volume;
    HRESULT hr = _getVdsVolumeByVolid(service, volume_id, &volume);
    if (hr != S_OK) {
        BL_SYS_LOG("get volume object failed, ret=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    BlTaskMemRecord<VDS_VOLUME_PROP> prop;
    hr = volume->GetProperties(prop.put());
    volume.reset();
    if (FAILED(hr)) {
        BL_SYS_LOG("pVolume->GetProperties FAILED, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    *size = prop->ullSize;
    return 0;
}

// One call fills 26 records, starting at 'A' and so covering A to Z. Only the letters whose bUsed
// is 1 are printed, each with that flag.
int BlVdsVolumeMgr::showAllDriveLetter(IVdsService* service) {
    VDS_DRIVE_LETTER_PROP letters[26];
    std::memset(letters, 0, sizeof letters);
    HRESULT hr = service->QueryDriveLetters(u'A', 26, letters);
    if (hr != S_OK) {
        BL_SYS_LOG("QueryDriveLetters failed, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    BlConsolePrintf("drive letter   |  is used\n");
    for (const VDS_DRIVE_LETTER_PROP& letter : letters) {
        if (letter.bUsed != 1) continue;
        // The letters are A to Z: one narrow character each.
        BlConsolePrintf("%-15c%6d\n", static_cast<char>(letter.wcLetter < 0x80 ? letter.wcLetter : '?'),
                        static_cast<int>(letter.bUsed));
    }
    return 0;
}

// ---------------------------------------------------------------- write side

int BlVdsVolumeMgr::mountVolume(IVdsService* service, const std::string& path, const GUID& volume_id) {
    // An S_FALSE from AddAccessPath still goes on to Mount, and the code from Mount is what the
    // caller gets back.
    BlComPtr<IVdsVolumeMF> mf;
    HRESULT hr = volumeMFOf(service, volume_id, &mf, __PRETTY_FUNCTION__);
    if (hr != S_OK) return hr;
    std::u16string wide = BlAnsiToWide(path);
    hr = mf->AddAccessPath(const_cast<WCHAR*>(wide.c_str()));
    if (hr != S_OK && hr != S_FALSE) {
        BL_SYS_LOG("failed to AddAccessPath failed, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = mf->Mount();
    if (hr != S_OK) BL_SYS_LOG("pVolumeMF->Mount failed, hr = %X\n", static_cast<unsigned>(hr));
    return hr;
}

// A one-character path gets ":\" added, so "E" becomes "E:\"; "E:" is passed as it is. The first
// failing path returns before Mount, and the paths added before it stay added.
int BlVdsVolumeMgr::mountVolume2(IVdsService* service, const std::vector<std::string>& paths,
                                 const GUID& volume_id) {
    BlComPtr<IVdsVolumeMF> mf;
    HRESULT hr = volumeMFOf(service, volume_id, &mf, __PRETTY_FUNCTION__);
    if (hr != S_OK) return hr;
    for (const std::string& given : paths) {
        std::string path = given;
        if (path.size() == 1) path += ":\\";
        std::u16string wide = BlAnsiToWide(path);
        hr = mf->AddAccessPath(const_cast<WCHAR*>(wide.c_str()));
        if (hr == S_FALSE) {
            BL_SYS_LOG("AddAccessPath is not complete, hr = %X\n", static_cast<unsigned>(hr));
        } else if (FAILED(hr)) {
            BL_SYS_LOG("failed to AddAccessPath failed, hr = %X\n", static_cast<unsigned>(hr));
            return hr;
        }
    }
    hr = mf->Mount();
    if (hr != S_OK) BL_SYS_LOG("pVolumeMF->Mount failed, hr = %X\n", static_cast<unsigned>(hr));
    return hr;
}

// On failure, the log line carries the caller's function name together with this file and line.
int BlVdsVolumeMgr::volumeMFOf(IVdsService* service, const GUID& volume_id, BlComPtr<IVdsVolumeMF>* mf,
                               const char* caller) {
    BlComPtr<IVdsVolume> volume;
    HRESULT hr = getVolByVolGuid(volume_id, service, &volume);
    if (hr != S_OK) {
        BlSysLogAt(__FILE__, __LINE__, caller, "getVolByVolGuid failed, hr = %X\n",
                   static_cast<unsigned>(hr));
        return hr;
    }
    hr = volume.QueryInterface(IID_IVdsVolumeMF, mf);
    if (hr != S_OK) {
        BlSysLogAt(__FILE__, __LINE__, caller, "pVolume->QueryInterface IID_IVdsVolumeMF failed, hr = %X\n",
                   static_cast<unsigned>(hr));
    }
    return hr;
}

// Each access path is deleted before the dismount; failures to list or delete them are ignored.
// Dismount is then called forced and not permanent.
int BlVdsVolumeMgr::_dismountVolume(IVdsVolume* volume) {
    BlComPtr<IVdsVolumeMF> mf;
    HRESULT hr = BlObtained(mf, volume->QueryInterface(IID_IVdsVolumeMF, mf.put_void()));
    if (hr != S_OK) {
        BL_SYS_LOG("pVolume->QueryInterface IID_IVdsVolumeMF FAILED, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    BlTaskMemTextList list;
    if (mf->QueryAccessPaths(list.put(), list.put_count()) == S_OK) {
        BL_SYS_LOG("delete Access path\n");
        for (LONG i = 0; i < list.size(); ++i) {
            if (list[i] != nullptr) mf->DeleteAccessPath(list[i], TRUE);
        }
    }
    // Frees the path strings before the dismount call.
    list.reset();
    hr = mf->Dismount(TRUE, FALSE);
    if (hr == kAlreadyDismounted) hr = 0;
    if (FAILED(hr)) BL_SYS_LOG("pVolumeMF->Dismount failed, hr = %X\n", static_cast<unsigned>(hr));
    return hr;
}

int BlVdsVolumeMgr::umountVolume(IVdsService* service, const GUID& volume_id) {
    BlComPtr<IVdsVolume> volume;
    HRESULT hr = getVolByVolGuid(volume_id, service, &volume);
    if (hr != S_OK) {
        BL_SYS_LOG("getVolByVolGuid FAILED, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = _dismountVolume(volume.get());
    volume.reset();
    if (hr != S_OK) BL_SYS_LOG("_dismountVolume FAILED, hr = %X\n", static_cast<unsigned>(hr));
    return hr;
}

// For example, "e", "E:" and "E:\" all give 'E'. "E\" gives 0 because the second character must be
// ':', and "EF", "1" and "" give 0 as well.
char BlVdsVolumeMgr::DriveLetterOf(const std::string& text) {
    if (text.empty() || text.size() > 3) return 0;
    if (!std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
    if (text.size() >= 2 && text[1] != ':') return 0;
    if (text.size() == 3 && text[2] != '\\') return 0;
    return static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
}

int BlVdsVolumeMgr::disMountVolumeByDriveLetter(IVdsService* service, std::string letter_text) {
    char letter = DriveLetterOf(letter_text);
    if (letter == 0) {
        // "unkown", "1".."4" or a volume label name no letter: dismounting by its first character would
        // hit an unrelated volume.
        BL_SYS_LOG("the name(%s) is not a drive letter, nothing dismounted\n", letter_text.c_str());
        return -1;
    }
    VDS_DRIVE_LETTER_PROP prop;
    std::memset(&prop, 0, sizeof prop);
    // Queries one record, starting at that letter, for the letter alone.
    HRESULT hr = service->QueryDriveLetters(static_cast<WCHAR>(letter), 1, &prop);
    if (hr != S_OK) {
        BL_SYS_LOG("QueryDriveLetters failed, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // A letter that no volume holds is not an error: the result is 0 and nothing is dismounted.
    if (prop.bUsed != 1) return 0;
    BlComPtr<IVdsVolume> volume;
    hr = getVolByVolGuid(prop.volumeId, service, &volume);
    if (hr != S_OK) {
        BL_SYS_LOG("getVolByVolGuid failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = _dismountVolume(volume.get());
    if (hr != S_OK) BL_SYS_LOG("_dismountVolume failed,hr = %X\n", static_cast<unsigned>(hr));
    return hr;
}

// Volumes are deleted in list order and the first failure stops the loop; volumes already deleted
// stay deleted. An empty list returns 0.
int BlVdsVolumeMgr::vDeleteVolume(IVdsService* service, std::vector<BlVdsVolumeInfo>& volumes) {
    for (const BlVdsVolumeInfo& info : volumes) {
        int hr = _DeleteVolume(service, info.volumeId);
        if (hr != S_OK) {
            BL_SYS_LOG("delete volume object failed,hr = %X\n", static_cast<unsigned>(hr));
            return hr;
        }
    }
    return 0;
}

int BlVdsVolumeMgr::_DeleteVolume(IVdsService* service, GUID volume_id) {
    BlComPtr<IVdsVolume> volume;
    HRESULT hr = _getVdsVolumeByVolid(service, volume_id, &volume);
    if (hr != S_OK) {
        BL_SYS_LOG("get volume object failed, ret=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    // Delete is asked with the force flag set.
    hr = volume->Delete(TRUE);
    if (hr != S_OK) BL_SYS_LOG("delete volume failed, ret=%X\n", static_cast<unsigned>(hr));
    return hr;
}

// Issues one Extend call with every disk as a member, each numbered by its position. The input
// array is sized first and filled once the volume is found. The async object is handed to
// releaseVdsAsync, whose code is returned.
int BlVdsVolumeMgr::vExtendVolume(IVdsService* service, std::vector<BlVdsCreateDynamicDiskPram>& disks,
                                  const GUID& volume_id) {
    std::vector<VDS_INPUT_DISK> inputs(disks.size());
    BlComPtr<IVdsVolume> volume;
    HRESULT hr = _getVdsVolumeByVolid(service, volume_id, &volume);
    if (hr != S_OK) {
        BL_SYS_LOG("get volume object failed, ret=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    for (size_t i = 0; i < disks.size(); ++i) {
        std::memset(&inputs[i], 0, sizeof inputs[i]);
        inputs[i].diskId = disks[i].diskId;
        inputs[i].ullSize = disks[i].size;
        inputs[i].memberIdx = static_cast<ULONG>(i);
    }
    BlComPtr<IVdsAsync> async;
    hr = BlObtained(async, volume->Extend(inputs.data(), static_cast<LONG>(inputs.size()), async.put()));
    if (hr != S_OK) {
        BL_SYS_LOG("extend volume failed, ret=%X\n", static_cast<unsigned>(hr));
    } else {
        hr = releaseVdsAsync(async.detach());
        if (hr != S_OK) BL_SYS_LOG("extend volume failed, ret=%X\n", static_cast<unsigned>(hr));
    }
    return hr;
}

// Issues one Extend call per disk, naming that disk's plex, each as member 0, and waits for each.
// The first failure stops the loop; extensions already done remain.
int BlVdsVolumeMgr::_vExtendVolume(IVdsVolume* volume, std::vector<BlVdsCreateDynamicDiskPram>& disks) {
    for (const BlVdsCreateDynamicDiskPram& disk : disks) {
        VDS_INPUT_DISK input;
        std::memset(&input, 0, sizeof input);
        input.diskId = disk.diskId;
        input.ullSize = disk.size;
        input.plexId = disk.plexId;
        input.memberIdx = 0;
        BlComPtr<IVdsAsync> async;
        HRESULT hr = BlObtained(async, volume->Extend(&input, 1, async.put()));
        if (hr != S_OK) {
            BL_SYS_LOG("extend volume failed, ret=%X\n", static_cast<unsigned>(hr));
            return hr;
        }
        hr = releaseVdsAsync(async.detach());
        if (hr != S_OK) {
            BL_SYS_LOG("extend volume failed, ret=%X\n", static_cast<unsigned>(hr));
            return hr;
        }
    }
    return 0;
}

// The first disk is skipped because the span was created on it alone. Each remaining disk is
// extended into the volume's first plex; for disks A, B and C, the volume is created on A and then
// grows onto B and C. Fewer than two disks does nothing and returns 0.
int BlVdsVolumeMgr::_vExtendSimpleAndSpanVolume(IUnknown* unknown,
                                                std::vector<BlVdsCreateDynamicDiskPram>& disks) {
    if (disks.size() < 2) return 0;
    std::vector<BlVdsCreateDynamicDiskPram> rest(disks.begin() + 1, disks.end());
    BlComPtr<IVdsVolume> volume;
    HRESULT hr = BlObtained(volume, unknown->QueryInterface(IID_IVdsVolume, volume.put_void()));
    if (hr != S_OK) {
        BL_SYS_LOG("QueryInterface IID_IVdsVolume failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    BlVdsVolumeInfo info;
    hr = fillVolumePlexInfo(volume.get(), info);
    if (FAILED(hr)) {
        BL_SYS_LOG("fillVolumePlexInfo failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    if (info.plexes.empty()) {
        BL_SYS_LOG("the disk has no plex\n");
        return -1;
    }
    for (BlVdsCreateDynamicDiskPram& disk : rest) disk.plexId = info.plexes[0].plexId;
    return _vExtendVolume(volume.get(), rest);
}

int BlVdsVolumeMgr::_vCreateDynamicVolume(IVdsPack* pack, BlVdsCreateDynamicVolumePram& param,
                                          BlComPtr<IUnknown>* created) {
    // The owner is emptied first, so every failure leaves it empty; a request with no disks fails
    // with -1 before the service is called.
    created->reset();
    if (param.disks.empty()) {
        BL_SYS_LOG("the volume request has no disk\n");
        return -1;
    }
    std::vector<VDS_INPUT_DISK> inputs(param.disks.size());
    for (size_t i = 0; i < param.disks.size(); ++i) {
        std::memset(&inputs[i], 0, sizeof inputs[i]);
        inputs[i].diskId = param.disks[i].diskId;
        inputs[i].ullSize = param.disks[i].size;
        inputs[i].memberIdx = static_cast<ULONG>(i);
    }
    // Only stripe and parity volumes pass a stripe size; every other type passes 0.
    ULONG stripe =
        (param.volumeType == VDS_VT_STRIPE || param.volumeType == VDS_VT_PARITY) ? param.stripeSize : 0;
    // A span is created on its first disk only; the other disks are added afterwards by
    // _vExtendSimpleAndSpanVolume.
    LONG count = param.volumeType == VDS_VT_SPAN ? 1 : static_cast<LONG>(inputs.size());
    BlComPtr<IVdsAsync> async;
    HRESULT hr = BlObtained(async, pack->CreateVolume(static_cast<VDS_VOLUME_TYPE>(param.volumeType),
                                                      inputs.data(), count, stripe, async.put()));
    if (hr != S_OK) {
        BL_SYS_LOG("create dynamic volume FAILED, hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    HRESULT operation = S_OK;
    VDS_ASYNC_OUTPUT output;
    std::memset(&output, 0, sizeof output);
    // Wait reports two codes: whether the wait worked and whether the operation worked. The wait
    // code is returned first, then the operation code, and -1 when the output is of the wrong type
    // or carries no volume.
    HRESULT waited = async->Wait(&operation, &output);
    async.reset();
    BlComPtr<IUnknown> volume(AsyncOutputInterface(output));
    if (FAILED(waited) || FAILED(operation) || output.type != VDS_ASYNCOUT_CREATEVOLUME || !volume) {
        if (FAILED(waited)) return waited;
        if (FAILED(operation)) return operation;
        return -1;
    }
    *created = std::move(volume);
    // Except for a span, the new volume is in the owner and 0 is returned. A span whose extension
    // fails keeps its volume in the owner but returns the extension's code.
    if (param.volumeType != VDS_VT_SPAN) return 0;
    hr = _vExtendSimpleAndSpanVolume(created->get(), param.disks);
    if (hr != S_OK) BL_SYS_LOG("_vExtendSimpleAndSpanVolume FAILED, hr = %X\n", static_cast<unsigned>(hr));
    return hr;
}

// The volume type here uses the service's numbering, not BlSanVolumeType. If formatting fails, the
// created volume is left unformatted. If adding the access path fails, info is still filled so the
// caller sees the new volume.
int BlVdsVolumeMgr::vcreateDynamicVolume(IVdsService* service, BlVdsCreateDynamicVolumePram& param,
                                         BlVdsVolumeInfo& info) {
    BlComPtr<IVdsPack> pack;
    HRESULT hr = getDynamicVdsPack(service, &pack);
    if (hr != S_OK || !pack) {
        BL_SYS_LOG("getDynamicVdsPack failed: hr=%X\n", static_cast<unsigned>(hr));
        return BlObtained(pack, hr);
    }
    BlComPtr<IUnknown> created;
    hr = _vCreateDynamicVolume(pack.get(), param, &created);
    pack.reset();
    if (hr != S_OK || !created) {
        BL_SYS_LOG("_vCreateDynamicVolume failed: hr=%X\n", static_cast<unsigned>(hr));
        // A success code that comes with no volume is turned into -1.
        return hr != S_OK ? hr : -1;
    }
    BlComPtr<IVdsVolume> volume;
    hr = created.QueryInterface(IID_IVdsVolume, &volume);
    created.reset();
    if (hr != S_OK) {
        BL_SYS_LOG("QueryInterface IID_IVdsVolume failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = _vFormartVolume(volume.get(), param.fsType);
    if (hr != S_OK) {
        BL_SYS_LOG("_vFormartVolume failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = _vAddAccessPath(volume.get(), param.accessPath);
    if (hr != S_OK) {
        _getVolumeInfo(volume.get(), info);
        BL_SYS_LOG("_vAddAccessPath failed: hr=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    hr = _getVolumeInfo(volume.get(), info);
    if (hr != S_OK) BL_SYS_LOG("_getVolumeInfo failed: hr=%X\n", static_cast<unsigned>(hr));
    return hr;
}

// Only 4 (FAT32) and 5 (NTFS) are formatted; any other value returns -1 before Format is called.
// The format uses a 512-byte allocation unit and is forced and quick, without compression.
int BlVdsVolumeMgr::_vFormartVolume(IVdsVolume* volume, int fs_type) {
    BlComPtr<IVdsVolumeMF> mf;
    HRESULT hr = BlObtained(mf, volume->QueryInterface(IID_IVdsVolumeMF, mf.put_void()));
    if (hr != S_OK) {
        BL_SYS_LOG("pVolume->QueryInterface  IID_IVdsVolumeMF failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    VDS_FILE_SYSTEM_TYPE type;
    if (fs_type == 4) {
        type = VDS_FST_FAT32;
    } else if (fs_type == 5) {
        type = VDS_FST_NTFS;
    } else {
        return -1;
    }
    // "新加卷" ("new volume") as UTF-16.
    static const WCHAR kLabel[] = {0x65B0, 0x52A0, 0x5377, 0};
    BlComPtr<IVdsAsync> async;
    hr = BlObtained(async, mf->Format(type, const_cast<WCHAR*>(kLabel), 512, TRUE, TRUE, FALSE, async.put()));
    mf.reset();
    // Waits for the format through the async object; its code is returned.
    if (hr == S_OK) hr = releaseVdsAsync(async.detach());
    return hr;
}

// An S_FALSE from AddAccessPath counts as success, and 0 is returned.
int BlVdsVolumeMgr::_vAddAccessPath(IVdsVolume* volume, const std::string& path) {
    BlComPtr<IVdsVolumeMF> mf;
    HRESULT hr = BlObtained(mf, volume->QueryInterface(IID_IVdsVolumeMF, mf.put_void()));
    if (hr != S_OK) {
        BL_SYS_LOG("pVolume->QueryInterface  IID_IVdsVolumeMF failed,hr = %X\n", static_cast<unsigned>(hr));
        return hr;
    }
    std::u16string wide = BlAnsiToWide(path);
    hr = mf->AddAccessPath(const_cast<WCHAR*>(wide.c_str()));
    mf.reset();
    if (hr == S_OK || hr == S_FALSE) return 0;
    BL_SYS_LOG("AddAccessPath  %s,hr = %X\n", path.c_str(), static_cast<unsigned>(hr));
    return hr;
}

// Each disk gets its own helper volume, and the helper's plex is then added to the target. The
// first failure stops the loop, and plexes already added stay with the target.
int BlVdsVolumeMgr::vExtendDynamicVolume(IVdsService* service, std::vector<BlVdsCreateDynamicDiskPram>& disks,
                                         const GUID& volume_id) {
    BlComPtr<IVdsPack> pack;
    HRESULT hr = getDynamicVdsPack(service, &pack);
    if (hr != S_OK) return hr;
    BlComPtr<IVdsVolume> target;
    hr = _getVdsVolumeByVolid(service, volume_id, &target);
    if (hr != S_OK) {
        BL_SYS_LOG("get volume object failed, ret=%X\n", static_cast<unsigned>(hr));
        return hr;
    }
    for (const BlVdsCreateDynamicDiskPram& disk : disks) {
        // A simple volume on this disk alone, whose plex then joins the target volume.
        BlVdsCreateDynamicVolumePram param;
        param.volumeType = VDS_VT_SIMPLE;
        // The stripe size is not used: _vCreateDynamicVolume passes 0 for a simple volume. The
        // helper gets no access path and no format.
        param.stripeSize = 512;
        param.disks = {disk};
        BlComPtr<IUnknown> created;
        hr = _vCreateDynamicVolume(pack.get(), param, &created);
        if (hr != S_OK) return hr;
        BlComPtr<IVdsVolume> helper;
        hr = created.QueryInterface(IID_IVdsVolume, &helper);
        created.reset();
        if (hr != S_OK) {
            BL_SYS_LOG("QueryInterface IID_IVdsVolume failed: hr=%X\n", static_cast<unsigned>(hr));
            return hr;
        }
        BlTaskMemRecord<VDS_VOLUME_PROP> prop;
        hr = helper->GetProperties(prop.put());
        // Incomplete properties are accepted, because only the helper's id is read from the
        // record.
        if (hr != S_OK && hr != VDS_S_PROPERTIES_INCOMPLETE) return hr;
        BlComPtr<IVdsAsync> async;
        hr = BlObtained(async, target->AddPlex(prop->id, async.put()));
        if (hr != S_OK) return hr;
        // The service may accept the plex and then fail to add it: that is a failure as well, and the
        // helper volume, which still holds its plex, stays as a failed AddPlex leaves it.
        hr = releaseVdsAsync(async.detach());
        if (hr != S_OK) {
            BL_SYS_LOG("add plex failed, ret=%X\n", static_cast<unsigned>(hr));
            return hr;
        }
        helper->Delete(TRUE);  // what is left of the helper volume; its plex now belongs to the target
    }
    return 0;
}

}  // namespace bl
