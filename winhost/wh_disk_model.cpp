/*
 * Holds the simulated host's disk model: lookups over its disks, volumes, packs and providers; the
 * changes that take a disk online or offline, make it read-only, or log an iSCSI target in or out;
 * the JSON reading and writing of the whole model; and the sparse image files that back the disks.
 * Each change made here is logged through NoteChange, which stamps it with the next value of the
 * model's change counter and keeps only the newest 256 records. DiskModelFromJson reads back by
 * the same keys what WriteDiskModel writes, using defaults for absent members. A disk's image file
 * is created or resized on demand by DiskImagePathIn, DiskImagePath or EnsureDiskImages; a disk
 * that names a block device uses that device instead, and no image is made for it. Text helpers
 * for drive roots, name-derived GUIDs, GUID text and UTF-8/UTF-16 round out the file.
 */
#include "winhost/wh_disk_model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "winhost/wh_com.h"
#include "winhost/wh_host.h"
#include "winhost/wh_json_text.h"
#include "winhost/wh_state.h"

namespace winhost {

namespace {

// Upper bound on the change log kept in memory and in the state file; older records are dropped
// from the front.
constexpr size_t kMaxChanges = 256;

// Byte-wise comparison of the whole 16-byte GUID.
bool SameGuid(const GUID& a, const GUID& b) {
    return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}

// A GUID member in its text form; a missing or unreadable one gives the zero GUID.
GUID GetGuid(const Json::Value& v, const char* key) {
    // Zero-initialised so that a failed TextToGuid, which leaves its output untouched, yields the
    // zero GUID.
    GUID g{};
    TextToGuid(GetText(v, key), &g);
    return g;
}
// Lower-case hex, two digits per byte, so {0x0a, 0xff} gives "0aff"; FromHex reads it back for the
// identifiers array.
std::string Hex(const std::vector<uint8_t>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}
// Decodes pairs of hex digits in either case and stops at the first pair holding a non-hex
// character; an odd trailing digit is ignored. For example, "0aZ1" gives {0x0a} and "abc" gives
// {0xab}.
std::vector<uint8_t> FromHex(const std::string& text) {
    std::vector<uint8_t> out;
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = val(text[i]), lo = val(text[i + 1]);
        if (hi < 0 || lo < 0) break;
        out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    }
    return out;
}

// A non-object entry gives a default-constructed record; absent members take the defaults shown
// (MBR type 7, recognized true).
DiskPartitionRecord PartitionFromJson(const Json::Value& p) {
    DiskPartitionRecord r;
    if (!p.isObject()) return r;
    r.number = GetU32(p, "number", 0);
    r.offset = GetU64(p, "offset", 0);
    r.size = GetU64(p, "size", 0);
    r.flags = GetU32(p, "flags", 0);
    r.mbr_type = static_cast<uint8_t>(GetU32(p, "mbr_type", 7));
    r.active = GetBool(p, "active", false);
    r.recognized = GetBool(p, "recognized", true);
    r.hidden_sectors = GetU32(p, "hidden_sectors", 0);
    r.gpt_type = GetGuid(p, "gpt_type");
    r.gpt_id = GetGuid(p, "gpt_id");
    r.gpt_attributes = GetU64(p, "gpt_attributes", 0);
    r.gpt_name = Utf8ToUtf16(GetText(p, "gpt_name"));
    // Clipped to 36 UTF-16 units, the room of the Name field of PARTITION_INFORMATION_GPT.
    if (r.gpt_name.size() > 36) r.gpt_name.resize(36);
    return r;
}

// Reads one disk record; a non-object value gives a default record. Absent members take the
// defaults below, and vendor, product and revision keep the record's own defaults.
DiskRecord DiskFromJson(const Json::Value& d) {
    DiskRecord r;
    if (!d.isObject()) return r;
    r.number = GetU32(d, "number", 0);
    r.id = GetGuid(d, "id");
    r.device_type = GetU32(d, "device_type", 7);
    r.status = GetI32(d, "status", 1);
    r.read_only = GetBool(d, "read_only", false);
    r.removable = GetBool(d, "removable", false);
    r.size = GetU64(d, "size", 0);
    r.bytes_per_sector = GetU32(d, "bytes_per_sector", 512);
    // The sector size must be a non-zero power of two: 4096 is kept, while 0 or 520 become 512.
    // 520 & 519 is 512, which is non-zero, so 520 fails the test.
    if (r.bytes_per_sector == 0 || (r.bytes_per_sector & (r.bytes_per_sector - 1)) != 0) r.bytes_per_sector = 512;
    r.bus_type = GetI32(d, "bus_type", 11);
    r.partition_style = GetI32(d, "partition_style", 1);
    r.signature = GetU32(d, "signature", 0);
    r.gpt_disk_id = GetGuid(d, "gpt_disk_id");
    r.gpt_first_usable = GetU64(d, "gpt_first_usable", 0);
    r.gpt_usable_length = GetU64(d, "gpt_usable_length", 0);
    r.gpt_max_partitions = GetU32(d, "gpt_max_partitions", 128);
    for (const auto& p : GetArray(d, "partitions")) r.partitions.push_back(PartitionFromJson(p));
    r.vendor = GetText(d, "vendor", r.vendor);
    r.product = GetText(d, "product", r.product);
    r.revision = GetText(d, "revision", r.revision);
    r.has_serial = GetBool(d, "has_serial", true);
    r.serial = GetText(d, "serial");
    r.lun_bus_type = GetI32(d, "lun_bus_type", -1);
    r.lun_signature = GetGuid(d, "lun_signature");
    for (const auto& i : GetArray(d, "identifiers")) {
        if (!i.isObject()) continue;
        DiskIdentifierRecord id;
        id.code_set = GetI32(i, "code_set", 1);
        id.type = GetI32(i, "type", 0);
        // The identifier bytes are stored as hex text (see Hex); unreadable text gives fewer or no
        // bytes.
        id.bytes = FromHex(GetText(i, "hex"));
        r.identifiers.push_back(id);
    }
    r.pack = GetGuid(d, "pack");
    r.iscsi_target = GetText(d, "iscsi_target");
    r.iscsi_lun = GetU32(d, "iscsi_lun", 0);
    r.description = GetText(d, "description");
    r.block_device = GetText(d, "block_device");
    return r;
}

// Reads one volume record with its plexes and extents; non-object plexes and extents, and
// non-string access paths, are skipped.
VolumeRecord VolumeFromJson(const Json::Value& v) {
    VolumeRecord r;
    if (!v.isObject()) return r;
    r.id = GetGuid(v, "id");
    r.type = GetI32(v, "type", 10);
    r.status = GetI32(v, "status", 1);
    r.flags = GetU32(v, "flags", 0);
    r.size = GetU64(v, "size", 0);
    r.device_name = GetText(v, "device_name");
    r.fs_type = GetI32(v, "fs_type", 4);
    r.allocation_unit = GetU32(v, "allocation_unit", 4096);
    // A zero allocation unit from the file is replaced by the 4096 default.
    if (r.allocation_unit == 0) r.allocation_unit = 4096;
    r.free_bytes = GetU64(v, "free_bytes", 0);
    r.label = GetText(v, "label");
    for (const auto& p : GetArray(v, "access_paths"))
        if (p.isString()) r.access_paths.push_back(p.asString());
    r.mounted = GetBool(v, "mounted", true);
    for (const auto& p : GetArray(v, "plexes")) {
        if (!p.isObject()) continue;
        PlexRecord plex;
        plex.id = GetGuid(p, "id");
        plex.type = GetI32(p, "type", 10);
        plex.stripe_size = GetU32(p, "stripe_size", 0);
        for (const auto& e : GetArray(p, "extents")) {
            if (!e.isObject()) continue;
            plex.extents.push_back(VolumeExtentRecord{GetU32(e, "disk", 0), GetU64(e, "offset", 0),
                                                      GetU64(e, "size", 0), GetU32(e, "member", 0)});
        }
        r.plexes.push_back(plex);
    }
    return r;
}

}  // namespace

