// The disk model of the simulated host: one record of the machine's storage that every disk facility reads
// and changes — the disk service (wh_vds.h), the device files and I/O controls (wh_device_file.h), raw
// drive access, the WMI disk rows (wh_com.h) and the iSCSI initiator.
//
// What it models:
// - Providers (one basic, one dynamic software provider), packs (a basic disk has a pack of its own, the
//   dynamic disks share the dynamic provider's pack), the disks in them or in none (unallocated).
// - Disks: number (gaps allowed), service id, device type, status (online, offline, failed, ...), read-only
//   flag, size and sector size, bus type, partition style, MBR signature or GPT disk id, partitions, and
//   the LUN information (vendor, product, serial — possibly none —, LUN bus type, signature GUID, device
//   identifiers of any length). Each disk's bytes live in a sparse image file below the host directory
//   (<dir>/disks/disk<N>.img, the size of the disk), created with the disk; the MBR of an MBR disk (its
//   signature at byte 440 and its partition table) is kept in the image too. A disk may instead stand
//   for a real Linux block device (`block_device`, e.g. a loop device): its bytes are that device's, which
//   is never created, resized or given an MBR by this layer.
// - Volumes: id, type (simple, span, stripe, mirror, parity), status, flags (system 0x1, boot 0x2), size,
//   device name, file system (type, allocation unit, free bytes, label), access paths ("X:\" drive roots
//   and mount folders, in order), mounted flag, plexes with their extents on disks.
// - An offline disk's volumes are not listed by the service and vanish from the drive and mount-point calls,
//   but keep their access paths in the record; they come back with them when the disk is online again.
// - The disk-change counter: raised by every change of the model (not by service polls or other changes of
//   the host), so that the service's notification thread can tell that disks changed, also in another
//   process. The notification thread reads `changes` (the most recent changes, with their counter values).
// - The iSCSI section: the initiator name, send-target portals, the targets each portal offers with the
//   disks (templates) each target brings when logged in, and the persistent logins. A logged-in target's
//   disks are disks of the model (with `iscsi_target` set); a target not logged in brings nothing.
// - The quorum disk: which disk (by serial) holds the quorum blocks, and at which offset.
//
// JSON: the section "storage" of host.json (format 2). A host directory in the old format (1, with raw
// "disks", "iscsi" and "quorum_disk" sections) is refused with a message naming `winhost_tool reset`.
//
// Every change goes through one UpdateHost step (or a HostTransaction), so a disk and its volumes change
// together; use the helpers below inside it.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

#include "winhost/wh_types.h"

