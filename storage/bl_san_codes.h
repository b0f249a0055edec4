#pragma once
// The code sets of the disk, partition and volume records. Every code is stored as an int.

namespace bl {

// Kind of disk.
enum BlSanDriveType {
    BlSanDriveUnknown = 0,
    BlSanDriveLocal = 1,
    BlSanDriveFcSan = 2,  // Fibre-Channel SAN
    BlSanDriveIpSan = 3,  // IP SAN (iSCSI)
};

// Bus of a disk.
enum BlSanBusType {
    BlSanBusUnknown = 0,
    BlSanBusOther = 1,  // also SCSI, SAS, USB, 1394 and every bus not listed
    BlSanBusSata = 2,
    BlSanBusAta = 3,  // ATA or ATAPI
    BlSanBusFibre = 4,
    BlSanBusIscsi = 5,
    BlSanBusRaid = 6,
};

// Partitioning of a disk; for a partition record: 1 GPT entry, 2 MBR entry, 0 free extent.
enum BlSanPartitionStyle {
    BlSanPartitionUnknown = 0,  // raw or unknown
    BlSanPartitionGpt = 1,
    BlSanPartitionMbr = 2,
};

// Online state of a disk.
enum BlSanDiskStatus {
    BlSanDiskUnknown = 0,
    BlSanDiskOnline = 1,
    BlSanDiskOffline = 2,
    BlSanDiskError = 3,
};

// File system of a volume.
enum BlSanFsType {
    BlSanFsUnknown = 0,
    BlSanFsFat32 = 4,
    BlSanFsNtfs = 5,
    BlSanFsFat = 14,
    BlSanFsRefs = 15,
};

// Kind of volume, or of special partition shown as a volume.
enum BlSanVolumeType {
    BlSanVolumeOther = 0,
    BlSanVolumeSimple = 1,
    BlSanVolumeSpan = 2,
    BlSanVolumeStripe = 3,
    BlSanVolumeMirror = 4,
    BlSanVolumeRaid5 = 5,
    BlSanVolumeEfiSystem = 15,   // EFI system partition, or active MBR partition, without a volume
    BlSanVolumeMsReserved = 16,  // Microsoft reserved partition without a volume
    BlSanVolumeRecovery = 17,    // recovery partition without a volume
};

}  // namespace bl