// ---------------------------------------------------------------- DiskModel

DiskRecord* DiskModel::FindDisk(uint32_t number) {
    for (auto& d : disks)
        if (d.number == number) return &d;
    return nullptr;
}
// The const overloads reuse the non-const search; the cast only lets that search run and changes
// nothing.
const DiskRecord* DiskModel::FindDisk(uint32_t number) const {
    return const_cast<DiskModel*>(this)->FindDisk(number);
}
DiskRecord* DiskModel::FindDiskById(const GUID& id) {
    for (auto& d : disks)
        if (SameGuid(d.id, id)) return &d;
    return nullptr;
}
const DiskRecord* DiskModel::FindDiskById(const GUID& id) const {
    return const_cast<DiskModel*>(this)->FindDiskById(id);
}
VolumeRecord* DiskModel::FindVolume(const GUID& id) {
    for (auto& v : volumes)
        if (SameGuid(v.id, id)) return &v;
    return nullptr;
}
const VolumeRecord* DiskModel::FindVolume(const GUID& id) const {
    return const_cast<DiskModel*>(this)->FindVolume(id);
}
PackRecord* DiskModel::FindPack(const GUID& id) {
    for (auto& p : packs)
        if (SameGuid(p.id, id)) return &p;
    return nullptr;
}
const PackRecord* DiskModel::FindPack(const GUID& id) const {
    return const_cast<DiskModel*>(this)->FindPack(id);
}
const ProviderRecord* DiskModel::FindProvider(const GUID& id) const {
    for (const auto& p : providers)
        if (SameGuid(p.id, id)) return &p;
    return nullptr;
}
// First provider whose dynamic flag matches, or null when the model has none of that kind.
const ProviderRecord* DiskModel::Provider(bool dynamic) const {
    for (const auto& p : providers)
        if (p.dynamic == dynamic) return &p;
    return nullptr;
}
// A disk counts as dynamic only when its pack exists and that pack's provider exists and is
// dynamic; a missing pack or provider means basic.
bool DiskModel::IsDynamic(const DiskRecord& disk) const {
    const PackRecord* pack = FindPack(disk.pack);
    if (!pack) return false;
    const ProviderRecord* provider = FindProvider(pack->provider);
    return provider && provider->dynamic;
}
// True when any extent of any plex lies on the disk, so a volume spanning several disks is on each
// of them.
bool DiskModel::VolumeOnDisk(const VolumeRecord& volume, uint32_t disk_number) {
    for (const auto& plex : volume.plexes)
        for (const auto& e : plex.extents)
            if (e.disk == disk_number) return true;
    return false;
}
// A volume is visible only if it has at least one extent and every extent's disk exists and is
// online (status 1). A volume with no extents, or with one extent on an offline or missing disk,
// is hidden.
bool DiskModel::VolumeVisible(const VolumeRecord& volume) const {
    bool any = false;
    for (const auto& plex : volume.plexes)
        for (const auto& e : plex.extents) {
            const DiskRecord* d = FindDisk(e.disk);
            if (!d || d->status != 1) return false;
            any = true;
        }
    return any;
}
bool DiskModel::IsSystemOrBootVolume(const VolumeRecord& volume) {
    // Either flag makes the volume count as system or boot.
    constexpr uint32_t kSystemOrBoot = 0x1 | 0x2;  // VDS_VF_SYSTEM_VOLUME, VDS_VF_BOOT_VOLUME
    return (volume.flags & kSystemOrBoot) != 0;
}
bool DiskModel::HoldsSystemOrBootVolume(uint32_t disk_number) const {
    for (const auto& v : volumes)
        if (IsSystemOrBootVolume(v) && VolumeOnDisk(v, disk_number)) return true;
    return false;
}
// A drive-letter path ("e", "E:", "e:/") is matched by its root against each access path's root,
// case-insensitively; any other path, such as a folder mount point, must equal an access path
// except for case. Returns the first matching volume, or null.
VolumeRecord* DiskModel::FindVolumeByPath(const std::string& path) {
    std::string root = DriveRoot(path);
    for (auto& v : volumes)
        for (const auto& p : v.access_paths) {
            if (!root.empty() ? EqualNoCase(DriveRoot(p), root) : EqualNoCase(p, path)) return &v;
        }
    return nullptr;
}
// Appends one change record under the next counter value; the counter only grows, even after old
// records are trimmed.
void DiskModel::NoteChange(int32_t object_type, uint32_t event, const GUID& object, uint64_t offset,
                           char16_t letter) {
    ++change_counter;
    DiskChangeRecord c;
    c.counter = change_counter;
    c.object_type = object_type;
    c.event = event;
    c.object = object;
    c.offset = offset;
    c.letter = letter;
    changes.push_back(c);
    // Keeps the newest kMaxChanges records: on the 257th push, the oldest one is erased.
    if (changes.size() > kMaxChanges) changes.erase(changes.begin(), changes.end() - kMaxChanges);
}

