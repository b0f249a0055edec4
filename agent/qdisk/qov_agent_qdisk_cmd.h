#pragma once
// qov::QOVAgentQdiskCmd: the command thread, alive while the server link is down. Every `period` ms (2000,
// library clock) it reads the command block at base; a block with the magic number and a new non-zero seq
// is carried out once (command 1: stop all resources through the stop-all callback, any other: -1) and
// answered with the reply block {seq, result} at base + 1024.
//
// A new command thread first reads the reply block and takes its seq as the last one seen: a command that
// was answered already (in an earlier outage) is not carried out again, a new seq is.
//
// The command threads of one place (disk path and offset) take turns through a QdiskCmdPlace: a thread that
// was left running there, still carrying out a stop-all, keeps the place until it has answered and ended,
// and the next thread there polls only from then on, taking over the seq the other took last. Otherwise
// it would read the reply block before the answer is written and carry out the same command again.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "agent/qdisk/qov_qdisk_basic_win.h"
#include "basic/bl_thread.h"

namespace qov {

// The turn of the command threads of one place: at most one of them polls it at a time.
class QdiskCmdPlace {
  public:
    // Takes the place when it is free, waiting at most ms (library clock) for it; false when it stays taken.
    // On success, *seq is the seq the thread before took last, and *known whether it had one (it had read
    // the reply block or taken a command).
    bool Enter(int ms, uint32_t* seq, bool* known);
    // Frees the place, passing on the last seq taken (known as above).
    void Leave(uint32_t seq, bool known);

  private:
    BlMutex lock;
    BlCond left;
    bool taken = false;
    bool seq_known = false;
    uint32_t last_seq = 0;
};

class QOVAgentQdiskCmd : public bl::BlThread, public QovQdiskBasicIntf {
  public:
    using StopAllFunction = std::function<int()>;

    // Without a place the thread polls at once, on its own.
    QOVAgentQdiskCmd(const std::string& path, int64_t base_ofs, StopAllFunction stop_all = nullptr,
                     std::shared_ptr<QdiskCmdPlace> place = nullptr);
    ~QOVAgentQdiskCmd() override;

    int init(const std::string& path, int64_t base_ofs);
    // One poll: reads, checks and carries out the command block and writes the reply. 0 when a command was
    // carried out and answered, -1 otherwise.
    int doCheckCmd();

    uint32_t lastSeq() const { return last_seq; }

    // The turn at the place, as the thread takes it before its first poll and gives it up after its last:
    // enterPlace waits at most ms for the place and takes over the seq passed on there; true when the place
    // is this thread's (always without a place). leavePlace passes the last seq on.
    bool enterPlace(int ms);
    void leavePlace();
    // True while the thread waits for the place, held by a command thread left running there.
    bool waitsForPlace() const { return waiting_for_place.load(); }

    // The decisions of a poll on the blocks as read from the disk, without the disk. takeAnswered takes the
    // reply block read when the thread starts: its seq counts as carried out. takeCmd checks a command
    // block and carries it out: 0 with the reply to write, or -1 (nothing carried out) for a wrong magic,
    // seq 0 or the seq seen last.
    void takeAnswered(const QdiskReplyBlock& reply);
    int takeCmd(const QdiskCommandBlock& block, QdiskReplyBlock* reply);

  protected:
    bool Run() override;

  private:
    // Reads the command block: 0, or -1 when it cannot be read.
    int getCmd(QdiskCommandBlock* block);
    int verfyCmd(const QdiskCommandBlock* block);
    int procCmd(uint32_t cmd);
    int sendCmd(const QdiskReplyBlock* reply);
    // Takes the seq of the reply block on the disk as the last command carried out.
    void loadAnsweredSeq();

    std::string disk_path;
    int64_t read_ofs = 0;
    int64_t write_ofs = 0;
    uint32_t magic = QDISK_CMD_MAGIC;
    int period = 2000;
    uint32_t last_seq = 0;  // the command thread's own
    bool answered_loaded = false;
    bool inited = false;
    StopAllFunction stop_all;
    std::shared_ptr<QdiskCmdPlace> place;
    bool in_place = false;
    std::atomic<bool> waiting_for_place{false};
};

}  // namespace qov