namespace winhost {

struct HostState;

// Values follow the disk service's numbering (wh_vds.h): status VDS_DS_*, bus VDSBusType*, partition style
// VDS_PST_*, volume type VDS_VT_*, file system VDS_FST_*.

struct DiskIdentifierRecord {
    int32_t code_set = 1;  // 1 binary, 2 ASCII, 3 UTF-8
    int32_t type = 0;      // 3 FC port name (FCPH name), 8 SCSI name string, ...
    std::vector<uint8_t> bytes;  // any length, no terminator
};

struct DiskPartitionRecord {
    uint32_t number = 0;
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t flags = 0;  // VDS_PTF_SYSTEM
    // MBR
    uint8_t mbr_type = 0x07;
    bool active = false;  // boot indicator
    bool recognized = true;
    uint32_t hidden_sectors = 0;
    // GPT
    GUID gpt_type{};
    GUID gpt_id{};
    uint64_t gpt_attributes = 0;
    std::u16string gpt_name;  // at most 36 characters
};

struct DiskRecord {
    uint32_t number = 0;
    GUID id{};
    uint32_t device_type = 7;  // FILE_DEVICE_DISK; another value (2, a CD-ROM) is not a disk
    int32_t status = 1;        // VDS_DS_ONLINE
    bool read_only = false;
    bool removable = false;
    uint64_t size = 0;
    uint32_t bytes_per_sector = 512;
    int32_t bus_type = 11;         // VDSBusTypeSata
    int32_t partition_style = 1;   // VDS_PST_MBR
    uint32_t signature = 0;        // MBR
    GUID gpt_disk_id{};            // GPT
    uint64_t gpt_first_usable = 0;  // GPT: first usable byte offset and usable length
    uint64_t gpt_usable_length = 0;
    uint32_t gpt_max_partitions = 128;
    std::vector<DiskPartitionRecord> partitions;  // in offset order
    // LUN information
    std::string vendor = "VELBRIN";
    std::string product = "Virtual Disk";
    std::string revision = "1.0";
    bool has_serial = true;  // false: the LUN information carries no serial number at all
    std::string serial;
    int32_t lun_bus_type = -1;  // the LUN's own bus type; -1: the disk's
    GUID lun_signature{};       // the disk-signature GUID of the LUN information
    std::vector<DiskIdentifierRecord> identifiers;
    // Membership: the pack holding the disk (all zero: unallocated).
    GUID pack{};
    // Origin: the iSCSI target that brought the disk ("" for a disk of its own) and its LUN there.
    std::string iscsi_target;
    uint32_t iscsi_lun = 0;
    // Notes for people (shown by the host tool).
    std::string description;
    // A Linux block device ("/dev/loop3") holding the disk's bytes in place of the image file; "" for none.
    std::string block_device;
};

struct VolumeExtentRecord {
    uint32_t disk = 0;  // disk number
    uint64_t offset = 0;
    uint64_t size = 0;
    uint32_t member = 0;
};

struct PlexRecord {
    GUID id{};
    int32_t type = 10;  // VDS_VPT_SIMPLE
    uint32_t stripe_size = 0;
    std::vector<VolumeExtentRecord> extents;
};

struct VolumeRecord {
    GUID id{};
    int32_t type = 10;  // VDS_VT_SIMPLE
    int32_t status = 1;  // VDS_VS_ONLINE
    uint32_t flags = 0;  // VDS_VF_SYSTEM_VOLUME 0x1, VDS_VF_BOOT_VOLUME 0x2
    uint64_t size = 0;
    std::string device_name;  // "\\?\GLOBALROOT\Device\HarddiskVolumeK"
    int32_t fs_type = 4;       // VDS_FST_NTFS; 0 unknown, 1 raw (not formatted)
    uint32_t allocation_unit = 4096;
    uint64_t free_bytes = 0;
    std::string label;
    std::vector<std::string> access_paths;  // "X:\" and folders, in order
    bool mounted = true;
    std::vector<PlexRecord> plexes;
};

struct ProviderRecord {
    GUID id{};
    std::string name;  // holds "Basic Provider" or "Dynamic Provider"
    std::string version = "1.0";
    bool dynamic = false;
};

struct PackRecord {
    GUID id{};
    GUID provider{};
    std::string name;
    int32_t status = 1;  // VDS_PS_ONLINE
};

// A change of the model, as the notification thread delivers it.
struct DiskChangeRecord {
    uint64_t counter = 0;  // the disk-change counter after this change
    int32_t object_type = 0;  // VDS_NTT_*: 10 pack, 11 volume, 13 disk, 60 partition, 61 drive letter, ...
    uint32_t event = 0;       // VDS_NF_*
    GUID object{};            // the pack, volume or disk id
    uint64_t offset = 0;      // partition changes
    char16_t letter = 0;      // drive-letter changes
};

struct IscsiPortalRecord {
    std::string address;
    uint32_t port = 3260;
    std::string symbolic_name;
    std::string initiator_name;  // "" any initiator
    uint32_t initiator_port = 0xFFFFFFFFu;  // any port
};

struct IscsiTargetRecord {
    std::string iqn;
    std::string portal_address;  // the portal that offers it
    uint32_t portal_port = 3260;
    // The disks a login brings (their numbers are assigned at login unless fixed here).
    std::vector<DiskRecord> disks;
    std::vector<VolumeRecord> volumes;  // the volumes on those disks (extents name the template numbers)
};

struct IscsiLoginRecord {
    std::string target;  // iqn
    bool persistent = true;
};

struct IscsiSection {
    std::string initiator = "iqn.1991-05.com.microsoft:velbrin-host01";
    std::vector<IscsiPortalRecord> portals;
    std::vector<IscsiTargetRecord> targets;
    std::vector<IscsiLoginRecord> logins;  // the targets logged in now
    Json::Value extra = Json::Value(Json::objectValue);  // kept as given for the initiator's later use
};

struct QuorumDiskRecord {
    std::string serial;  // the LUN id the disk scan gives the quorum disk
    uint64_t offset = 0;
};

struct DiskModel {
    std::vector<ProviderRecord> providers;
    std::vector<PackRecord> packs;
    std::vector<DiskRecord> disks;  // in number order
    std::vector<VolumeRecord> volumes;
    uint64_t change_counter = 0;
    std::vector<DiskChangeRecord> changes;  // the most recent changes (at most 256)
    uint32_t next_volume_device = 1;        // K of the next "HarddiskVolumeK"
    bool journal = false;  // the disk service also writes its call journal to <hostdir>/vds_journal.log
    IscsiSection iscsi;
    QuorumDiskRecord quorum;