// Returns false for an unknown disk, or for a disk in any status other than online or offline. A
// disk already in the wanted state gives true and logs nothing.
bool SetDiskOnline(DiskModel& m, uint32_t number, bool online) {
    DiskRecord* d = m.FindDisk(number);
    if (!d) return false;
    int32_t wanted = online ? 1 : 4;  // VDS_DS_ONLINE, VDS_DS_OFFLINE
    if (d->status == wanted) return true;
    // Statuses other than online and offline cannot be switched here.
    if (d->status != 1 && d->status != 4) return false;
    // The volume ids visible before the switch; after it, only volumes whose visibility flipped
    // are reported. A volume that also lies on another offline disk stays hidden and logs nothing.
    std::vector<GUID> before;
    for (const auto& v : m.volumes)
        if (DiskModel::VolumeOnDisk(v, number) && m.VolumeVisible(v)) before.push_back(v.id);
    d->status = wanted;
    m.NoteChange(13, 10, d->id);  // disk modified
    for (const auto& v : m.volumes) {
        if (!DiskModel::VolumeOnDisk(v, number)) continue;
        bool was = false;
        for (const auto& id : before)
            if (SameGuid(id, v.id)) was = true;
        bool now = m.VolumeVisible(v);
        if (was == now) continue;
        m.NoteChange(11, now ? 4 : 5, v.id);  // volume arrives or departs
        // Each access path of a flipped volume gets its own record: a drive-letter path carries
        // the letter, while a folder path is logged without one.
        for (const auto& p : v.access_paths) {
            std::string root = DriveRoot(p);
            if (!root.empty())
                m.NoteChange(61, now ? 202 : 201, v.id, 0, static_cast<char16_t>(root[0]));
            else
                m.NoteChange(63, 205, v.id);
        }
    }
    return true;
}

// Logs a disk change only when the flag really changes; any existing disk gives true.
bool SetDiskReadOnly(DiskModel& m, uint32_t number, bool read_only) {
    DiskRecord* d = m.FindDisk(number);
    if (!d) return false;
    if (d->read_only != read_only) {
        d->read_only = read_only;
        m.NoteChange(13, 10, d->id);
    }
    return true;
}

namespace {

// Targets and logins are matched on their iqn without regard to case.
IscsiTargetRecord* FindTarget(DiskModel& m, const std::string& iqn) {
    for (auto& t : m.iscsi.targets)
        if (EqualNoCase(t.iqn, iqn)) return &t;
    return nullptr;
}

bool LoggedIn(const DiskModel& m, const std::string& iqn) {
    for (const auto& l : m.iscsi.logins)
        if (EqualNoCase(l.target, iqn)) return true;
    return false;
}

// Logs a volume's arrival or departure together with one record per access path, in the same
// pattern SetDiskOnline uses.
void NoteVolume(DiskModel& m, const VolumeRecord& v, bool arrive) {
    m.NoteChange(11, arrive ? 4 : 5, v.id);
    for (const auto& p : v.access_paths) {
        std::string root = DriveRoot(p);
        if (!root.empty())
            m.NoteChange(61, arrive ? 202 : 201, v.id, 0, static_cast<char16_t>(root[0]));
        else
            m.NoteChange(63, 205, v.id);
    }
}

}  // namespace

