#pragma once
// qov::QOVAgentQdiskCmd: the command thread, alive while the server link is down. Every `period` ms (2000,
// library clock) it reads the command block at base; a block with the magic number and a new non-zero seq
// is carried out once (command 1: stop all resources through the stop-all callback, any other: -1) and
// answered with the reply block {seq, result} at base + 1024.
//
// A new command thread first reads the reply block and takes its seq as the last one seen: a command that
// was answered already (in an earlier outage) is not carried out again, a new seq is.
#include <cstdint>
#include <functional>
#include <string>

#include "agent/qdisk/qov_qdisk_basic_win.h"
#include "basic/bl_thread.h"

namespace qov {

class QOVAgentQdiskCmd : public bl::BlThread, public QovQdiskBasicIntf {
  public:
    using StopAllFunction = std::function<int()>;

    QOVAgentQdiskCmd(const std::string& path, int64_t base_ofs, StopAllFunction stop_all = nullptr);
    ~QOVAgentQdiskCmd() override;

    int init(const std::string& path, int64_t base_ofs);
    // One poll: reads, checks and carries out the command block and writes the reply. 0 when a command was
    // carried out and answered, -1 otherwise.
    int doCheckCmd();

    uint32_t lastSeq() const { return last_seq; }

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
};

}  // namespace qov
