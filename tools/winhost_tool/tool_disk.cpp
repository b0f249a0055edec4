// winhost_tool's disk commands: show the host's disks, partitions and volumes, add, remove and change them,
// stage faults of the disk service and device calls, and show the disk service's call journal.
// Every change is one locked step of the host state, so a disk and its volumes change together and the
// disk service of every process (and its advise sinks) sees the change.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "winhost/winhost.h"

using namespace winhost;

// The extern declaration gives this namespace-scope const array external linkage, which it would
// otherwise lack.
extern const char kDiskUsage[];
const char kDiskUsage[] =
    "  disk list                              NUMBER STATUS STYLE BUS SIZE RO SERIAL DESCRIPTION\n"
    "  disk show N                            one disk with its partitions, LUN identifiers and volumes\n"
    "  disk online N | disk offline N         the disk and its volumes (offline volumes leave the drives)\n"
    "  disk readonly N on|off\n"
    "  disk add N SIZE [--bus fc|iscsi|sata|sas|scsi|usb] [--style mbr|gpt|raw] [--serial TEXT]\n"
    "           [--fc-name HEX] [--offline] [--signature N]   a new empty disk (SIZE: bytes, or with\n"
    "                                         M or G), in a basic pack of its own, with its image file\n"
    "           [--device /dev/BLOCK]         ... or standing for that real block device (its bytes, its\n"
    "                                         exclusive open; nothing is written to it on adding)\n"
    "  disk remove N                          the disk leaves with its volumes (its image is deleted)\n"
    "  disk set N KEY=VALUE ...               serial= has_serial=0|1 signature= bus= vendor= product=\n"
    "                                         device_type= status=online|offline|failed|missing\n"
    "  disk image N                           the disk's image file\n"
    "  disk changes                           the disk-change counter and the recent changes\n"
    "  disk fault METHOD ERROR [--disk N | --volume V] [--after N] [--times N]\n"
    "                                         a disk-service method (IVdsDisk::GetProperties, ...) or device\n"
    "                                         call (DeviceIoControl, ReadFile, ...) fails with ERROR (a\n"
    "                                         decimal or 0x hex code; positive codes such as 0x00042715 too)\n"
    "  disk journal on|off|show|clear         the disk service's call journal (vds_journal.log)\n"
    "  partition list N                       NUMBER OFFSET SIZE TYPE ACTIVE\n"
    "  volume list                            ID TYPE FS SIZE FREE MOUNTED SHOWN DISKS PATHS LABEL\n"
    "  volume path add|del VOLUME PATH        VOLUME: its id, or one of its paths (E: or E:\\)\n"
    "  volume mount VOLUME | volume dismount VOLUME\n"
    "  volume label VOLUME TEXT\n"
    "  iscsi list                             portals, targets with their disks, logins\n"
    "  iscsi login IQN [--once] | iscsi logout IQN   a target's disks arrive / leave (--once: not persistent)\n";

namespace {

// Prints the message on stderr and returns exit status 1, for a command that was understood but
// failed.
int DiskFail(const std::string& text) {
    std::cerr << "winhost_tool: " << text << "\n";
    return 1;
}

// Status 2 marks a usage error, distinct from the 1 that DiskFail returns.
int DiskUsage() {
    std::cerr << "usage: winhost_tool [--dir HOSTDIR] COMMAND ...\n" << kDiskUsage;
    return 2;
}

// The callback reports success to UpdateHost as an empty error text. A failure of UpdateHost
// itself is reported as a failed host change; otherwise a non-empty text from fn is printed with
// status 1.
int Change(const std::function<std::string(DiskModel&)>& fn) {
    std::string error;
    DWORD rc = UpdateHost([&](HostState& s) {
        error = fn(s.storage);
        return error.empty();
    });
    if (rc != ERROR_SUCCESS) return DiskFail("cannot change the host in " + HostDir());
    return error.empty() ? 0 : DiskFail(error);
}

// The result says only whether reading worked, so callers that search for something keep a flag of
// their own, as DiskShow does with found.
int Read(const std::function<void(const HostState&)>& fn) {
    if (ReadHost(fn) != ERROR_SUCCESS) return DiskFail("cannot read the host in " + HostDir());
    return 0;
}

// Base 0 accepts decimal, 0x hex and leading-zero octal, so 0x10 gives 16 and 010 gives 8. errno
// catches overflow, *end catches trailing text, and the '-' check rejects the negatives that
// strtoull would otherwise wrap to large values.
bool Number(const std::string& text, uint64_t* value) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || text[0] == '-') return false;
    *value = v;
    return true;
}