// Adds the target's saved disks and volumes to the model. It returns an empty text on success or
// when the target is already logged in, and an error text for an unknown target.
std::string IscsiLogin(DiskModel& m, const std::string& iqn, bool persistent) {
    IscsiTargetRecord* t = FindTarget(m, iqn);
    if (!t) return "no target " + iqn;
    if (LoggedIn(m, iqn)) return "";
    const ProviderRecord* basic = m.Provider(false);
    // A copy: the target's saved volumes are not changed by the renumbering below.
    std::vector<VolumeRecord> volumes = t->volumes;
    for (DiskRecord d : t->disks) {
        // A disk whose number is taken moves to the next free number. For example, a saved disk 4
        // becomes 6 when 4 and 5 are in use.
        uint32_t wanted = d.number, number = wanted;
        while (m.FindDisk(number)) ++number;
        d.number = number;
        d.iscsi_target = t->iqn;
        if (basic) {
            PackRecord pack;
            // The pack id is derived from the disk id, so a second login reuses the same pack and
            // does not add it again; the pack record is logged in either case.
            pack.id = GuidFromName(GuidToText(d.id) + "-pack");
            pack.provider = basic->id;
            if (!m.FindPack(pack.id)) m.packs.push_back(pack);
            d.pack = pack.id;
            m.NoteChange(10, 1, pack.id);
        }
        for (auto& v : volumes)
            for (auto& p : v.plexes)
                for (auto& e : p.extents)
                    if (e.disk == wanted) e.disk = number | 0x80000000u;  // marked: renumbered
        m.disks.push_back(d);
        m.NoteChange(13, 8, d.id);
    }
    // Keeps the model's disks ordered by number after the appends.
    std::sort(m.disks.begin(), m.disks.end(),
              [](const DiskRecord& a, const DiskRecord& b) { return a.number < b.number; });
    for (auto& v : volumes) {
        for (auto& p : v.plexes)
            for (auto& e : p.extents) e.disk &= 0x7FFFFFFFu;
        // A volume already in the model is kept as it is and not logged again.
        if (m.FindVolume(v.id)) continue;
        m.volumes.push_back(v);
        if (m.VolumeVisible(v)) NoteVolume(m, v, true);
    }
    m.iscsi.logins.push_back(IscsiLoginRecord{t->iqn, persistent});
    return "";
}

// Removes the target's disks, the volumes on them, and any basic packs left empty, then stores the
// disks and volumes back in the target. It returns an empty text on success and an error text for
// an unknown target or one that is not logged in.
std::string IscsiLogout(DiskModel& m, const std::string& iqn) {
    IscsiTargetRecord* t = FindTarget(m, iqn);
    if (!t) return "no target " + iqn;
    if (!LoggedIn(m, iqn)) return "the target " + iqn + " is not logged in";
    std::vector<DiskRecord> disks;
    std::vector<VolumeRecord> volumes;
    // Disks are taken by their iscsi_target field, so the numbers they carry now, including any
    // renumbering at login, are the ones saved.
    for (const auto& d : m.disks)
        if (EqualNoCase(d.iscsi_target, t->iqn)) disks.push_back(d);
    // A volume with an extent on any of these disks is removed, even if it also spans other disks;
    // its departure is logged only if it was visible.
    for (auto it = m.volumes.begin(); it != m.volumes.end();) {
        bool on = false;
        for (const auto& d : disks)
            if (DiskModel::VolumeOnDisk(*it, d.number)) on = true;
        if (on) {
            if (m.VolumeVisible(*it)) NoteVolume(m, *it, false);
            volumes.push_back(*it);
            it = m.volumes.erase(it);
        } else {
            ++it;
        }
    }
    for (const auto& d : disks) {
        m.disks.erase(std::remove_if(m.disks.begin(), m.disks.end(),
                                     [&](const DiskRecord& r) { return r.number == d.number; }),
                      m.disks.end());
        m.NoteChange(13, 9, d.id);
        bool used = false;
        for (const auto& other : m.disks)
            if (SameGuid(other.pack, d.pack)) used = true;
        const PackRecord* pack = m.FindPack(d.pack);
        const ProviderRecord* provider = pack ? m.FindProvider(pack->provider) : nullptr;
        // The pack is removed only when no remaining disk uses it and its provider is basic;
        // dynamic packs are kept.
        if (pack && !used && provider && !provider->dynamic) {
            GUID gone = d.pack;
            m.packs.erase(std::remove_if(m.packs.begin(), m.packs.end(),
                                         [&](const PackRecord& p) { return SameGuid(p.id, gone); }),
                          m.packs.end());
            m.NoteChange(10, 2, gone);
        }
    }
    // The target keeps what its disks hold now for the next login.
    t->disks = disks;
    // Cleared so that the next login assigns the disk the pack derived from its id.
    for (auto& d : t->disks) d.pack = GUID{};
    t->volumes = volumes;
    m.iscsi.logins.erase(std::remove_if(m.iscsi.logins.begin(), m.iscsi.logins.end(),
                                        [&](const IscsiLoginRecord& l) { return EqualNoCase(l.target, iqn); }),
                         m.iscsi.logins.end());
    return "";
}

// ---------------------------------------------------------------- JSON

