/*
 * Runs the command thread. Before its first poll it takes its turn at the place. Then, every
 * period, it reads the command block, checks its magic and seq, runs the stop-all and writes the
 * reply block. Each disk access goes through QdiskBoundedTransfer and is bounded by one period.
 * The seq taken last lives in last_seq. It is seeded from the thread that held the place before,
 * or else read from the reply block, and it is passed on through Leave when the thread ends. No
 * command is carried out until that seed is known.
 */
#include "agent/qdisk/qov_agent_qdisk_cmd.h"

#include "agent/messages/qov_agent_log.h"
#include "basic/bl_console_print.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"

namespace qov {

bool QdiskCmdPlace::Enter(int ms, uint32_t* seq, bool* known) {
    BlAutoLock guard(&lock);
    // Waits at most once, splitting ms into seconds and milliseconds: 2000 gives (2, 0) and 2500
    // gives (2, 500). With ms 0 it only checks. A wake-up that finds the place still taken returns
    // false, and Run asks again.
    if (taken && ms > 0) left.TimedWait(&lock, ms / 1000, ms % 1000);
    if (taken) return false;
    taken = true;
    *seq = last_seq;
    *known = seq_known;
    return true;
}

void QdiskCmdPlace::Leave(uint32_t seq, bool known) {
    BlAutoLock guard(&lock);
    taken = false;
    // Passed on even when known is false, so the next thread then reads the reply block itself.
    last_seq = seq;
    seq_known = known;
    left.Broadcast();
}

QOVAgentQdiskCmd::QOVAgentQdiskCmd(const std::string& path, int64_t base_ofs, StopAllFunction stop_all_fn,
                                   std::shared_ptr<QdiskCmdPlace> shared_place)
    : stop_all(std::move(stop_all_fn)), place(std::move(shared_place)) {
    inited = false;
    init(path, base_ofs);
}

QOVAgentQdiskCmd::~QOVAgentQdiskCmd() {
    Join();
}

int QOVAgentQdiskCmd::init(const std::string& path, int64_t base_ofs) {
    disk_path = path;
    read_ofs = base_ofs;
    write_ofs = base_ofs + kQdiskReplyOffset;
    magic = QDISK_CMD_MAGIC;
    period = 2000;
    last_seq = 0;
    answered_loaded = false;
    inited = true;
    QOV_LOG(2, "init cmd :disk(%s) read_ofs(%lld) write_ofs(%lld) success\n", disk_path.c_str(),
            static_cast<long long>(read_ofs), static_cast<long long>(write_ofs));
    return 0;
}

bool QOVAgentQdiskCmd::Run() {
    // A thread left running at this place may still be carrying out a command it took: it answers it and
    // ends first. The wait is in slices of a period, so a stop request still ends this thread in time.
    if (!enterPlace(0)) {
        QOV_LOG(2, "the cmd thread waits for the one left running at disk(%s) offset(%lld)\n", disk_path.c_str(),
                static_cast<long long>(read_ofs));
        waiting_for_place = true;
        while (!IsStopRequested() && !enterPlace(period)) {
        }
        waiting_for_place = false;
        // Stopped before the place was ever free: nothing was polled and the place was never
        // taken, so there is nothing to pass on.
        if (!in_place) return false;
    }
    while (!IsStopRequested()) {
        // Sleeps first, so the first poll comes one period after the thread starts.
        bl::BlFunction::BlSleep(period);
        bl::BlConsolePrintf("INFO: CMD RUNNING\n");
        doCheckCmd();
    }
    // Reached only after a stop request; it hands the seq taken last to the next thread at this
    // place.
    leavePlace();
    return false;
}

bool QOVAgentQdiskCmd::enterPlace(int ms) {
    if (!place || in_place) return true;
    uint32_t seq = 0;
    bool known = false;
    if (!place->Enter(ms, &seq, &known)) return false;
    in_place = true;
    // What the thread before took counts as carried out, answered or not: the reply block may not show it
    // (its write failed), and it is not read again.
    if (known) {
        last_seq = seq;
        answered_loaded = true;
    }
    return true;
}

void QOVAgentQdiskCmd::leavePlace() {
    if (!place || !in_place) return;
    in_place = false;
    place->Leave(last_seq, answered_loaded);
}

void QOVAgentQdiskCmd::loadAnsweredSeq() {
    const std::string path = disk_path;
    const int64_t offset = write_ofs;
    // Shared with the lambda: a read that hangs past the period still has a live block to write
    // into after this call has returned.
    auto reply = std::make_shared<QdiskReplyBlock>();
    *reply = QdiskReplyBlock{0, 0};
    int ret = QdiskBoundedTransfer(
        path,
        [path, offset, reply] {
            QovQdiskBasicIntf io;
            return io.qdisk_read(path.c_str(), offset, reply.get(), sizeof(QdiskReplyBlock));
        },
        period);
    if (ret != 0) return;  // tried again at the next poll
    takeAnswered(*reply);
}

void QOVAgentQdiskCmd::takeAnswered(const QdiskReplyBlock& reply) {
    answered_loaded = true;
    // A reply seq of 0 also counts as loaded; verfyCmd refuses seq 0 anyway, so any non-zero
    // command then runs.
    last_seq = reply.seq;
    if (last_seq != 0) QOV_LOG(2, "the command seq(%u) has been answered already\n", last_seq);
}

int QOVAgentQdiskCmd::doCheckCmd() {
    // Until the reply block has been read, no command is carried out: an answered one would run again.
    if (!answered_loaded) {
        loadAnsweredSeq();
        // The read failed or timed out: this poll does nothing.
        if (!answered_loaded) return -1;
    }
    QdiskCommandBlock block{};
    if (getCmd(&block) != 0) return -1;
    QdiskReplyBlock reply{};
    // A refused block (wrong magic, seq 0 or the last seq) is the usual idle case.
    if (takeCmd(block, &reply) != 0) return -1;
    int ret = sendCmd(&reply);
    if (ret != 0) {
        QOV_LOG(4, "INFO:send cmd (%d) proc ret = %d\n", reply.result, ret);
        return -1;
    }
    return 0;
}

int QOVAgentQdiskCmd::takeCmd(const QdiskCommandBlock& block, QdiskReplyBlock* reply) {
    if (verfyCmd(&block) != 0) return -1;
    QOV_LOG(2, "get magic(%u),cmd(%u),seq(%u)\n", block.magic, block.cmd, block.seq);
    int result = procCmd(block.cmd);
    QOV_LOG(3, "INFO:cmd(%d) proc ret = %d\n", static_cast<int>(block.cmd), result);
    *reply = QdiskReplyBlock{last_seq, result};
    return 0;
}

int QOVAgentQdiskCmd::getCmd(QdiskCommandBlock* block) {
    const std::string path = disk_path;
    const int64_t offset = read_ofs;
    // Shared for the same reason as in loadAnsweredSeq: a hanging read may fill it after the call
    // returns.
    auto read = std::make_shared<QdiskCommandBlock>();
    *read = QdiskCommandBlock{};
    int ret = QdiskBoundedTransfer(
        path,
        [path, offset, read] {
            QovQdiskBasicIntf io;
            return io.qdisk_read(path.c_str(), offset, read.get(), sizeof(QdiskCommandBlock));
        },
        period);
    if (ret != 0) {
        QOV_LOG(4, "ERROR:can not read disk %s offset(%lld)\n", disk_path.c_str(),
                static_cast<long long>(read_ofs));
        return -1;
    }
    *block = *read;
    return 0;
}

int QOVAgentQdiskCmd::verfyCmd(const QdiskCommandBlock* block) {
    if (block->magic != magic) {
        QOV_LOG(4, "ERROR: the magic number(%u) is invalid\n", block->magic);
        return -1;
    }
    // With the reply block holding seq 7, a block with seq 7 is refused and any other non-zero
    // seq, 8 or even 6, is taken.
    if (block->seq == 0 || block->seq == last_seq) {
        QOV_LOG(4, "ERROR:the seq(%u) is invalid or equal last seq(%u)\n", block->seq, last_seq);
        return -1;
    }
    // Taken before the command runs: a command is carried out once, whatever its result or reply.
    last_seq = block->seq;
    return 0;
}

int QOVAgentQdiskCmd::procCmd(uint32_t cmd) {
    if (cmd == QDISK_CMD_STOP_ALL) {
        int ret = -1;
        if (stop_all) {
            // A stop-all may run long. The manager's bounded stop can then leave this thread
            // running, still holding the place until it answers.
            ret = stop_all();
        } else {
            QOV_LOG(4, "ERROR:no stop-all task is set\n");
        }
        QOV_LOG(3, "INFO:stop all resource, ret = %d\n", ret);
        return ret;
    }
    QOV_LOG(4, "ERROR:unkown cmd\n");
    return -1;
}

int QOVAgentQdiskCmd::sendCmd(const QdiskReplyBlock* reply) {
    const std::string path = disk_path;
    const int64_t offset = write_ofs;
    // Copied into the lambda by value, so a write that outlives this call still has its data.
    const QdiskReplyBlock block = *reply;
    int ret = QdiskBoundedTransfer(
        path,
        [path, offset, block] {
            QovQdiskBasicIntf io;
            return io.qdisk_write(path.c_str(), offset, &block, sizeof(block));
        },
        period);
    // Not retried: last_seq already holds the seq, so the command stays carried out but
    // unanswered.
    if (ret != 0) {
        QOV_LOG(4, "ERROR:can not write disk %s offset(%lld)\n", disk_path.c_str(),
                static_cast<long long>(write_ofs));
        return -1;
    }
    return 0;
}

}  // namespace qov
