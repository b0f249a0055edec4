// Arbitrary bytes as the quorum-disk area the command thread reads while the server link is down. The
// first 1536 bytes are the area as it lies on the disk (zeros where the input is shorter): the command
// sector at base, the time-stamp sector at base + 512 (written by the agent, read only by the outside
// party) and the reply sector at base + 1024. Every further 16 bytes are the command block the outside
// party has written by a later poll. Each block is decoded as the disk read gives it (the first bytes of
// its sector, little-endian) and handed to a command thread object's decisions, as its polls do, without
// the disk: the reply block first, then one command block per poll. The stop-all callback does nothing
// and gives one of the managers' failure codes in turn.
//
// The decisions must follow the outside party's protocol exactly: the seq of the reply found on the disk
// counts as carried out; a block is carried out once, when its magic is 881004 and its seq is neither 0
// nor the last one seen; only command 1 runs the stop-all, and its result (or -1 for any other command) is
// answered under the block's seq; a refused block changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "agent/qdisk/qov_agent_qdisk_cmd.h"
#include "basic/bl_log_manager.h"

namespace {

constexpr size_t kSector = 512;
constexpr size_t kArea = 1536;
constexpr size_t kMaxPolls = 64;
constexpr int kStopResults[] = {0, 6041, 6043, 6045, 6057};

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

uint32_t Get32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
           static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
}

// The first `length` bytes of a sector into a block, as the disk read copies them.
template <typename Block>
Block Decode(const uint8_t* sector) {
    Block block;
    std::memcpy(&block, sector, sizeof block);
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet_logs = [] {
        // The decisions' log lines are no part of them.
        bl::BlLogManager::Instance().SetLogLevel(BL_LOG_ERROR + 1);
        return true;
    }();
    (void)quiet_logs;

    uint8_t area[kArea] = {0};
    std::memcpy(area, data, size < kArea ? size : kArea);

    int calls = 0;
    qov::QOVAgentQdiskCmd cmd("\\\\?\\PhysicalDrive9", 0, [&calls] {
        return kStopResults[calls++ % (sizeof kStopResults / sizeof kStopResults[0])];
    });

    // The thread's first poll reads the reply block.
    const QdiskReplyBlock found = Decode<QdiskReplyBlock>(area + 2 * kSector);
    Check(Get32(area + 2 * kSector) == found.seq);
    cmd.takeAnswered(found);
    uint32_t last = found.seq;
    Check(cmd.lastSeq() == last);

    // The command sector on the disk, then each later block, one per poll.
    size_t polls = 1 + (size > kArea ? (size - kArea) / sizeof(QdiskCommandBlock) : 0);
    if (polls > kMaxPolls) polls = kMaxPolls;
    for (size_t poll = 0; poll < polls; ++poll) {
        const uint8_t* bytes = poll == 0 ? area : data + kArea + (poll - 1) * sizeof(QdiskCommandBlock);
        const QdiskCommandBlock block = Decode<QdiskCommandBlock>(bytes);
        const uint32_t magic = Get32(bytes), seq = Get32(bytes + 4), command = Get32(bytes + 8);
        Check(block.magic == magic && block.seq == seq && block.cmd == command);

        const int calls_before = calls;
        QdiskReplyBlock reply{0xDEADBEEF, 0x5A5A5A5A};
        const int taken = cmd.takeCmd(block, &reply);
        const bool valid = magic == QDISK_CMD_MAGIC && seq != 0 && seq != last;
        if (!valid) {
            Check(taken == -1 && calls == calls_before);
            Check(reply.seq == 0xDEADBEEF && reply.result == 0x5A5A5A5A);
        } else {
            last = seq;
            Check(taken == 0 && reply.seq == seq);
            if (command == QDISK_CMD_STOP_ALL) {
                Check(calls == calls_before + 1);
                Check(reply.result == kStopResults[calls_before % (sizeof kStopResults / sizeof kStopResults[0])]);
            } else {
                Check(calls == calls_before && reply.result == -1);
            }
        }
        Check(cmd.lastSeq() == last);
    }
    return 0;
}