    DiskRecord* FindDisk(uint32_t number);
    const DiskRecord* FindDisk(uint32_t number) const;
    DiskRecord* FindDiskById(const GUID& id);
    const DiskRecord* FindDiskById(const GUID& id) const;
    VolumeRecord* FindVolume(const GUID& id);
    const VolumeRecord* FindVolume(const GUID& id) const;
    PackRecord* FindPack(const GUID& id);
    const PackRecord* FindPack(const GUID& id) const;
    const ProviderRecord* FindProvider(const GUID& id) const;
    const ProviderRecord* Provider(bool dynamic) const;  // the basic or dynamic provider, null when none
    // True when the disk is in a pack of the dynamic provider.
    bool IsDynamic(const DiskRecord& disk) const;
    // True when some extent of the volume lies on the disk.
    static bool VolumeOnDisk(const VolumeRecord& volume, uint32_t disk_number);
    // True when every disk under the volume is online (an offline disk's volumes are hidden).
    bool VolumeVisible(const VolumeRecord& volume) const;
    // True when the volume is flagged system or boot: the disk service keeps it mounted with its access paths.
    static bool IsSystemOrBootVolume(const VolumeRecord& volume);
    // True when a system or boot volume has an extent on the disk: the disk service keeps such a disk online.
    bool HoldsSystemOrBootVolume(uint32_t disk_number) const;
    // The volume that has the access path (case-insensitive; "E", "E:" and "E:\" name the same root), or null.
    VolumeRecord* FindVolumeByPath(const std::string& path);
    // Records a change: raises change_counter and keeps it in `changes`.
    void NoteChange(int32_t object_type, uint32_t event, const GUID& object, uint64_t offset = 0,
                    char16_t letter = 0);
};

// Brings a disk online or takes it offline with its volumes, noting every change (disk, volumes arriving or
// departing, drive letters). False when there is no such disk or it is neither online nor offline; true
// (nothing changed) when it already is in the wanted state. Call it inside one locked step.
bool SetDiskOnline(DiskModel& model, uint32_t disk_number, bool online);
// The same for the read-only flag.
bool SetDiskReadOnly(DiskModel& model, uint32_t disk_number, bool read_only);

// iSCSI sessions as they change the disks: a login of a target brings its disks (each keeps its number
// when free, else takes the next free one) and their volumes into the model, in basic packs of their
// own; a logout takes them away again and keeps their state (layout, signature, volumes) in the target
// for the next login. Both note every change. "" on success, else why not (no such target; a logout of
// a target not logged in). A login of a target already logged in changes nothing.
std::string IscsiLogin(DiskModel& model, const std::string& iqn, bool persistent);
std::string IscsiLogout(DiskModel& model, const std::string& iqn);

// Parses and writes the "storage" section. Parsing never throws; wrong members take their defaults.
void DiskModelFromJson(const Json::Value& value, DiskModel* model);
// Writes the section into the state file's text (wh_json_text.h), straight from the records: members in
// byte order of their names, as the rest of the state file.
class StyledText;
void WriteDiskModel(StyledText& out, const DiskModel& model);

// The default machine's storage (see winhost/README.md).
DiskModel DefaultDiskModel();

// A drive root "X:\" for the texts "X", "X:" and "X:\" (any case of X); "" for anything else.
std::string DriveRoot(const std::string& text);

// The host state's format number this build writes and reads; older directories are refused.
constexpr int kHostStateFormat = 2;

// ---- image files ----

// The sparse image file of a present disk of the selected host ("" when there is no such disk), created
// (sparse, the disk's size, with its MBR) when missing. Raw sector I/O on the disk goes to this file. For
// a disk that stands for a block device, that device's path (nothing is created).
std::string DiskImagePath(uint32_t disk_number);
// The same for a given host directory and state (no locking of its own: call it inside a step).
std::string DiskImagePathIn(const std::string& host_dir, const DiskModel& model, uint32_t disk_number);
// Creates every present disk's image that is missing (and the MBR of a new MBR image); block devices are
// left alone.
void EnsureDiskImages(const std::string& host_dir, const DiskModel& model);
// Writes the MBR signature into bytes 440-443 of the disk's image (little-endian). Neither touches a
// disk that stands for a block device (they act on the image file only).
bool WriteImageSignature(const std::string& host_dir, uint32_t disk_number, uint32_t signature);
// Reads bytes 440-443 of the disk's image.
bool ReadImageSignature(const std::string& host_dir, uint32_t disk_number, uint32_t* signature);

// ---- the disk-change counter ----

// The selected host's disk-change counter (0 when the host cannot be read).
uint64_t DiskChangeCounter();

// ---- helpers shared by the facilities and the host tool ----

// A GUID derived from a text, stable across runs (used for the default machine's ids and the host tool).
GUID GuidFromName(const std::string& name);
// "{XXXXXXXX-...}" upper case with braces (GuidToText of wh_com.h) and its reverse (braces optional).
bool TextToGuid(const std::string& text, GUID* guid);
bool GuidIsZero(const GUID& guid);
// UTF-8 <-> UTF-16 (the model keeps texts in UTF-8).
std::u16string Utf8ToUtf16(const std::string& text);
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace winhost
