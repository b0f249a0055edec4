/*
 * Runs the time-stamp thread. Every time_val ms it reads the place and period under fields_lock,
 * then writes the current tick as a stamp. The write goes through a transfer bounded by one
 * period, and its result updates fail_times and accessible. setTimer may re-point the thread while
 * it runs: the next tick uses the new path and offset, and count carries on. A process-wide hook,
 * set by tests, is called before every tick.
 */
#include "agent/qdisk/qov_agent_qdisk_timer.h"

#include "agent/messages/qov_agent_log.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"

namespace qov {

namespace {
// Atomic because SetTickPause and the tick of every running thread use it without a lock.
std::atomic<void (*)()> g_tick_pause{nullptr};
}  // namespace

void QOVAgentQdiskTimer::SetTickPause(void (*pause)()) {
    g_tick_pause.store(pause);
}

QOVAgentQdiskTimer::QOVAgentQdiskTimer(const std::string& path, int64_t base_ofs) {
    setTimer(path, base_ofs);
    count = 0;
    accessible = true;
    fail_times = 0;
}

QOVAgentQdiskTimer::~QOVAgentQdiskTimer() {
    // The owner has stopped and joined the thread; a thread left running is joined here.
    Join();
}

int QOVAgentQdiskTimer::setTimer(const std::string& path, int64_t base_ofs) {
    std::lock_guard<std::mutex> guard(fields_lock);
    if (inited) QOV_LOG(3, "warnning:the quorum disk has already been init,init again\n");
    disk_path = path;
    time_val = 2000;
    stamp_ofs = base_ofs + kQdiskStampOffset;
    inited = true;
    fail_times = 0;
    accessible = true;
    QOV_LOG(2, "init timer :disk(%s) time_val(%d) offset(%lld)\n", disk_path.c_str(), time_val,
            static_cast<long long>(stamp_ofs));
    return 0;
}

bool QOVAgentQdiskTimer::Run() {
    while (!IsStopRequested()) {
        int period;
        {
            std::lock_guard<std::mutex> guard(fields_lock);
            // Read under the lock because setTimer and delQdisk change time_val while the thread
            // runs.
            period = time_val;
        }
        bl::BlFunction::BlSleep(period);
        if (void (*pause)() = g_tick_pause.load()) pause();
        doTimer();
    }
    return false;
}

int QOVAgentQdiskTimer::doTimer() {
    std::string path;
    int64_t offset;
    int period;
    {
        std::lock_guard<std::mutex> guard(fields_lock);
        if (!inited) {
            QOV_LOG(4, "+++++++++++ not init\n");
            return 0;
        }
        path = disk_path;
        offset = stamp_ofs;
        period = time_val;
    }
    // Read once, so the stamp, the log line and the increment all use the same tick.
    const int32_t tick = count.load();
    QdiskTimeStamp stamp{static_cast<int64_t>(tick)};
    int ret = QdiskBoundedTransfer(
        path,
        // By value: a transfer that hangs outlives this call (and may outlive this object).
        [path, offset, stamp] {
            QovQdiskBasicIntf io;
            return io.qdisk_write(path.c_str(), offset, &stamp, sizeof(stamp));
        },
        period);
    if (ret != 0) {
        QOV_LOG(3, "WARNNING: qdisk write time stamp failed, errno = %X\n", static_cast<unsigned>(ret));
        // Checked before the increment: failures one to three keep the disk accessible, and the
        // fourth in a row (fail_times already 3) marks it inaccessible.
        if (fail_times.load() >= 3) accessible = false;
        fail_times.fetch_add(1);
    } else {
        fail_times = 0;
        accessible = true;
    }
    if (tick % 5 == 0)
        QOV_LOG(2, "qdisk(%s) write time stamp(%d) offset(%lld) ret %d\n", path.c_str(), tick,
                static_cast<long long>(offset), ret);
    // Incremented as unsigned, so after INT32_MAX the next stamp is INT32_MIN without signed
    // overflow.
    count = static_cast<int32_t>(static_cast<uint32_t>(tick) + 1u);
    return 0;
}

int QOVAgentQdiskTimer::delQdisk() {
    std::lock_guard<std::mutex> guard(fields_lock);
    if (inited) {
        if (!IsStopRequested()) {
            BL_SYS_LOG("the cmd thread is running,now stop it.\n");
            RequestStop();
        }
        // From here on a tick finds inited false and writes nothing.
        time_val = 1000;
        disk_path.clear();
        stamp_ofs = 0;
        inited = false;
        count = 0;
    } else {
        BL_SYS_LOG("the qdisk has not been set\n");
    }
    return 0;
}

}  // namespace qov