void DiskModelFromJson(const Json::Value& v, DiskModel* model) {
    // Built in a local model and moved in at the end, so *model is always replaced whole; a
    // non-object value gives an empty model.
    DiskModel m;
    if (!v.isObject()) {
        *model = m;
        return;
    }
    for (const auto& p : GetArray(v, "providers")) {
        if (!p.isObject()) continue;
        ProviderRecord r;
        r.id = GetGuid(p, "id");
        r.name = GetText(p, "name");
        r.version = GetText(p, "version", "1.0");
        r.dynamic = GetBool(p, "dynamic", false);
        m.providers.push_back(r);
    }
    for (const auto& p : GetArray(v, "packs")) {
        if (!p.isObject()) continue;
        PackRecord r;
        r.id = GetGuid(p, "id");
        r.provider = GetGuid(p, "provider");
        r.name = GetText(p, "name");
        r.status = GetI32(p, "status", 1);
        m.packs.push_back(r);
    }
    for (const auto& d : GetArray(v, "disks")) m.disks.push_back(DiskFromJson(d));
    // Stable, so disks with the same number keep their order in the file.
    std::stable_sort(m.disks.begin(), m.disks.end(),
                     [](const DiskRecord& a, const DiskRecord& b) { return a.number < b.number; });
    for (const auto& vol : GetArray(v, "volumes")) m.volumes.push_back(VolumeFromJson(vol));
    m.change_counter = GetU64(v, "change_counter", 0);
    for (const auto& c : GetArray(v, "changes")) {
        if (!c.isObject()) continue;
        DiskChangeRecord r;
        r.counter = GetU64(c, "counter", 0);
        r.object_type = GetI32(c, "object_type", 0);
        r.event = GetU32(c, "event", 0);
        r.object = GetGuid(c, "object");
        r.offset = GetU64(c, "offset", 0);
        r.letter = static_cast<char16_t>(GetU32(c, "letter", 0));
        m.changes.push_back(r);
    }
    // The same trim as NoteChange, for a file that holds more than kMaxChanges records.
    if (m.changes.size() > kMaxChanges) m.changes.erase(m.changes.begin(), m.changes.end() - kMaxChanges);
    m.next_volume_device = GetU32(v, "next_volume_device", 1);
    m.journal = GetBool(v, "journal", false);

    const Json::Value& iscsi = v["iscsi"];
    if (iscsi.isObject()) {
        m.iscsi.initiator = GetText(iscsi, "initiator", m.iscsi.initiator);
        for (const auto& p : GetArray(iscsi, "portals")) {
            if (!p.isObject()) continue;
            IscsiPortalRecord r;
            r.address = GetText(p, "address");
            r.port = GetU32(p, "port", 3260);
            r.symbolic_name = GetText(p, "symbolic_name");
            r.initiator_name = GetText(p, "initiator_name");
            r.initiator_port = GetU32(p, "initiator_port", 0xFFFFFFFFu);
            m.iscsi.portals.push_back(r);
        }
        for (const auto& t : GetArray(iscsi, "targets")) {
            if (!t.isObject()) continue;
            IscsiTargetRecord r;
            r.iqn = GetText(t, "iqn");
            r.portal_address = GetText(t, "portal_address");
            r.portal_port = GetU32(t, "portal_port", 3260);
            for (const auto& d : GetArray(t, "disks")) r.disks.push_back(DiskFromJson(d));
            for (const auto& vol : GetArray(t, "volumes")) r.volumes.push_back(VolumeFromJson(vol));
            m.iscsi.targets.push_back(r);
        }
        for (const auto& l : GetArray(iscsi, "logins")) {
            if (!l.isObject()) continue;
            m.iscsi.logins.push_back(IscsiLoginRecord{GetText(l, "target"), GetBool(l, "persistent", true)});
        }
        // The extra object is copied as it stands; anything other than an object is dropped.
        if (iscsi["extra"].isObject()) m.iscsi.extra = iscsi["extra"];
    }
    const Json::Value& quorum = v["quorum"];
    if (quorum.isObject()) {
        m.quorum.serial = GetText(quorum, "serial");
        m.quorum.offset = GetU64(quorum, "offset", 0);
    }
    *model = std::move(m);
}

