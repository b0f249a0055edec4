// The default machine's storage (winhost/README.md lists it with the LUN id a disk scan gives each disk).
#include "winhost/wh_disk_model.h"
#include "winhost/wh_vds.h"

namespace winhost {

namespace {

constexpr uint64_t MiB = 1024ull * 1024;
constexpr uint64_t GiB = 1024 * MiB;

std::vector<uint8_t> Bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

DiskRecord Disk(uint32_t number, uint64_t size, int32_t bus, int32_t style, const std::string& serial) {
    DiskRecord d;
    d.number = number;
    d.id = GuidFromName("velbrin-disk-" + std::to_string(number));
    d.size = size;
    d.bus_type = bus;
    d.partition_style = style;
    d.serial = serial;
    d.lun_signature = GuidFromName("velbrin-lun-signature-" + std::to_string(number));
    if (style == VDS_PST_GPT) {
        d.gpt_disk_id = GuidFromName("velbrin-gpt-disk-" + std::to_string(number));
        d.gpt_first_usable = 17408;
        d.gpt_usable_length = size - 17408 - 16896;
    }
    return d;
}

DiskPartitionRecord MbrPartition(uint32_t number, uint64_t offset, uint64_t size, uint8_t type, bool active) {
    DiskPartitionRecord p;
    p.number = number;
    p.offset = offset;
    p.size = size;
    p.mbr_type = type;
    p.active = active;
    p.hidden_sectors = static_cast<uint32_t>(offset / 512);
    return p;
}

DiskPartitionRecord GptPartition(uint32_t number, uint64_t offset, uint64_t size, const GUID& type,
                                 const std::u16string& name, const std::string& seed) {
    DiskPartitionRecord p;
    p.number = number;
    p.offset = offset;
    p.size = size;
    p.gpt_type = type;
    p.gpt_id = GuidFromName(seed);
    p.gpt_name = name;
    return p;
}

VolumeRecord Volume(const std::string& seed, uint32_t device, uint32_t disk, uint64_t offset, uint64_t size,
                    uint64_t free_bytes, const std::string& label, const std::vector<std::string>& paths) {
    VolumeRecord v;
    v.id = GuidFromName("velbrin-volume-" + seed);
    v.size = size;
    v.device_name = "\\\\?\\GLOBALROOT\\Device\\HarddiskVolume" + std::to_string(device);
    v.free_bytes = free_bytes;
    v.label = label;
    v.access_paths = paths;
    PlexRecord plex;
    plex.id = GuidFromName("velbrin-plex-" + seed);
    plex.extents.push_back(VolumeExtentRecord{disk, offset, size, 0});
    v.plexes.push_back(plex);
    return v;
}

PackRecord BasicPack(DiskModel& m, DiskRecord& d) {
    PackRecord p;
    p.id = GuidFromName("velbrin-pack-" + std::to_string(d.number));
    p.provider = m.providers[0].id;
    p.name = "";
    d.pack = p.id;
    return p;
}

}  // namespace

DiskModel DefaultDiskModel() {
    DiskModel m;
    ProviderRecord basic;
    basic.id = GuidFromName("velbrin-provider-basic");
    basic.name = "Microsoft Virtual Disk Service Basic Provider";
    basic.version = "1.0";
    ProviderRecord dynamic;
    dynamic.id = GuidFromName("velbrin-provider-dynamic");
    dynamic.name = "Microsoft Virtual Disk Service Dynamic Provider";
    dynamic.version = "1.0";
    dynamic.dynamic = true;
    m.providers = {basic, dynamic};
    PackRecord dynamic_pack;
    dynamic_pack.id = GuidFromName("velbrin-pack-dynamic");
    dynamic_pack.provider = dynamic.id;
    dynamic_pack.name = "VELBRIN-HOST01-Dg0";

    // Disk 0: the local system disk (SATA, MBR): System Reserved (active, the system volume), C: (boot), D:.
    DiskRecord d0 = Disk(0, 80 * GiB, VDSBusTypeSata, VDS_PST_MBR, "VB7f3a9c21-5e8d0b14");
    d0.signature = 0x1A2B3C4D;
    d0.vendor = "ATA";
    d0.product = "VELBRIN SSD 80G";
    d0.description = "local system disk";
    d0.partitions.push_back(MbrPartition(1, MiB, 500 * MiB, 0x07, true));
    d0.partitions.back().flags = VDS_PTF_SYSTEM;
    d0.partitions.push_back(MbrPartition(2, MiB + 500 * MiB, 49 * GiB, 0x07, false));
    d0.partitions.push_back(MbrPartition(3, MiB + 500 * MiB + 49 * GiB, 30 * GiB, 0x07, false));
    m.packs.push_back(BasicPack(m, d0));
    VolumeRecord reserved = Volume("system-reserved", 1, 0, MiB, 500 * MiB, 170 * MiB, "System Reserved", {});
    reserved.flags = VDS_VF_SYSTEM_VOLUME;
    VolumeRecord c = Volume("C", 2, 0, MiB + 500 * MiB, 49 * GiB, 21 * GiB, "", {"C:\\"});
    c.flags = VDS_VF_BOOT_VOLUME;
    VolumeRecord dvol = Volume("D", 3, 0, MiB + 500 * MiB + 49 * GiB, 30 * GiB, 12 * GiB, "Data", {"D:\\"});

    // Disk 1: a Fibre Channel SAN disk (MBR) with E:. Its LUN carries a 16-byte binary FC port name
    // (FCPH name), which the scan takes as the LUN id in place of the serial.
    DiskRecord d1 = Disk(1, 200 * GiB, VDSBusTypeFibre, VDS_PST_MBR, "600507680C808044A800000000000012");
    d1.signature = 0x5E6F7081;
    d1.vendor = "IBM";
    d1.product = "2145";
    d1.description = "FC SAN disk";
    d1.identifiers.push_back(DiskIdentifierRecord{VDSStorageIdCodeSetBinary, VDSStorageIdTypeFCPHName,
                                                  Bytes("600507680c808044a800000000000012")});
    d1.partitions.push_back(MbrPartition(1, MiB, 200 * GiB - 2 * MiB, 0x07, false));
    m.packs.push_back(BasicPack(m, d1));
    VolumeRecord e = Volume("E", 4, 1, MiB, 200 * GiB - 2 * MiB, 150 * GiB, "OraData", {"E:\\"});

    // Disk 2: the quorum disk (FC, 1 GiB, MBR without partitions). Its LUN has only a vendor-specific
    // identifier, so the scan gives it its serial as the LUN id; the quorum record names that serial.
    DiskRecord d2 = Disk(2, GiB, VDSBusTypeFibre, VDS_PST_MBR, "600507680C808044A800000000000013");
    d2.signature = 0x0BADC0DE;
    d2.vendor = "IBM";
    d2.product = "2145";
    d2.description = "quorum disk";
    d2.identifiers.push_back(
        DiskIdentifierRecord{VDSStorageIdCodeSetAscii, VDSStorageIdTypeVendorSpecific, Bytes("7164736b")});
    m.packs.push_back(BasicPack(m, d2));
    m.quorum.serial = "600507680C808044A800000000000013";
    m.quorum.offset = 0;

    // Disk 3: a second FC SAN disk, GPT, offline: its volume G: is hidden until the disk comes online.
    DiskRecord d3 = Disk(3, 100 * GiB, VDSBusTypeFibre, VDS_PST_GPT, "600507680C808044A800000000000014");
    d3.status = VDS_DS_OFFLINE;
    d3.vendor = "IBM";
    d3.product = "2145";
    d3.description = "FC SAN disk, offline";
    d3.identifiers.push_back(DiskIdentifierRecord{VDSStorageIdCodeSetBinary, VDSStorageIdTypeFCPHName,
                                                  Bytes("600507680c808044a800000000000014")});
    d3.partitions.push_back(GptPartition(1, 17408, 128 * MiB - 17408, PARTITION_MSFT_RESERVED_GUID,
                                         u"Microsoft reserved partition", "velbrin-gpt-3-1"));
    d3.partitions.push_back(GptPartition(2, 129 * MiB, 100 * GiB - 130 * MiB, PARTITION_BASIC_DATA_GUID,
                                         u"Basic data partition", "velbrin-gpt-3-2"));
    m.packs.push_back(BasicPack(m, d3));
    VolumeRecord g = Volume("G", 5, 3, 129 * MiB, 100 * GiB - 130 * MiB, 90 * GiB, "SanData", {"G:\\"});

    // Disk 4: the iSCSI disk of the logged-in target (MBR) with F:. Its serial starts with spaces, which
    // the scan removes for an IP SAN disk.
    DiskRecord d4 = Disk(4, 20 * GiB, VDSBusTypeiScsi, VDS_PST_MBR, "  6001405A1B2C3D4E5F60718293A4B5C6");
    d4.signature = 0x13572468;
    d4.vendor = "LIO-ORG";
    d4.product = "velbrin-lun3";
    d4.description = "iSCSI disk";
    d4.iscsi_target = "iqn.2024-01.org.example.storage:velbrin-lun3";
    d4.iscsi_lun = 0;
    d4.partitions.push_back(MbrPartition(1, MiB, 20 * GiB - 2 * MiB, 0x07, false));
    m.packs.push_back(BasicPack(m, d4));
    VolumeRecord f = Volume("F", 6, 4, MiB, 20 * GiB - 2 * MiB, 19 * GiB, "Shared", {"F:\\"});

    // Disk 5: a dynamic disk (SAS, MBR with one LDM partition) in the dynamic pack, with the simple dynamic
    // volume H:.
    DiskRecord d5 = Disk(5, 50 * GiB, VDSBusTypeSas, VDS_PST_MBR, "VB5d2e8f40-11aa7c03");
    d5.signature = 0x2468ACE0;
    d5.vendor = "VELBRIN";
    d5.product = "SAS Disk";
    d5.description = "dynamic disk";
    d5.partitions.push_back(MbrPartition(1, 32256, 50 * GiB - 32256 - MiB, 0x42, false));
    d5.pack = dynamic_pack.id;
    VolumeRecord h = Volume("H", 7, 5, 32256 + MiB, 20 * GiB, 18 * GiB, "Dyn", {"H:\\"});

    m.disks = {d0, d1, d2, d3, d4, d5};
    m.packs.push_back(dynamic_pack);
    m.volumes = {reserved, c, dvol, e, g, f, h};
    m.next_volume_device = 8;

    // iSCSI: one portal with two targets; the first is logged in (persistently) and brings disk 4, the
    // second is not logged in.
    IscsiPortalRecord portal;
    portal.address = "192.0.2.50";
    portal.port = 3260;
    m.iscsi.portals.push_back(portal);
    IscsiTargetRecord lun3;
    lun3.iqn = "iqn.2024-01.org.example.storage:velbrin-lun3";
    lun3.portal_address = "192.0.2.50";
    lun3.disks.push_back(d4);
    lun3.volumes.push_back(f);
    m.iscsi.targets.push_back(lun3);
    IscsiTargetRecord lun4;
    lun4.iqn = "iqn.2024-01.org.example.storage:velbrin-lun4";
    lun4.portal_address = "192.0.2.50";
    DiskRecord d6 = Disk(6, 10 * GiB, VDSBusTypeiScsi, VDS_PST_UNKNOWN, "6001405F0E1D2C3B4A5968778695A4B3");
    d6.vendor = "LIO-ORG";
    d6.product = "velbrin-lun4";
    d6.description = "iSCSI disk (new, not initialised)";
    d6.status = VDS_DS_OFFLINE;
    d6.iscsi_target = lun4.iqn;
    lun4.disks.push_back(d6);
    m.iscsi.targets.push_back(lun4);
    m.iscsi.logins.push_back(IscsiLoginRecord{lun3.iqn, true});
    return m;
}

}  // namespace winhost