// Rejects anything above 0xFFFFFFFF, such as 4294967296.
bool U32(const std::string& text, uint32_t* value) {
    uint64_t v;
    if (!Number(text, &v) || v > 0xFFFFFFFFull) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// G and M scale by 1024 cubed and squared, so 4G gives 4294967296 and 12M gives 12582912. Zero, an
// empty number such as G alone, an unknown suffix such as 1T, and anything above 2^50 bytes all
// fail. The limit is divided by the scale so the product cannot overflow.
bool Size(std::string text, uint64_t* value) {
    uint64_t scale = 1;
    if (!text.empty() && (text.back() == 'G' || text.back() == 'g')) scale = 1024ull * 1024 * 1024;
    if (!text.empty() && (text.back() == 'M' || text.back() == 'm')) scale = 1024ull * 1024;
    if (scale != 1) text.pop_back();
    uint64_t v;
    if (!Number(text, &v) || v == 0 || v > (1ull << 50) / scale) return false;
    *value = v * scale;
    return true;
}

// Names for the status column; a code outside the six listed prints as unknown.
const char* StatusName(int32_t s) {
    switch (s) {
        case VDS_DS_ONLINE:
            return "online";
        case VDS_DS_OFFLINE:
            return "offline";
        case VDS_DS_FAILED:
            return "failed";
        case VDS_DS_MISSING:
            return "missing";
        case VDS_DS_NOT_READY:
            return "not-ready";
        case VDS_DS_NO_MEDIA:
            return "no-media";
        default:
            return "unknown";
    }
}

// Accepts only the four statuses that disk set can write; not-ready and no-media can be shown but
// not set.
bool StatusFromName(const std::string& n, int32_t* s) {
    if (n == "online") *s = VDS_DS_ONLINE;
    else if (n == "offline") *s = VDS_DS_OFFLINE;
    else if (n == "failed") *s = VDS_DS_FAILED;
    else if (n == "missing") *s = VDS_DS_MISSING;
    else return false;
    return true;
}

// Any style other than MBR or GPT, including the unknown style that --style raw sets, prints as
// raw.
const char* StyleName(int32_t s) {
    return s == VDS_PST_MBR ? "mbr" : s == VDS_PST_GPT ? "gpt" : "raw";
}

const char* BusName(int32_t b) {
    switch (b) {
        case VDSBusTypeFibre:
            return "fc";
        case VDSBusTypeiScsi:
            return "iscsi";
        case VDSBusTypeSata:
            return "sata";
        case VDSBusTypeSas:
            return "sas";
        case VDSBusTypeScsi:
            return "scsi";
        case VDSBusTypeUsb:
            return "usb";
        case VDSBusTypeAta:
            return "ata";
        default:
            return "other";
    }
}

// Writes *b only on a match, so DiskSet can pass the disk's own field and leave it untouched when
// the name is unknown.
bool BusFromName(const std::string& n, int32_t* b) {
    if (n == "fc") *b = VDSBusTypeFibre;
    else if (n == "iscsi") *b = VDSBusTypeiScsi;
    else if (n == "sata") *b = VDSBusTypeSata;
    else if (n == "sas") *b = VDSBusTypeSas;
    else if (n == "scsi") *b = VDSBusTypeScsi;
    else if (n == "usb") *b = VDSBusTypeUsb;
    else if (n == "ata") *b = VDSBusTypeAta;
    else return false;
    return true;
}

const char* FsName(int32_t f) {
    switch (f) {
        case VDS_FST_FAT:
            return "FAT";
        case VDS_FST_FAT32:
            return "FAT32";
        case VDS_FST_NTFS:
            return "NTFS";
        case VDS_FST_REFS:
            return "ReFS";
        case VDS_FST_RAW:
            return "RAW";
        default:
            return "unknown";
    }
}

// Two lowercase hex digits per byte; b has room for both and the NUL.
std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (uint8_t c : bytes) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

// Each pair is read through Number with a 0x prefix, so 5006 gives the bytes 0x50 and 0x06, while
// an odd length or a pair such as zz fails.
bool FromHex(const std::string& text, std::vector<uint8_t>* out) {
    if (text.empty() || text.size() % 2) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        uint64_t v;
        if (!Number("0x" + text.substr(i, 2), &v)) return false;
        out->push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// The separator goes only between items, so a and b joined with a comma give a,b.
std::string Join(const std::vector<std::string>& items, const char* sep) {
    std::string out;
    for (const auto& i : items) out += (out.empty() ? "" : sep) + i;
    return out;
}

// A volume named by its id or by one of its paths.
VolumeRecord* FindVolume(DiskModel& m, const std::string& name) {
    // Text that parses as a GUID is looked up by id only, never as a path.
    GUID id{};
    if (TextToGuid(name, &id)) return m.FindVolume(id);
    return m.FindVolumeByPath(name);
}

// Each extent of each plex is listed as disk@offset, for example 1@1048576, so a volume spanning
// two disks shows two entries. The tab-separated columns follow the volume list line of the usage
// text.
void PrintVolume(const DiskModel& m, const VolumeRecord& v) {
    std::vector<std::string> disks;
    for (const auto& p : v.plexes)
        for (const auto& e : p.extents) disks.push_back(std::to_string(e.disk) + "@" + std::to_string(e.offset));
    std::cout << GuidToText(v.id) << "\t" << v.type << "\t" << FsName(v.fs_type) << "\t" << v.size << "\t"
              << v.free_bytes << "\t" << (v.mounted ? "mounted" : "dismounted") << "\t"
              << (m.VolumeVisible(v) ? "shown" : "hidden") << "\t" << Join(disks, ",") << "\t"
              << Join(v.access_paths, ",") << "\t" << v.label << "\n";
}

// A disk without a serial shows -, while one with an empty serial shows '', so the two stay
// distinct.
int DiskList() {
    return Read([](const HostState& s) {
        for (const auto& d : s.storage.disks)
            std::cout << d.number << "\t" << StatusName(d.status) << "\t" << StyleName(d.partition_style) << "\t"
                      << BusName(d.bus_type) << "\t" << d.size << "\t" << (d.read_only ? "ro" : "rw") << "\t"
                      << (d.has_serial ? "'" + d.serial + "'" : "-") << "\t" << d.description << "\n";
    });
}

// found carries the search result out of the Read callback. A read failure's status is returned
// before the no-disk check.
int DiskShow(uint32_t number) {
    bool found = false;
    int rc = Read([&](const HostState& s) {
        const DiskModel& m = s.storage;
        const DiskRecord* d = m.FindDisk(number);
        if (!d) return;
        found = true;
        std::cout << "disk " << d->number << " " << GuidToText(d->id) << " (" << d->description << ")\n"
                  << "  status " << StatusName(d->status) << (d->read_only ? ", read-only" : "") << ", "
                  << StyleName(d->partition_style) << ", bus " << BusName(d->bus_type) << ", " << d->size
                  << " bytes, " << d->bytes_per_sector << " per sector"
                  << (m.IsDynamic(*d) ? ", dynamic" : "") << "\n";
        if (!d->block_device.empty()) std::cout << "  block device " << d->block_device << "\n";
        // Only MBR disks show a signature and only GPT disks a disk id; a raw disk shows neither.
        if (d->partition_style == VDS_PST_MBR) {
            char sig[16];
            std::snprintf(sig, sizeof sig, "0x%08X", d->signature);
            std::cout << "  signature " << sig << "\n";
        } else if (d->partition_style == VDS_PST_GPT) {
            std::cout << "  gpt disk id " << GuidToText(d->gpt_disk_id) << "\n";
        }
        std::cout << "  lun: vendor '" << d->vendor << "' product '" << d->product << "' serial "
                  << (d->has_serial ? "'" + d->serial + "'" : "(none)") << "\n";
        for (const auto& i : d->identifiers)
            std::cout << "  identifier code-set " << i.code_set << " type " << i.type << " " << Hex(i.bytes)
                      << "\n";
        if (!d->iscsi_target.empty()) std::cout << "  from iSCSI target " << d->iscsi_target << "\n";
        for (const auto& p : d->partitions)
            std::cout << "  partition " << p.number << " offset " << p.offset << " size " << p.size
                      << (d->partition_style == VDS_PST_GPT ? " type " + GuidToText(p.gpt_type)
                                                            : " type " + std::to_string(p.mbr_type))
                      << (p.active ? " active" : "") << "\n";
        for (const auto& v : m.volumes)
            if (DiskModel::VolumeOnDisk(v, number)) {
                std::cout << "  volume ";
                PrintVolume(m, v);
            }
    });
    if (rc) return rc;
    return found ? 0 : DiskFail("no disk " + std::to_string(number));
}

// a[0] is the verb, a[1] the number and a[2] the size; options start at index 3.
int DiskAdd(const std::vector<std::string>& a) {
    uint32_t number;
    uint64_t size;
    if (a.size() < 3 || !U32(a[1], &number) || !Size(a[2], &size)) return DiskUsage();
    DiskRecord d;
    d.number = number;
    d.size = size;
    d.description = "added by winhost_tool";
    d.serial = "VBTOOL" + std::to_string(number);
    // The name includes the process id and the time in seconds, so a disk added again under the
    // same number gets a different name. The LUN signature and pack id below are derived from the
    // resulting id.
    d.id = GuidFromName("winhost-tool-disk-" + std::to_string(number) + "-" + std::to_string(getpid()) + "-" +
                        std::to_string(time(nullptr)));
    d.lun_signature = GuidFromName(GuidToText(d.id));
    // Unless --signature is given, the MBR signature is the first 32-bit field of the id.
    d.signature = d.id.Data1;
    for (size_t i = 3; i < a.size(); ++i) {
        const std::string& o = a[i];
        // An option that needs a value takes the next argument through ++i. If it is given last
        // without its value, it falls to the final branch and gives the usage.
        bool has_value = i + 1 < a.size();
        if (o == "--offline") {
            d.status = VDS_DS_OFFLINE;
        } else if (o == "--bus" && has_value) {
            if (!BusFromName(a[++i], &d.bus_type)) return DiskUsage();
        } else if (o == "--style" && has_value) {
            const std::string& st = a[++i];
            // raw maps to the unknown style; any other word leaves -1, which gives the usage.
            d.partition_style = st == "mbr" ? VDS_PST_MBR : st == "gpt" ? VDS_PST_GPT : st == "raw" ? VDS_PST_UNKNOWN : -1;
            if (d.partition_style < 0) return DiskUsage();
        } else if (o == "--serial" && has_value) {
            d.serial = a[++i];
        } else if (o == "--fc-name" && has_value) {
            DiskIdentifierRecord id;
            id.code_set = VDSStorageIdCodeSetBinary;
            id.type = VDSStorageIdTypeFCPHName;
            if (!FromHex(a[++i], &id.bytes)) return DiskUsage();
            d.identifiers.push_back(id);
        } else if (o == "--signature" && has_value) {
            if (!U32(a[++i], &d.signature)) return DiskUsage();
        } else if (o == "--device" && has_value) {
            d.block_device = a[++i];
            struct stat st;
            // stat follows the path, which must name a block device; nothing is opened or written
            // here.
            if (stat(d.block_device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
                return DiskFail(d.block_device + " is not a block device");
        } else {
            return DiskUsage();
        }
    }
    // The usable range starts at 17408 bytes (34 sectors of 512) and leaves out 34304 bytes (67
    // sectors). A 1G disk gets 1073741824 - 34304 = 1073707520 usable bytes, and a disk of 34304
    // bytes or less gets 0.
    if (d.partition_style == VDS_PST_GPT) {
        d.gpt_disk_id = GuidFromName(GuidToText(d.id) + "gpt");
        d.gpt_first_usable = 17408;
        d.gpt_usable_length = size > 34304 ? size - 34304 : 0;
    }
    DiskModel after;
    // When a basic provider exists, the disk gets a pack of its own, noted as arriving before the
    // disk; without one, d.pack keeps its initial value.
    int rc = Change([&](DiskModel& m) -> std::string {
        if (m.FindDisk(number)) return "disk " + std::to_string(number) + " exists";
        const ProviderRecord* basic = m.Provider(false);
        if (basic) {
            PackRecord pack;
            pack.id = GuidFromName(GuidToText(d.id) + "pack");
            pack.provider = basic->id;
            m.packs.push_back(pack);
            d.pack = pack.id;
            m.NoteChange(VDS_NTT_PACK, VDS_NF_PACK_ARRIVE, pack.id);
        }
        m.disks.push_back(d);
        // Disks stay ordered by number, the order that disk list prints.
        std::sort(m.disks.begin(), m.disks.end(),
                  [](const DiskRecord& x, const DiskRecord& y) { return x.number < y.number; });
        m.NoteChange(VDS_NTT_DISK, VDS_NF_DISK_ARRIVE, d.id);
        // A copy of the changed model is kept so that the image can be made after the host lock is
        // released.
        after = m;
        return "";
    });
    if (rc) return rc;
    // Remove a stale image of an earlier disk with this number, then create the new one.
    unlink((HostDir() + "/disks/disk" + std::to_string(number) + ".img").c_str());
    // An empty path from DiskImagePathIn is reported as a failure; by then the disk is already
    // recorded in the host.
    if (DiskImagePathIn(HostDir(), after, number).empty()) return DiskFail("cannot create the disk's image");
    return 0;
}

// Volumes with any extent on the disk depart first, each with its note, and then the disk. Its
// pack goes only when no remaining disk uses it and its provider is not dynamic, so a dynamic pack
// outlives its last disk.
int DiskRemove(uint32_t number) {
    int rc = Change([&](DiskModel& m) -> std::string {
        auto it = std::find_if(m.disks.begin(), m.disks.end(), [&](const DiskRecord& d) { return d.number == number; });
        if (it == m.disks.end()) return "no disk " + std::to_string(number);
        // Copied before the erase, which invalidates it.
        GUID id = it->id, pack = it->pack;
        for (auto v = m.volumes.begin(); v != m.volumes.end();) {
            if (DiskModel::VolumeOnDisk(*v, number)) {
                m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_DEPART, v->id);
                v = m.volumes.erase(v);
            } else {
                ++v;
            }
        }
        m.disks.erase(it);
        m.NoteChange(VDS_NTT_DISK, VDS_NF_DISK_DEPART, id);
        bool used = false;
        for (const auto& d : m.disks)
            if (d.pack == pack) used = true;
        const PackRecord* p = m.FindPack(pack);
        const ProviderRecord* provider = p ? m.FindProvider(p->provider) : nullptr;
        if (p && !used && provider && !provider->dynamic) {
            m.packs.erase(std::remove_if(m.packs.begin(), m.packs.end(),
                                         [&](const PackRecord& r) { return r.id == pack; }),
                          m.packs.end());
            m.NoteChange(VDS_NTT_PACK, VDS_NF_PACK_DEPART, pack);
        }
        return "";
    });
    if (rc) return rc;
    // The image is deleted only after the change succeeded, so naming an unknown disk leaves the
    // files alone.
    unlink((HostDir() + "/disks/disk" + std::to_string(number) + ".img").c_str());
    return 0;
}

// The pairs are applied in order within one change, and the first pair that is malformed or whose
// value does not parse stops it with an error. For example, signature=abc gives unknown setting
// signature=abc, and so does bus=xyz, because the bus branch is empty and BusFromName writes the
// field itself.
int DiskSet(uint32_t number, const std::vector<std::string>& pairs) {
    return Change([&](DiskModel& m) -> std::string {
        DiskRecord* d = m.FindDisk(number);
        if (!d) return "no disk " + std::to_string(number);
        for (const auto& pair : pairs) {
            size_t eq = pair.find('=');
            if (eq == std::string::npos) return "not KEY=VALUE: " + pair;
            std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
            uint32_t n = 0;
            if (key == "serial") {
                d->serial = value;
                d->has_serial = true;
            } else if (key == "has_serial" && (value == "0" || value == "1")) {
                d->has_serial = value == "1";
            } else if (key == "signature" && U32(value, &n)) {
                d->signature = n;
            } else if (key == "bus" && BusFromName(value, &d->bus_type)) {
            } else if (key == "vendor") {
                d->vendor = value;
            } else if (key == "product") {
                d->product = value;
            } else if (key == "device_type" && U32(value, &n)) {
                d->device_type = n;
            } else if (key == "status") {
                int32_t st;
                if (!StatusFromName(value, &st)) return "unknown status " + value;
                // A move between online and offline goes through SetDiskOnline, the same path as
                // disk online and disk offline. Any other change, such as to failed or missing,
                // only sets the status field.
                if ((st == VDS_DS_ONLINE || st == VDS_DS_OFFLINE) &&
                    (d->status == VDS_DS_ONLINE || d->status == VDS_DS_OFFLINE)) {
                    SetDiskOnline(m, number, st == VDS_DS_ONLINE);
                    // Looked up again because SetDiskOnline receives the whole model, and the
                    // earlier pointer may no longer be valid.
                    d = m.FindDisk(number);
                } else {
                    d->status = st;
                }
            } else {
                return "unknown setting " + pair;
            }
        }
        // One modify note covers all the pairs. For an MBR disk the signature is written into its
        // image as well, even when only other keys changed.
        m.NoteChange(VDS_NTT_DISK, VDS_NF_DISK_MODIFY, d->id);
        if (d->partition_style == VDS_PST_MBR) WriteImageSignature(HostDir(), number, d->signature);
        return "";
    });
}

// Exact argument counts select the subcommand; anything else, extra words included, gives the
// usage.
int VolumeCommand(const std::vector<std::string>& a) {
    if (a.size() == 1 && a[0] == "list")
        return Read([](const HostState& s) {
            for (const auto& v : s.storage.volumes) PrintVolume(s.storage, v);
        });
    if (a.size() == 4 && a[0] == "path" && (a[1] == "add" || a[1] == "del")) {
        bool add = a[1] == "add";
        std::string path = a[3];
        return Change([&](DiskModel& m) -> std::string {
            VolumeRecord* v = FindVolume(m, a[2]);
            if (!v) return "no volume " + a[2];
            std::string root = DriveRoot(path);
            std::string stored = root.empty() ? path : root;
            auto same = [&](const std::string& p) {
                return root.empty() ? EqualNoCase(p, stored) : EqualNoCase(DriveRoot(p), root);
            };
            auto it = std::find_if(v->access_paths.begin(), v->access_paths.end(), same);
            if (add) {
                // Adding a path the volume already has succeeds with no note.
                if (it != v->access_paths.end()) return "";
                // The path must not be in use by another volume that is shown; a hidden volume
                // holding it does not block the add.
                for (const auto& other : m.volumes)
                    if (&other != v && m.VolumeVisible(other))
                        for (const auto& p : other.access_paths)
                            if (same(p)) return path + " is in use by " + GuidToText(other.id);
                v->access_paths.push_back(stored);
            } else {
                if (it == v->access_paths.end()) return "the volume has no path " + path;
                v->access_paths.erase(it);
            }
            // A drive letter is noted with its letter, root[0], such as E; any other path gives a
            // mount point change.
            if (!root.empty())
                m.NoteChange(VDS_NTT_DRIVE_LETTER, add ? VDS_NF_DRIVE_LETTER_ASSIGN : VDS_NF_DRIVE_LETTER_FREE,
                             v->id, 0, static_cast<char16_t>(root[0]));
            else
                m.NoteChange(VDS_NTT_MOUNT_POINT, VDS_NF_MOUNT_POINTS_CHANGE, v->id);
            return "";
        });
    }
    if (a.size() == 2 && (a[0] == "mount" || a[0] == "dismount")) {
        bool mount = a[0] == "mount";
        return Change([&](DiskModel& m) -> std::string {
            VolumeRecord* v = FindVolume(m, a[1]);
            if (!v) return "no volume " + a[1];
            // No note is made when the volume is already in the requested state.
            if (v->mounted != mount) {
                v->mounted = mount;
                m.NoteChange(VDS_NTT_VOLUME, VDS_NF_VOLUME_MODIFY, v->id);
            }
            return "";
        });
    }
    if (a.size() == 3 && a[0] == "label") {
        return Change([&](DiskModel& m) -> std::string {
            VolumeRecord* v = FindVolume(m, a[1]);
            if (!v) return "no volume " + a[1];
            v->label = a[2];
            // A label change is noted as a file system change, even when the text is unchanged.
            m.NoteChange(VDS_NTT_FILE_SYSTEM, VDS_NF_FILE_SYSTEM_MODIFY, v->id);
            return "";
        });
    }
    return DiskUsage();
}

// All arguments are checked before the host lock is taken. The fault is stored in the host's call
// table under METHOD or METHOD@object, replacing any earlier fault with the same key.
int FaultCommand(const std::vector<std::string>& a) {
    // disk fault METHOD ERROR [--disk N | --volume V] [--after N] [--times N]
    if (a.size() < 3) return DiskUsage();
    std::string name = a[1];
    uint32_t error;
    if (!U32(a[2], &error)) return DiskUsage();
    CallFault fault;
    fault.error = error;
    std::string object;
    // Options come in pairs, and a lone last option or an unknown one gives the usage. When
    // --after or --times is left out, the value CallFault starts with is kept.
    for (size_t i = 3; i < a.size(); i += 2) {
        if (i + 1 >= a.size()) return DiskUsage();
        uint32_t n;
        if (a[i] == "--disk" && U32(a[i + 1], &n)) {
            object = "disk" + std::to_string(n);
        } else if (a[i] == "--volume") {
            object = a[i + 1];
        } else if (a[i] == "--after" && U32(a[i + 1], &n)) {
            fault.after = static_cast<int32_t>(n);
        } else if (a[i] == "--times" && a[i + 1] == "-1") {
            // -1 is matched in its own branch because U32 rejects negative text.
            fault.times = -1;
        } else if (a[i] == "--times" && U32(a[i + 1], &n)) {
            fault.times = static_cast<int32_t>(n);
        } else {
            return DiskUsage();
        }
    }
    DWORD rc = UpdateHost([&](HostState& s) {
        std::string key = name;
        if (!object.empty()) {
            // A volume named by a path is staged by its id.
            GUID id{};
            // A disk object stays as diskN, and a GUID is rewritten in the form GuidToText gives.
            // Any other text is taken as a path and replaced by its volume's id, or kept as given
            // when no volume has that path.
            if (object.rfind("disk", 0) != 0 && !TextToGuid(object, &id)) {
                VolumeRecord* v = s.storage.FindVolumeByPath(object);
                if (v) object = GuidToText(v->id);
            } else if (TextToGuid(object, &id)) {
                object = GuidToText(id);
            }
            key += "@" + object;
        }
        s.faults.calls[key] = fault;
        return true;
    });
    return rc == ERROR_SUCCESS ? 0 : DiskFail("cannot change the host in " + HostDir());
}

// on and off are stored in the host model under the host lock; clear and show act on the journal
// file directly, without that lock.
int JournalCommand(const std::string& what) {
    std::string path = HostDir() + "/vds_journal.log";
    if (what == "on" || what == "off")
        return Change([&](DiskModel& m) -> std::string {
            m.journal = what == "on";
            return "";
        });
    if (what == "clear") {
        unlink(path.c_str());
        return 0;
    }
    if (what == "show") {
        // A missing journal file prints nothing and still returns 0.
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) std::cout << line << "\n";
        return 0;
    }
    return DiskUsage();
}

int IscsiList() {
    return Read([](const HostState& s) {
        const IscsiSection& i = s.storage.iscsi;
        std::cout << "initiator " << i.initiator << "\n";
        for (const auto& p : i.portals) std::cout << "portal " << p.address << ":" << p.port << "\n";
        for (const auto& t : i.targets) {
            // A target shows as logged-in when any login names its IQN.
            bool in = false;
            for (const auto& l : i.logins)
                if (l.target == t.iqn) in = true;
            std::cout << "target " << t.iqn << " at " << t.portal_address << ":" << t.portal_port
                      << (in ? " logged-in" : " not-logged-in") << "\n";
            for (const auto& d : t.disks)
                std::cout << "  disk " << d.number << " " << d.size << " bytes serial '" << d.serial << "'\n";
        }
        for (const auto& l : i.logins)
            std::cout << "login " << l.target << (l.persistent ? " persistent" : "") << "\n";
    });
}

}  // namespace

// The disk commands: "disk ...", "partition ...", "volume ...", "iscsi ..." (the first word is `group`).
int DiskCommand(const std::string& group, const std::vector<std::string>& a) {
    // Dispatches on group. For the disk commands, a[0] is the verb and a[1] the disk number
    // wherever one is taken.
    if (group == "volume") return VolumeCommand(a);
    if (group == "iscsi") {
        if (a.size() == 1 && a[0] == "list") return IscsiList();
        std::string dir = HostDir();
        // login IQN passes true for persistence; login IQN --once passes false.
        if ((a.size() == 2 || (a.size() == 3 && a[2] == "--once")) && a[0] == "login") {
            DiskModel after;
            int rc = Change([&](DiskModel& m) {
                std::string error = IscsiLogin(m, a[1], a.size() == 2);
                after = m;
                return error;
            });
            // EnsureDiskImages runs only after a successful login, on the copied model, once the
            // host lock is released.
            if (rc == 0) EnsureDiskImages(dir, after);
            return rc;
        }
        if (a.size() == 2 && a[0] == "logout") return Change([&](DiskModel& m) { return IscsiLogout(m, a[1]); });
        return DiskUsage();
    }
    if (group == "partition") {
        uint32_t n;
        // Needs exactly list and a parsable disk number; an unknown disk is reported after the
        // read.
        if (a.size() != 2 || a[0] != "list" || !U32(a[1], &n)) return DiskUsage();
        bool found = false;
        int rc = Read([&](const HostState& s) {
            const DiskRecord* d = s.storage.FindDisk(n);
            if (!d) return;
            found = true;
            for (const auto& p : d->partitions)
                std::cout << p.number << "\t" << p.offset << "\t" << p.size << "\t"
                          << (d->partition_style == VDS_PST_GPT ? GuidToText(p.gpt_type) : std::to_string(p.mbr_type))
                          << "\t" << (p.active ? "active" : "-") << "\n";
        });
        return rc ? rc : found ? 0 : DiskFail("no disk " + a[1]);
    }
    if (a.empty()) return DiskUsage();
    const std::string& verb = a[0];
    uint32_t number = 0;
    // has_number is computed once for every verb that takes a disk number; when the number does
    // not parse, those verbs give the usage.
    bool has_number = a.size() >= 2 && U32(a[1], &number);
    if (verb == "list" && a.size() == 1) return DiskList();
    if (verb == "changes" && a.size() == 1)
        return Read([](const HostState& s) {
            std::cout << "counter " << s.storage.change_counter << "\n";
            for (const auto& c : s.storage.changes)
                std::cout << c.counter << "\t" << c.object_type << "\t" << c.event << "\t" << GuidToText(c.object)
                          << "\n";
        });
    if (verb == "show" && a.size() == 2 && has_number) return DiskShow(number);
    if ((verb == "online" || verb == "offline") && a.size() == 2 && has_number) {
        bool online = verb == "online";
        return Change([&](DiskModel& m) -> std::string {
            if (!m.FindDisk(number)) return "no disk " + a[1];
            // SetDiskOnline fails for a disk in neither state, such as one set to failed.
            return SetDiskOnline(m, number, online) ? "" : "disk " + a[1] + " is neither online nor offline";
        });
    }
    if (verb == "readonly" && a.size() == 3 && has_number && (a[2] == "on" || a[2] == "off")) {
        return Change([&](DiskModel& m) -> std::string {
            return SetDiskReadOnly(m, number, a[2] == "on") ? "" : "no disk " + a[1];
        });
    }
    // add and fault receive the whole argument list, verb included, and parse it themselves.
    if (verb == "add") return DiskAdd(a);
    if (verb == "remove" && a.size() == 2 && has_number) return DiskRemove(number);
    if (verb == "set" && a.size() >= 3 && has_number)
        return DiskSet(number, std::vector<std::string>(a.begin() + 2, a.end()));
    if (verb == "image" && a.size() == 2 && has_number) {
        // An empty path from DiskImagePath is taken to mean the disk is unknown.
        std::string path = DiskImagePath(number);
        if (path.empty()) return DiskFail("no disk " + a[1]);
        std::cout << path << "\n";
        return 0;
    }
    if (verb == "fault") return FaultCommand(a);
    if (verb == "journal" && a.size() == 2) return JournalCommand(a[1]);
    return DiskUsage();
}
