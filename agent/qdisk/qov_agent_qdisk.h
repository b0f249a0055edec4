#pragma once
// qov::QOVAgentQdiskMgr: the quorum disk the management server assigned to this host and its two threads,
// the time-stamp thread (qov_agent_qdisk_timer.h) and the command thread (qov_agent_qdisk_cmd.h).
//
// Public interface, as the agent's request handler calls it:
//   addQdisk(msg)          control code 3: "serial_id" and "offset" (decimal text, a whole number of
//                          512-byte sectors) -> 0, 250, 6048, 6050, the storage scan's code, 6049; starts or
//                          re-points the time-stamp thread; while the link is down it also (re)starts the
//                          command thread at the new place. A disk that cannot be opened (6049) leaves the
//                          quorum disk set earlier as it was, threads and all.
//   checkQdisk(msg)        control code 2: "serial_id" -> 0, 6047, 6048, 6050, the scan's code, 6049
//   delQdisk()             control code 4 and every connect: stops both threads, forgets the disk; 0
//   checkQdiskStatus()     every periodic check: 0; 6048 set without a path; -1 inaccessible (0 when the
//                          manager is busy in another call)
//   heatbeatDownProc()     link lost: starts the command thread -> 0; 1 nothing set; -1 did not start
//   heatbeatRecoverProc()  link back: stops the command thread; 0
//   setStopAllTask(fn)     the stop-all the command thread carries out (the agent gives qov::StopAllTask)
//
// The operations come from several threads (workers, the link's client thread, the monitor), so the
// manager's state is guarded. Thread joins are bounded: a thread that does not end (a stop-all that takes
// very long, a hanging disk) is left running with a log line rather than holding up the link. The manager
// keeps such a thread and joins and frees it once it has ended (at the next stop of a thread or periodic
// check), so a hang costs memory only while it lasts. A command thread started later at the same place
// (disk path and offset) polls only once the one left running there has ended, taking over the seq it took
// last, so a command that one is still carrying out is neither carried out again nor answered twice; the
// new thread does that waiting itself, so no link event waits for a stop-all.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agent/qdisk/qov_agent_qdisk_cmd.h"
#include "agent/qdisk/qov_agent_qdisk_timer.h"
#include "basic/bl_thread.h"

class QovMessage;

namespace qov {

class QOVAgentQdiskMgr {
  public:
    QOVAgentQdiskMgr();
    ~QOVAgentQdiskMgr();
    QOVAgentQdiskMgr(const QOVAgentQdiskMgr&) = delete;
    QOVAgentQdiskMgr& operator=(const QOVAgentQdiskMgr&) = delete;

    int addQdisk(QovMessage* msg);
    int checkQdisk(QovMessage* msg);
    int delQdisk();
    int checkQdiskStatus();
    int heatbeatDownProc();
    int heatbeatRecoverProc();

    void setStopAllTask(std::function<int()> stop_all);

    // Threads left running by a bounded stop and not yet joined and freed.
    size_t threadsLeftRunning();
    // True while the command thread waits for one left running at its place to end.
    bool commandThreadWaitsForItsPlace();

  private:
    int init(const std::string& path, int64_t offset);
    int initTimer(const std::string& path, int64_t offset);
    int verifyQdisk(const std::string& path);
    int initCmd();
    int destoryAll();
    // Stops and joins a thread within a bound; a thread that does not end is left with a log line.
    template <typename T>
    void stopThread(std::unique_ptr<T>& thread, const char* what, bool pause);
    // Joins and frees the threads left running that have ended since.
    void reapLeftRunning();
    // The turn of the command threads at a place, shared by every thread there that still exists.
    std::shared_ptr<QdiskCmdPlace> placeOf(const std::string& path, int64_t offset);

    BlMutex lock;  // guards every field
    std::string disk_path;
    int64_t base_ofs = 0;
    bool inited = false;
    bool link_down = false;  // between a link-lost event and the link's return
    std::unique_ptr<QOVAgentQdiskTimer> timer;
    std::unique_ptr<QOVAgentQdiskCmd> cmd;
    std::function<int()> stop_all_task;
    std::vector<std::unique_ptr<bl::BlThread>> left_running;
    std::map<std::pair<std::string, int64_t>, std::weak_ptr<QdiskCmdPlace>> cmd_places;
};

}  // namespace qov