namespace {

// The records as the state file writes them: the members of each object in byte order of their names, with
// the layout of the rest of the file.
void WritePartition(StyledText& out, const DiskPartitionRecord& r) {
    out.BeginObject();
    out.Key("active");
    out.Bool(r.active);
    out.Key("flags");
    out.Unsigned(r.flags);
    out.Key("gpt_attributes");
    out.Unsigned(r.gpt_attributes);
    out.Key("gpt_id");
    out.Text(GuidToText(r.gpt_id));
    out.Key("gpt_name");
    out.Text(Utf16ToUtf8(r.gpt_name));
    out.Key("gpt_type");
    out.Text(GuidToText(r.gpt_type));
    out.Key("hidden_sectors");
    out.Unsigned(r.hidden_sectors);
    out.Key("mbr_type");
    out.Unsigned(r.mbr_type);
    out.Key("number");
    out.Unsigned(r.number);
    out.Key("offset");
    out.Unsigned(r.offset);
    out.Key("recognized");
    out.Bool(r.recognized);
    out.Key("size");
    out.Unsigned(r.size);
    out.EndObject();
}

void WriteDisk(StyledText& out, const DiskRecord& r) {
    out.BeginObject();
    // Omitted when empty, and DiskFromJson reads an absent key as empty, so disks without a device
    // round-trip unchanged.
    if (!r.block_device.empty()) {
        out.Key("block_device");
        out.Text(r.block_device);
    }
    out.Key("bus_type");
    out.Signed(r.bus_type);
    out.Key("bytes_per_sector");
    out.Unsigned(r.bytes_per_sector);
    out.Key("description");
    out.Text(r.description);
    out.Key("device_type");
    out.Unsigned(r.device_type);
    out.Key("gpt_disk_id");
    out.Text(GuidToText(r.gpt_disk_id));
    out.Key("gpt_first_usable");
    out.Unsigned(r.gpt_first_usable);
    out.Key("gpt_max_partitions");
    out.Unsigned(r.gpt_max_partitions);
    out.Key("gpt_usable_length");
    out.Unsigned(r.gpt_usable_length);
    out.Key("has_serial");
    out.Bool(r.has_serial);
    out.Key("id");
    out.Text(GuidToText(r.id));
    out.Key("identifiers");
    out.BeginArray();
    for (const auto& i : r.identifiers) {
        out.Element();
        out.BeginObject();
        out.Key("code_set");
        out.Signed(i.code_set);
        out.Key("hex");
        out.Text(Hex(i.bytes));
        out.Key("type");
        out.Signed(i.type);
        out.EndObject();
    }
    out.EndArray();
    out.Key("iscsi_lun");
    out.Unsigned(r.iscsi_lun);
    out.Key("iscsi_target");
    out.Text(r.iscsi_target);
    out.Key("lun_bus_type");
    out.Signed(r.lun_bus_type);
    out.Key("lun_signature");
    out.Text(GuidToText(r.lun_signature));
    out.Key("number");
    out.Unsigned(r.number);
    out.Key("pack");
    out.Text(GuidToText(r.pack));
    out.Key("partition_style");
    out.Signed(r.partition_style);
    out.Key("partitions");
    out.BeginArray();
    for (const auto& p : r.partitions) {
        out.Element();
        WritePartition(out, p);
    }
    out.EndArray();
    out.Key("product");
    out.Text(r.product);
    out.Key("read_only");
    out.Bool(r.read_only);
    out.Key("removable");
    out.Bool(r.removable);
    out.Key("revision");
    out.Text(r.revision);
    out.Key("serial");
    out.Text(r.serial);
    out.Key("signature");
    out.Unsigned(r.signature);
    out.Key("size");
    out.Unsigned(r.size);
    out.Key("status");
    out.Signed(r.status);
    out.Key("vendor");
    out.Text(r.vendor);
    out.EndObject();
}

void WriteVolume(StyledText& out, const VolumeRecord& r) {
    out.BeginObject();
    out.Key("access_paths");
    out.BeginArray();
    for (const auto& p : r.access_paths) {
        out.Element();
        out.Text(p);
    }
    out.EndArray();
    out.Key("allocation_unit");
    out.Unsigned(r.allocation_unit);
    out.Key("device_name");
    out.Text(r.device_name);
    out.Key("flags");
    out.Unsigned(r.flags);
    out.Key("free_bytes");
    out.Unsigned(r.free_bytes);
    out.Key("fs_type");
    out.Signed(r.fs_type);
    out.Key("id");
    out.Text(GuidToText(r.id));
    out.Key("label");
    out.Text(r.label);
    out.Key("mounted");
    out.Bool(r.mounted);
    out.Key("plexes");
    out.BeginArray();
    for (const auto& p : r.plexes) {
        out.Element();
        out.BeginObject();
        out.Key("extents");
        out.BeginArray();
        for (const auto& e : p.extents) {
            out.Element();
            out.BeginObject();
            out.Key("disk");
            out.Unsigned(e.disk);
            out.Key("member");
            out.Unsigned(e.member);
            out.Key("offset");
            out.Unsigned(e.offset);
            out.Key("size");
            out.Unsigned(e.size);
            out.EndObject();
        }
        out.EndArray();
        out.Key("id");
        out.Text(GuidToText(p.id));
        out.Key("stripe_size");
        out.Unsigned(p.stripe_size);
        out.Key("type");
        out.Signed(p.type);
        out.EndObject();
    }
    out.EndArray();
    out.Key("size");
    out.Unsigned(r.size);
    out.Key("status");
    out.Signed(r.status);
    out.Key("type");
    out.Signed(r.type);
    out.EndObject();
}

void WriteDisks(StyledText& out, const std::vector<DiskRecord>& disks) {
    out.BeginArray();
    for (const auto& d : disks) {
        out.Element();
        WriteDisk(out, d);
    }
    out.EndArray();
}

void WriteVolumes(StyledText& out, const std::vector<VolumeRecord>& volumes) {
    out.BeginArray();
    for (const auto& v : volumes) {
        out.Element();
        WriteVolume(out, v);
    }
    out.EndArray();
}

}  // namespace

// Writes the whole model as one object. The keys of every object come in byte order, "iscsi"
// before "journal" included, and the iSCSI targets carry their own disks and volumes through
// WriteDisks and WriteVolumes.
void WriteDiskModel(StyledText& out, const DiskModel& m) {
    out.BeginObject();
    out.Key("change_counter");
    out.Unsigned(m.change_counter);
    out.Key("changes");
    out.BeginArray();
    for (const auto& c : m.changes) {
        out.Element();
        out.BeginObject();
        out.Key("counter");
        out.Unsigned(c.counter);
        out.Key("event");
        out.Unsigned(c.event);
        out.Key("letter");
        out.Unsigned(static_cast<uint32_t>(c.letter));
        out.Key("object");
        out.Text(GuidToText(c.object));
        out.Key("object_type");
        out.Signed(c.object_type);
        out.Key("offset");
        out.Unsigned(c.offset);
        out.EndObject();
    }
    out.EndArray();
    out.Key("disks");
    WriteDisks(out, m.disks);
    out.Key("iscsi");
    out.BeginObject();
    out.Key("extra");
    // Written as it stands, whatever the stored value is.
    out.Value(m.iscsi.extra);
    out.Key("initiator");
    out.Text(m.iscsi.initiator);
    out.Key("logins");
    out.BeginArray();
    for (const auto& l : m.iscsi.logins) {
        out.Element();
        out.BeginObject();
        out.Key("persistent");
        out.Bool(l.persistent);
        out.Key("target");
        out.Text(l.target);
        out.EndObject();
    }
    out.EndArray();
    out.Key("portals");
    out.BeginArray();
    for (const auto& p : m.iscsi.portals) {
        out.Element();
        out.BeginObject();
        out.Key("address");
        out.Text(p.address);
        out.Key("initiator_name");
        out.Text(p.initiator_name);
        out.Key("initiator_port");
        out.Unsigned(p.initiator_port);
        out.Key("port");
        out.Unsigned(p.port);
        out.Key("symbolic_name");
        out.Text(p.symbolic_name);
        out.EndObject();
    }
    out.EndArray();
    out.Key("targets");
    out.BeginArray();
    for (const auto& t : m.iscsi.targets) {
        out.Element();
        out.BeginObject();
        out.Key("disks");
        WriteDisks(out, t.disks);
        out.Key("iqn");
        out.Text(t.iqn);
        out.Key("portal_address");
        out.Text(t.portal_address);
        out.Key("portal_port");
        out.Unsigned(t.portal_port);
        out.Key("volumes");
        WriteVolumes(out, t.volumes);
        out.EndObject();
    }
    out.EndArray();
    out.EndObject();
    out.Key("journal");
    out.Bool(m.journal);
    out.Key("next_volume_device");
    out.Unsigned(m.next_volume_device);
    out.Key("packs");
    out.BeginArray();
    for (const auto& p : m.packs) {
        out.Element();
        out.BeginObject();
        out.Key("id");
        out.Text(GuidToText(p.id));
        out.Key("name");
        out.Text(p.name);
        out.Key("provider");
        out.Text(GuidToText(p.provider));
        out.Key("status");
        out.Signed(p.status);
        out.EndObject();
    }
    out.EndArray();
    out.Key("providers");
    out.BeginArray();
    for (const auto& p : m.providers) {
        out.Element();
        out.BeginObject();
        out.Key("dynamic");
        out.Bool(p.dynamic);
        out.Key("id");
        out.Text(GuidToText(p.id));
        out.Key("name");
        out.Text(p.name);
        out.Key("version");
        out.Text(p.version);
        out.EndObject();
    }
    out.EndArray();
    out.Key("quorum");
    out.BeginObject();
    out.Key("offset");
    out.Unsigned(m.quorum.offset);
    out.Key("serial");
    out.Text(m.quorum.serial);
    out.EndObject();
    out.Key("volumes");
    WriteVolumes(out, m.volumes);
    out.EndObject();
}

