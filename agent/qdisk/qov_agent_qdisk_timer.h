#pragma once
// qov::QOVAgentQdiskTimer: the time-stamp thread. Every `time_val` ms (2000, library clock) it writes its
// tick number as a signed 64-bit counter into the sector at base + 512 of the quorum disk, counting on
// through failed writes. Four failed writes in a row mark the disk inaccessible; one good write marks it
// accessible again. A write that has not finished within one period counts as failed.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "agent/qdisk/qov_qdisk_basic_win.h"
#include "basic/bl_thread.h"

namespace qov {

class QOVAgentQdiskTimer : public bl::BlThread, public QovQdiskBasicIntf {
  public:
    QOVAgentQdiskTimer(const std::string& path, int64_t base_ofs);
    ~QOVAgentQdiskTimer() override;

    // Points the thread at a (new) place; the running thread writes there from its next tick on and its
    // numbering goes on.
    int setTimer(const std::string& path, int64_t base_ofs);
    // One tick: writes the stamp and counts the result. 0.
    int doTimer();
    // Stops the thread and forgets the place (not used by the manager).
    int delQdisk();

    // Tests only: every time-stamp thread calls `pause` (null: nothing) before each tick, off the disk, so
    // that a test can keep it from opening the disk while the test holds the disk itself.
    static void SetTickPause(void (*pause)());

    bool isAccessible() const { return accessible.load(); }
    int failTimes() const { return fail_times.load(); }

  protected:
    bool Run() override;

  private:
    std::mutex fields_lock;  // disk_path, stamp_ofs and inited change while the thread runs
    std::string disk_path;
    bool inited = false;
    int time_val = 2000;
    int64_t stamp_ofs = 0;
    std::atomic<int32_t> count{0};  // the value of the next stamp
    std::atomic<bool> accessible{true};
    std::atomic<int> fail_times{0};
};

}  // namespace qov
