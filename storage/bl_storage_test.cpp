/*
 * Runs storage commands typed by hand and prints what a full storage scan finds. storageTestMain
 * prints the scan first, then takes the command word from argv[1] and passes the words after it to
 * one helper in the unnamed namespace. Each helper builds its own BLStorageMgr or BlVdsMgr for its
 * single call, so no state lives between commands. Numeric arguments go through ReadNumber, which
 * accepts a whole text only. Failures of the storage calls are printed, and only DismountVolume
 * passes its call's answer back.
 */
#include "storage/bl_storage_test.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "basic/bl_console_print.h"
#include "storage/bl_storage_mgr.h"
#include "storage/bl_vds_mgr.h"

namespace bl {

namespace {

// One mebibyte, 1048576 bytes; the partition offsets and sizes below are whole multiples of it.
constexpr uint64_t kMiB = 1024 * 1024;

// A negative code or one past the end of the table gives the fallback text; e.g. a status of 7
// with four names prints the fallback.
const char* CodeText(int code, const std::vector<const char*>& texts) {
    return code >= 0 && static_cast<size_t>(code) < texts.size() ? texts[code] : "unkown";
}

// A whole text read as a number with automatic base; false for anything else (empty, trailing garbage,
// out of range).
bool ReadNumber(const char* text, unsigned long long max, unsigned long long* value) {
    // strtoull would skip leading white space and accept a sign, with '-' negating the result into
    // a huge unsigned value, so such a first character is refused before it is called.
    if (text == nullptr || *text == '\0' || *text == '-' || *text == '+' || *text == ' ') return false;
    // errno is cleared first because strtoull only sets it (to ERANGE on overflow) and never
    // resets it.
    errno = 0;
    char* end = nullptr;
    // Base 0 picks the base from the prefix: "0x10" is 16, "010" is 8, "10" is 10.
    unsigned long long number = std::strtoull(text, &end, 0);
    // end == text means no digit was read, and a non-zero *end means trailing text; e.g. "12ab"
    // stops at 'a' and is refused.
    if (errno != 0 || end == text || *end != '\0' || number > max) return false;
    *value = number;
    return true;
}

bool ReadDiskNumber(const char* text, int* number) {
    unsigned long long value = 0;
    // The bound is the largest int, so the cast below never changes the value; "0x80000000" is
    // refused.
    if (!ReadNumber(text, 0x7FFFFFFF, &value)) {
        BlConsolePrintf("the input is invalid: disk number %s\n", text != nullptr ? text : "");
        return false;
    }
    *number = static_cast<int>(value);
    return true;
}

int DismountVolume(int argc, char** argv) {
    // The drive letter is the first word after the command.
    if (argc < 1) {
        BlConsolePrintf("the input is invalid\n");
        return -1;
    }
    BlVdsMgr manager;
    int result = manager.diskMountVolByDriveLetter(argv[0]);
    BlConsolePrintf("dismount vol %s result : %d\n", argv[0], result);
    return result;
}

int OfflineDisk(int argc, char** argv) {
    if (argc < 1) {
        BlConsolePrintf("the input is invalid\n");
        return -1;
    }
    // The first argument is passed on unchecked as the LUN id; the call's answer is printed, not
    // returned.
    BLStorageMgr door;
    std::string lun_id = argv[0];
    int result = door.offlineDisk(lun_id, false);
    BlConsolePrintf("dismount vol %s result : %d\n", argv[0], result);
    return 0;
}

int CreateMbrPartition() {
    BLStorageMgr door;
    // The target is fixed to the second physical drive by its device path and is not taken from
    // the arguments.
    std::string name = "\\\\?\\PhysicalDrive1";
    BlVdsCreatePartitionParam param;
    // Style 2 names MBR in the dump's style table; the partition starts at 10 MiB (10485760 bytes)
    // and is 2000 MiB long.
    param.style = 2;
    param.partitionType = 7;
    param.bootIndicator = false;
    param.offset = 10 * kMiB;
    param.size = 2000 * kMiB;
    if (door.createPartition(name, param) != 0) BlConsolePrintf("failed to create logic ptt\n");
    return 0;
}

int CreateGptPartitions() {
    BLStorageMgr door;
    std::string name = "\\\\?\\PhysicalDrive1";
    BlVdsCreatePartitionParam param;
    // Style 1 names GPT in the dump's style table; the first partition is 200 MiB at 1000 MiB.
    param.style = 1;
    param.partitionType = 3;
    param.gptAttributes = 0;
    param.size = 200 * kMiB;
    param.offset = 1000 * kMiB;
    if (door.createPartition(name, param) != 0) {
        BlConsolePrintf("failed to create logic ptt\n");
        return 0;
    }
    // Four more partitions follow, each starting 1 MiB past the previous end: offsets 1201, 1402,
    // 1603 and 1804 MiB, five partitions in all; the first failure stops the run.
    for (int i = 0; i < 4; ++i) {
        param.offset = param.offset + param.size + kMiB;
        if (door.createPartition(name, param) != 0) {
            BlConsolePrintf("failed to create ifs ptt,offset(%lld) size(%lld)\n",
                            static_cast<long long>(param.offset), static_cast<long long>(param.size));
            return 0;
        }
    }
    return 0;
}

int SetBoot(int argc, char** argv) {
    // Both a disk number and a flag are needed; fewer arguments do nothing and answer 0.
    if (argc < 2) return 0;
    int disk = 0;
    if (!ReadDiskNumber(argv[0], &disk)) return -1;
    unsigned long long flag = 0;
    // The parse answer is ignored: text that is not a number leaves flag at 0, and only exactly 1
    // sets the partition active, so "2" or "yes" clears it.
    ReadNumber(argv[1], ~0ull, &flag);
    BLStorageMgr door;
    int result = door.SetActivePartition(disk, 0, flag == 1);
    if (result != 0) BlConsolePrintf("set the disk(%d) boot partition failed, ret = %d\n", disk, result);
    return 0;
}

int SetSignature(int argc, char** argv) {
    if (argc < 2) return 0;
    int disk = 0;
    if (!ReadDiskNumber(argv[0], &disk)) return -1;
    unsigned long long signature = 0;
    // The signature must fit in 32 bits so the cast below keeps it whole; "0x100000000" is
    // refused.
    if (!ReadNumber(argv[1], 0xFFFFFFFFull, &signature)) {
        BlConsolePrintf("the input is invalid: signature %s\n", argv[1]);
        return -1;
    }
    BLStorageMgr door;
    // This command has no use for the text out-parameter.
    std::string unused;
    int result = door.setDiskSignature(disk, static_cast<uint32_t>(signature), unused);
    if (result != 0) BlConsolePrintf("set the disk(%d) signature failed, ret = %d\n", disk, result);
    return 0;
}

int GetSignature(int argc, char** argv) {
    if (argc < 1) return 0;
    int disk = 0;
    if (!ReadDiskNumber(argv[0], &disk)) return -1;
    BLStorageMgr door;
    std::string unused;
    // Starts at all ones, so a failed read that leaves it untouched prints 4294967295.
    uint32_t signature = static_cast<uint32_t>(-1);
    int result = door.getDiskSignature(disk, &signature, unused);
    if (result != 0) BlConsolePrintf("get the disk(%d) signature failed, ret = %d\n", disk, result);
    // Printed even after a failure, showing whatever value is held then.
    BlConsolePrintf("the disk(%d) Signature is %u\n", disk, signature);
    return 0;
}

}  // namespace

int storageDump(int, char**) {
    // The tables are indexed by the scan's numeric codes: drive type 2 prints fc-san, style 1 GPT,
    // style 2 MBR, status 2 offline.
    static const std::vector<const char*> kDriveTypes = {"unkown", "local", "fc-san", "ip-san"};
    static const std::vector<const char*> kStyles = {"unkown", "GPT", "MBR"};
    static const std::vector<const char*> kStatus = {"unkown", "online", "offline", "error"};
    BLStorageMgr door;
    std::vector<BlSanDiskInfo> disks;
    door.ScanAllStorage(disks, true, true);
    for (const BlSanDiskInfo& disk : disks) {
        BlConsolePrintf("=========== %s begin ========\n", disk.name.c_str());
        BlConsolePrintf("drive type     : %s\n", CodeText(disk.driveType, kDriveTypes));
        BlConsolePrintf("total size     : %lld\n", static_cast<long long>(disk.totalSize));
        BlConsolePrintf("ptt type       : %s\n", CodeText(disk.partitionStyle, kStyles));
        BlConsolePrintf("status         : %s\n", CodeText(disk.status, kStatus));
        BlConsolePrintf("serial id      : %s\n", disk.serialId.c_str());
        BlConsolePrintf("sector size    : %d\n", static_cast<int>(disk.sectorSize));
        BlConsolePrintf("dynamic disk   : %d\n", disk.isDynamic ? 1 : 0);
        BlConsolePrintf("bus type       : %d\n", disk.busType);
        for (const BlSanVolumeInfo& volume : disk.volumes) {
            BlConsolePrintf("    -------vol [%s]-----\n", volume.name.c_str());
            BlConsolePrintf("    disk offset  : %lld\n", static_cast<long long>(volume.diskOffset));
            BlConsolePrintf("    total size   : %lld\n", static_cast<long long>(volume.totalSize));
            BlConsolePrintf("    left size    : %lld\n", static_cast<long long>(volume.freeSize));
            BlConsolePrintf("    fs type      : %d\n", volume.fsType);
            BlConsolePrintf("    is boot      : %d\n", volume.isBoot);
            BlConsolePrintf("    is system    : %d\n", volume.isSystem);
            BlConsolePrintf("    nt path      : %s\n", volume.ntPath.c_str());
        }
        for (const BlSanPartitionInfo& part : disk.partitions) {
            BlConsolePrintf("    -------ptt [%d]-----\n", part.number);
            BlConsolePrintf("    disk offset  : %lld\n", static_cast<long long>(part.offset));
            BlConsolePrintf("    total size   : %lld\n", static_cast<long long>(part.size));
            BlConsolePrintf("    hidden sector: %u\n",
                            static_cast<unsigned>(part.hiddenSectors & 0xFFFFFFFFu));
            BlConsolePrintf("    ptt type     : %s\n", CodeText(part.style, kStyles));
            BlConsolePrintf("    is boot      : %d\n", part.isBoot ? 1 : 0);
            BlConsolePrintf("    ptt number   : %d\n", part.number);
            BlConsolePrintf("    is system    : %d\n", part.isSystem ? 1 : 0);
            // The GPT type and name fields are printed only for GPT partitions and the MBR type
            // only for MBR ones; any other style prints neither.
            if (part.style == 1) {
                // Each field is copied into a zeroed buffer one byte longer than itself, so %s
                // finds a terminator even when the field is completely filled.
                char type[sizeof part.gptType + 1] = {};
                std::copy(part.gptType, part.gptType + sizeof part.gptType, type);
                char name[sizeof part.gptName + 1] = {};
                std::copy(part.gptName, part.gptName + sizeof part.gptName, name);
                BlConsolePrintf("    gpt type     : %s\n", type);
                BlConsolePrintf("    gpt name     : %s\n", name);
            } else if (part.style == 2) {
                BlConsolePrintf("    mbr ptt type : %d\n", part.mbrType);
            }
        }
    }
    return 0;
}

int storageTestNotify() {
    BlConsolePrintf("hello world\n");
    BlVdsMgr manager;
    manager.testNotify();
    return 0;
}

int storageTestMain(int argc, char** argv) {
    // Both the program name and a command word are needed.
    if (argc < 2) {
        BlConsolePrintf("the input is invalid\n");
        return -1;
    }
    // A full dump runs before any command is dispatched; the command's own answer is what is
    // returned.
    storageDump(argc, argv);
    std::string command = argv[1];
    // The helpers see only the words after the command: for "prog setsig 1 0x1234", count is 2 and
    // args[0] is "1".
    int count = argc - 2;
    char** args = argv + 2;
    if (command == "scan") return storageDump(argc, argv);
    if (command == "dismount_vol") return DismountVolume(count, args);
    if (command == "offline") return OfflineDisk(count, args);
    if (command == "creatembrptt") return CreateMbrPartition();
    if (command == "creategptptt") return CreateGptPartitions();
    if (command == "setboot") return SetBoot(count, args);
    if (command == "setsig") return SetSignature(count, args);
    if (command == "getsig") return GetSignature(count, args);
    // An unknown command is printed and still answers 0.
    BlConsolePrintf("the input is invalid %s\n", command.c_str());
    return 0;
}

}  // namespace bl