// ---------------------------------------------------------------- texts and ids

std::string DriveRoot(const std::string& text) {
    // Accepts "X", "X:", "X:\" or "X:/" for any letter and returns the upper-case root "X:\";
    // anything else gives "". For example, "d:/" gives "D:\", while "D:\x" (four characters) and
    // "1:" give "".
    if (text.empty() || text.size() > 3 || !std::isalpha(static_cast<unsigned char>(text[0]))) return "";
    if (text.size() >= 2 && text[1] != ':') return "";
    if (text.size() == 3 && text[2] != '\\' && text[2] != '/') return "";
    std::string root(1, static_cast<char>(std::toupper(static_cast<unsigned char>(text[0]))));
    return root + ":\\";
}

// Derives a fixed GUID from a name, so the same name always gives the same id. Two FNV-1a-style
// hashes with different seeds are each mixed, then spread over the GUID's fields.
GUID GuidFromName(const std::string& name) {
    // FNV-1a over the name's bytes, starting from the given seed and using the 64-bit FNV prime.
    auto fnv = [&](uint64_t seed) {
        uint64_t h = seed;
        for (unsigned char c : name) {
            h ^= c;
            h *= 1099511628211ull;
        }
        return h;
    };
    auto mix = [](uint64_t z) {  // spreads every input bit over the whole word
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    uint64_t a = mix(fnv(1469598103934665603ull)), b = mix(fnv(0x9E3779B97F4A7C15ull));
    GUID g;
    g.Data1 = static_cast<uint32_t>(a >> 32);
    g.Data2 = static_cast<uint16_t>(a >> 16);
    // The top four bits of Data3 are set to 4 and the top two bits of Data4[0] to 10, the
    // version-4 and variant marks of the RFC 4122 layout.
    g.Data3 = static_cast<uint16_t>((a & 0x0FFFu) | 0x4000u);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(b >> (8 * i));
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3Fu) | 0x80u);
    return g;
}

// Accepts 36-character text, with or without surrounding braces, and hyphens at positions 8, 13,
// 18 and 23. The first three fields are read big-endian and Data4 byte by byte. It returns false
// and leaves *guid untouched on any other shape or digit.
bool TextToGuid(const std::string& text, GUID* guid) {
    std::string t = text;
    if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
    if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
    std::string hex;
    for (size_t i = 0; i < t.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
        hex += t[i];
    }
    std::vector<uint8_t> b = FromHex(hex);
    if (b.size() != 16) return false;
    guid->Data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
    guid->Data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
    guid->Data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
    for (int i = 0; i < 8; ++i) guid->Data4[i] = b[8 + i];
    return true;
}

// True only when all 16 bytes are zero.
bool GuidIsZero(const GUID& guid) {
    static const GUID zero{};
    return SameGuid(guid, zero);
}

// Decodes one to four byte sequences by their lead byte without checking the continuation bytes. A
// stray byte, or a sequence cut off at the end, gives U+FFFD and consumes one byte.
std::u16string Utf8ToUtf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 6 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
            len = 2;
        } else if ((c >> 4) == 14 && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
            len = 3;
        } else if ((c >> 3) == 30 && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
            len = 4;
        }
        i += len;
        // Code points above U+FFFF become a surrogate pair. For example, U+1F600 gives 0xF600
        // after the subtraction, so the pair is D800+0x3D = D83D and DC00+0x200 = DE00.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            // A value that decodes above U+10FFFF becomes U+FFFD.
            out += static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp);
        }
    }
    return out;
}

std::string Utf16ToUtf8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // Only a high surrogate directly followed by a low one is combined. A lone surrogate is
        // written as a three-byte sequence of its own value.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// ---------------------------------------------------------------- image files

