#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "storage/bl_san_disk_info.h"

namespace {

// Readers print and send every field of a record, also the ones a scan leaves alone (the device-control
// scan sets no bus type, for example), so a fresh record must hold zeros, not whatever the memory held.
TEST(BlSanRecords, FreshRecordsHoldZerosAndEmptyTexts) {
    bl::BlSanDiskInfo disk;
    EXPECT_EQ(disk.driveType, bl::BlSanDriveUnknown);
    EXPECT_EQ(disk.busType, bl::BlSanBusUnknown);
    EXPECT_EQ(disk.totalSize, 0u);
    EXPECT_EQ(disk.partitionStyle, bl::BlSanPartitionUnknown);
    EXPECT_EQ(disk.status, bl::BlSanDiskUnknown);
    EXPECT_EQ(disk.sectorSize, 0u);
    EXPECT_FALSE(disk.isDynamic || disk.isLvm || disk.isBoot || disk.inPack);
    EXPECT_TRUE(disk.name.empty() && disk.serialId.empty() && disk.scsiSerial.empty() && disk.diskId.empty());
    EXPECT_TRUE(disk.partitions.empty() && disk.volumes.empty());

    bl::BlSanVolumeInfo volume;
    EXPECT_EQ(volume.diskOffset, 0u);
    EXPECT_EQ(volume.totalSize, 0u);
    EXPECT_EQ(volume.freeSize, 0u);
    EXPECT_EQ(volume.isSystem + volume.isBoot + volume.volumeType + volume.fsType, 0);
    EXPECT_EQ(volume.stripeSize, 0u);
    EXPECT_TRUE(volume.accessPaths.empty() && volume.plexes.empty());

    bl::BlSanVolumePlexInfo plex;
    EXPECT_EQ(plex.offset + plex.size, 0u);
    EXPECT_TRUE(plex.diskName.empty());

    bl::BlSanPartitionInfo partition;
    EXPECT_EQ(partition.offset + partition.size + partition.hiddenSectors, 0u);
    EXPECT_EQ(partition.style + partition.number, 0);
    EXPECT_FALSE(partition.isBoot || partition.isSystem);
    auto zero = [](char c) { return c == 0; };
    EXPECT_TRUE(std::all_of(std::begin(partition.gptName), std::end(partition.gptName), zero));
    EXPECT_TRUE(std::all_of(std::begin(partition.gptType), std::end(partition.gptType), zero));
}

}  // namespace
