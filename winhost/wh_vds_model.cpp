// The disk service's reading of the disk model: the lookups kept per state of the model, and the geometry
// of a disk (its used and free ranges, its MBR in the image).
#include <fcntl.h>
#include <unistd.h>

#include "winhost/wh_vds_internal.h"

namespace winhost {
namespace vds {

// The lookups for the state being read, or null when the state may change under the reader (then the
// callers search the model themselves).
const ModelIndex* IndexOf(const DiskModel& m) {
    const uint64_t snapshot = ReadSnapshot();
    if (snapshot == 0) return nullptr;
    static auto* index = new ModelIndex;  // never destroyed: the notification thread may read at exit
    if (index->snapshot != snapshot || index->model != &m) {
        index->Build(m);
        index->snapshot = snapshot;
        index->model = &m;
    }
    return index;
}

const DiskRecord* FindDisk(const DiskModel& m, uint32_t number) {
    const ModelIndex* index = IndexOf(m);
    if (!index) return m.FindDisk(number);
    const DiskRecord* const* d = index->disk_by_number.First(number);
    return d ? *d : nullptr;
}

const DiskRecord* FindDiskById(const DiskModel& m, const GUID& id) {
    const ModelIndex* index = IndexOf(m);
    if (!index) return m.FindDiskById(id);
    const DiskRecord* const* d = index->disk_by_id.First(id);
    return d ? *d : nullptr;
}

// The volume with the id when the service shows it (every disk under it online), else null.
const VolumeRecord* FindVisibleVolume(const DiskModel& m, const GUID& id) {
    const ModelIndex* index = IndexOf(m);
    if (!index) {
        const VolumeRecord* v = m.FindVolume(id);
        return v && m.VolumeVisible(*v) ? v : nullptr;
    }
    const auto* v = index->volume_by_id.First(id);
    return v && v->second ? v->first : nullptr;
}

bool IsDynamic(const DiskModel& m, const DiskRecord& d) {
    const ModelIndex* index = IndexOf(m);
    if (!index) return m.IsDynamic(d);
    const bool* dynamic = index->pack_dynamic.First(d.pack);
    return dynamic && *dynamic;
}

// The usable byte range of a disk for partitions or dynamic extents.
Range UsableRange(const DiskRecord& d) {
    if (d.partition_style == VDS_PST_GPT && d.gpt_usable_length)
        return {d.gpt_first_usable, d.gpt_first_usable + d.gpt_usable_length};
    uint64_t end = d.size;
    return {std::min<uint64_t>(kMiB, end), end};
}

// Used ranges of a disk, sorted: its partitions for a basic disk, the volume extents for a dynamic one.
std::vector<Range> UsedRanges(const DiskModel& m, const DiskRecord& d) {
    std::vector<Range> used;
    if (IsDynamic(m, d)) {
        ForEachExtentOn(m, d.number,
                        [&](const VolumeRecord&, const PlexRecord&, const VolumeExtentRecord& e) {
                            used.push_back({e.offset, e.offset + e.size});
                        });
    } else {
        used.reserve(d.partitions.size());
        for (const auto& p : d.partitions) used.push_back({p.offset, p.offset + p.size});
    }
    std::sort(used.begin(), used.end(), [](const Range& a, const Range& b) { return a.begin < b.begin; });
    return used;
}

std::vector<Range> FreeRanges(const DiskModel& m, const DiskRecord& d) {
    Range usable = UsableRange(d);
    if (IsDynamic(m, d))
        usable.end = d.size > 2 * kMiB ? d.size - kMiB : usable.end;  // LDM database at the end
    std::vector<Range> kept;  // the gaps between used ranges, of 1 MiB or more
    auto gap = [&kept](uint64_t begin, uint64_t end) {
        if (end - begin >= kMiB) kept.push_back({begin, end});
    };
    uint64_t at = usable.begin;
    for (const auto& r : UsedRanges(m, d)) {
        if (r.begin > at && r.begin <= usable.end) gap(at, r.begin);
        at = std::max(at, r.end);
    }
    if (usable.end > at) gap(at, usable.end);
    return kept;
}

// The first free place of `size` bytes on the disk; false when there is none.
bool FindFree(const DiskModel& m, const DiskRecord& d, uint64_t size, uint64_t* offset) {
    for (const auto& g : FreeRanges(m, d))
        if (g.end - g.begin >= size) {
            *offset = g.begin;
            return true;
        }
    return false;
}

// The volume of a basic partition: the volume with an extent at the partition's offset on that disk.
VolumeRecord* VolumeAtPartition(DiskModel& m, uint32_t disk, uint64_t offset) {
    for (auto& v : m.volumes)
        for (const auto& p : v.plexes)
            for (const auto& e : p.extents)
                if (e.disk == disk && e.offset == offset) return &v;
    return nullptr;
}

void NoteVolumeLetters(DiskModel& m, const VolumeRecord& v, uint32_t event) {
    for (const auto& p : v.access_paths) {
        std::string root = DriveRoot(p);
        if (!root.empty())
            m.NoteChange(VDS_NTT_DRIVE_LETTER, event, v.id, 0, static_cast<char16_t>(root[0]));
        else
            m.NoteChange(VDS_NTT_MOUNT_POINT, VDS_NF_MOUNT_POINTS_CHANGE, v.id);
    }
}

// Rewrites the MBR partition table and signature in the disk's image so that raw reads agree with the model.
void SyncImageMbr(const DiskRecord& d) {
    if (d.partition_style != VDS_PST_MBR) return;
    std::string dir = HostDir();
    std::string path = dir + "/disks/disk" + std::to_string(d.number) + ".img";
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    uint8_t table[72] = {0};  // 440..511: signature, 2 reserved bytes, 4 entries, boot mark
    for (int i = 0; i < 4; ++i) table[i] = static_cast<uint8_t>(d.signature >> (8 * i));
    int slot = 0;
    for (const auto& p : d.partitions) {
        if (slot == 4) break;
        uint8_t* e = &table[6 + 16 * slot++];
        e[0] = p.active ? 0x80 : 0;
        e[4] = p.mbr_type;
        uint32_t lba = static_cast<uint32_t>(p.offset / 512);
        uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(p.size / 512, 0xFFFFFFFFull));
        for (int i = 0; i < 4; ++i) {
            e[8 + i] = static_cast<uint8_t>(lba >> (8 * i));
            e[12 + i] = static_cast<uint8_t>(count >> (8 * i));
        }
    }
    table[70] = 0x55;
    table[71] = 0xAA;
    (void)!pwrite(fd, table, sizeof table, 440);
    close(fd);
}

}  // namespace vds
}  // namespace winhost