namespace {

// Little-endian store, the byte order of the MBR fields below.
void PutU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The first sector of a new image: the MBR's signature, partition table and boot mark (MBR disks), or a
// protective entry (GPT disks).
std::vector<uint8_t> FirstSector(const DiskRecord& d) {
    // Offsets follow the standard MBR layout: the disk signature at 440, four 16-byte partition
    // entries from 446, and the 0x55 0xAA mark at 510. Offsets and counts are in 512-byte units
    // whatever the disk's sector size.
    std::vector<uint8_t> s(512, 0);
    // Model style 1 (MBR): only the first four partitions fit the table. Each entry gets the boot
    // flag, the type, the start sector and the sector count, with the count clamped to 32 bits.
    if (d.partition_style == 1) {
        PutU32(&s[440], d.signature);
        int slot = 0;
        for (const auto& p : d.partitions) {
            if (slot == 4) break;
            uint8_t* e = &s[446 + 16 * slot++];
            e[0] = p.active ? 0x80 : 0x00;
            e[4] = p.mbr_type;
            PutU32(e + 8, static_cast<uint32_t>(p.offset / 512));
            PutU32(e + 12, static_cast<uint32_t>(std::min<uint64_t>(p.size / 512, 0xFFFFFFFFull)));
        }
    } else if (d.partition_style == 2) {
        // Model style 2 (GPT): a single protective entry of type 0xEE from sector 1 to the end of
        // the disk, also clamped to 32 bits.
        uint8_t* e = &s[446];
        e[4] = 0xEE;
        PutU32(e + 8, 1);
        PutU32(e + 12, static_cast<uint32_t>(std::min<uint64_t>(d.size / 512 - 1, 0xFFFFFFFFull)));
    } else {
        // Any other style gives no sector, and the new image stays all zero.
        return {};
    }
    s[510] = 0x55;
    s[511] = 0xAA;
    return s;
}

std::string ImageFile(const std::string& host_dir, uint32_t number) {
    return host_dir + "/disks/disk" + std::to_string(number) + ".img";
}

// An existing image is only resized to the record's size, growing sparsely or cutting off the end,
// and its contents are kept. A new image is created at full size with the first sector written
// once.
bool MakeImage(const std::string& host_dir, const DiskRecord& d) {
    if (!d.block_device.empty()) return true;  // a real device: never created nor resized here
    std::string path = ImageFile(host_dir, d.number);
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        if (static_cast<uint64_t>(st.st_size) != d.size) {
            if (truncate(path.c_str(), static_cast<off_t>(d.size)) != 0) return false;
        }
        return true;
    }
    // The result is not checked: the directory may already exist, and a real failure shows up in
    // the open below.
    mkdir((host_dir + "/disks").c_str(), 0755);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // With O_EXCL, a file created in the meantime by another process gives EEXIST, which counts as
    // success.
    if (fd < 0) return errno == EEXIST;
    bool ok = ftruncate(fd, static_cast<off_t>(d.size)) == 0;
    std::vector<uint8_t> mbr = FirstSector(d);
    // A disk smaller than one sector gets no first sector.
    if (ok && !mbr.empty() && d.size >= 512) ok = pwrite(fd, mbr.data(), mbr.size(), 0) == 512;
    close(fd);
    return ok;
}

}  // namespace

// Returns "" for an unknown disk, an empty host directory or an image that cannot be made. A disk
// with a block device gives that device's path without touching any image.
std::string DiskImagePathIn(const std::string& host_dir, const DiskModel& model, uint32_t disk_number) {
    const DiskRecord* d = model.FindDisk(disk_number);
    if (!d || host_dir.empty()) return "";
    if (!d->block_device.empty()) return d->block_device;
    if (!MakeImage(host_dir, *d)) return "";
    return ImageFile(host_dir, disk_number);
}

void EnsureDiskImages(const std::string& host_dir, const DiskModel& model) {
    for (const auto& d : model.disks) MakeImage(host_dir, d);
}

// The same result as DiskImagePathIn for the current host directory. The record is copied out
// inside ReadHost so that the image is made after the callback returns; a failed read or an
// unknown disk gives "".
std::string DiskImagePath(uint32_t disk_number) {
    std::string dir = HostDir();
    DiskRecord disk;
    bool found = false;
    if (ReadHost([&](const HostState& s) {
            const DiskRecord* d = s.storage.FindDisk(disk_number);
            if (d) {
                disk = *d;
                found = true;
            }
        }) != ERROR_SUCCESS ||
        !found)
        return "";
    if (!disk.block_device.empty()) return disk.block_device;
    if (!MakeImage(dir, disk)) return "";
    return ImageFile(dir, disk_number);
}

// Writes the four signature bytes little-endian at offset 440 of an existing image file; it does
// not create the file and returns false when it cannot open it.
bool WriteImageSignature(const std::string& host_dir, uint32_t disk_number, uint32_t signature) {
    int fd = open(ImageFile(host_dir, disk_number).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t b[4];
    PutU32(b, signature);
    bool ok = pwrite(fd, b, 4, 440) == 4;
    close(fd);
    return ok;
}

// On failure *signature is left unchanged, so callers must check the result.
bool ReadImageSignature(const std::string& host_dir, uint32_t disk_number, uint32_t* signature) {
    int fd = open(ImageFile(host_dir, disk_number).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint8_t b[4];
    bool ok = pread(fd, b, 4, 440) == 4;
    close(fd);
    if (ok) *signature = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    return ok;
}

// Gives 0 when the host state cannot be read, because the callback then never runs.
uint64_t DiskChangeCounter() {
    uint64_t counter = 0;
    ReadHost([&](const HostState& s) { counter = s.storage.change_counter; });
    return counter;
}

}  // namespace winhost
