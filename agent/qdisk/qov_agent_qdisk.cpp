#include "agent/qdisk/qov_agent_qdisk.h"

#include <iterator>
#include <limits>

#include "agent/messages/qov_agent_log.h"
#include "agent/messages/qov_json.h"
#include "agent/messages/qov_message.h"
#include "basic/bl_function.h"
#include "basic/bl_log.h"
#include "client/jx_error_code.h"

namespace qov {

namespace {

constexpr int kPeriod = 2000;
// After the pause, how long a stopping thread may take to end: one sleep, one bounded transfer and the
// reply write, with room to spare.
constexpr int kJoinLimitMs = 4 * kPeriod;
constexpr size_t kNameSize = 256;

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The "offset" of a set request: a decimal number of bytes, not negative, with the area's end (offset + 1536)
// still a 64-bit offset, whatever the disk's size. As the message reader takes a number, white space and one
// '+' may come first; nothing may follow the digits. False for a missing, empty, non-numeric, negative or
// too large value.
bool ReadOffset(const QovMessage& msg, int64_t* offset) {
    std::string text;
    try {
        if (!msg.read_root.isObject() || !msg.read_root.isMember("offset")) return false;
        text = QovJsonText(msg.read_root, "offset");
    } catch (...) {
        return false;
    }
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    if (i < text.size() && text[i] == '+') ++i;
    if (i == text.size()) return false;
    // The reply block and the area's end are computed from it: they must not overflow, also when the scan
    // gives no size to check the area against.
    const int64_t largest = std::numeric_limits<int64_t>::max() - kQdiskAreaSize;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        const int digit = text[i] - '0';
        if (value > (largest - digit) / 10) return false;
        value = value * 10 + digit;
    }
    *offset = value;
    return true;
}
}  // namespace

QOVAgentQdiskMgr::QOVAgentQdiskMgr() = default;

QOVAgentQdiskMgr::~QOVAgentQdiskMgr() {
    // Threads still present are stopped rather than waited for without end by their destructors.
    BlAutoLock guard(&lock);
    stopThread(cmd, "cmd", false);
    stopThread(timer, "timer", false);
    // A transfer the threads gave up on may still be running: it is given a period to end.
    if (!QdiskAwaitTransfers(kPeriod)) QOV_LOG(4, "ERROR:a quorum disk transfer still hangs, left running\n");
    reapLeftRunning();
    // A thread that still runs uses its object: it stays for the rest of the process.
    for (std::unique_ptr<bl::BlThread>& thread : left_running) (void)thread.release();
}

void QOVAgentQdiskMgr::setStopAllTask(std::function<int()> stop_all) {
    BlAutoLock guard(&lock);
    stop_all_task = std::move(stop_all);
}

int QOVAgentQdiskMgr::addQdisk(QovMessage* msg) {
    BlAutoLock guard(&lock);
    QovQdiskInfo info;
    int ret = msg ? msg->praseQdiskInfo(info) : kErrParameter;
    if (ret != 0) {
        QOV_LOG(4, "Error: can not prase the message\n");
        return ret;
    }
    // A missing or bad offset would put the area at byte 0, over the disk's partition table.
    int64_t offset = 0;
    if (!ReadOffset(*msg, &offset)) {
        QOV_LOG(4, "Error: the quorum disk offset is missing or invalid\n");
        return kErrParameter;
    }
    // The disk is read and written unbuffered, in whole sectors: every transfer at an offset within a sector
    // would fail, and the disk would only be reported inaccessible later.
    if (offset % kQdiskSectorSize != 0) {
        QOV_LOG(4, "Error: the quorum disk offset(%lld) is not a multiple of %lld\n", static_cast<long long>(offset),
                static_cast<long long>(kQdiskSectorSize));
        return kErrParameter;
    }
    char name[kNameSize] = {0};
    uint64_t disk_size = 0;
    QovQdiskBasicIntf io;
    ret = io.qdisk_getname(info.serial_id.c_str(), name, &disk_size);
    if (ret != 0) {
        BL_SYS_LOG("the serial id %s can not get disk_path\n", info.serial_id.c_str());
        return ret;
    }
    if (disk_size != 0 && (static_cast<uint64_t>(offset) > disk_size ||
                           disk_size - static_cast<uint64_t>(offset) < static_cast<uint64_t>(kQdiskAreaSize))) {
        QOV_LOG(4, "Error: the quorum area at offset(%lld) passes the end of the disk(%llu)\n",
                static_cast<long long>(offset), static_cast<unsigned long long>(disk_size));
        return kErrParameter;
    }
    ret = init(name, offset);
    if (ret != 0) {
        QOV_LOG(4, "Error: init qdisk failed\n");
        return ret;
    }
    return 0;
}

int QOVAgentQdiskMgr::init(const std::string& path, int64_t offset) {
    // A disk that cannot be opened changes nothing: a quorum disk set earlier stays set, with its path,
    // offset and threads, so it goes on obeying commands, being checked and being stopped by delQdisk. Were
    // it forgotten here while its time-stamp thread runs on, the outside party would see a live host that
    // ignores its commands.
    if (verifyQdisk(path) != 0) {
        QOV_LOG(4, "ERROR:the quoram disk(%s) is invalidate\n", path.c_str());
        return kErrClientCannotOpenQdisk;
    }
    initTimer(path, offset);
    const bool moved = !inited || path != disk_path || offset != base_ofs;
    disk_path = path;
    base_ofs = offset;
    inited = true;
    // A set-up that runs after the link was lost (its request was received before): the time stamps now go
    // to the new place, so the commands must be read there too, or the outside party would see a live host
    // that ignores it. A command thread already polling this very place is left alone, as at a second
    // link-lost event, so a stop-all it is carrying out is neither cut short nor carried out twice.
    if (link_down && (moved || !cmd || !cmd->IsRunning())) {
        stopThread(cmd, "cmd", false);
        initCmd();
        if (!cmd->Start()) QOV_LOG(4, "ERROR:the quorum disk cmd thread started failed.\n");
    }
    return 0;
}

int QOVAgentQdiskMgr::verifyQdisk(const std::string& path) {
    const std::string name = path;
    int ret = QdiskBoundedTransfer(
        name,
        [name] {
            QovQdiskBasicIntf io;
            return io.qdisk_test(name.c_str());
        },
        kPeriod);
    if (ret != 0) {
        QOV_LOG(4, "ERROR:the quoram disk(%s) is invalidate\n", path.c_str());
        return kErrClientCannotOpenQdisk;
    }
    return 0;
}

int QOVAgentQdiskMgr::initTimer(const std::string& path, int64_t offset) {
    if (timer) {
        timer->setTimer(path, offset);
    } else {
        timer = std::make_unique<QOVAgentQdiskTimer>(path, offset);
        timer->Start();
    }
    return 0;
}

int QOVAgentQdiskMgr::checkQdisk(QovMessage* msg) {
    BlAutoLock guard(&lock);
    std::string serial;
    int ret = msg ? msg->praseQdiskSerial(serial) : kErrClientParseMessage;
    if (ret != 0) {
        BL_SYS_LOG("prase the message error\n");
        return ret;
    }
    char name[kNameSize] = {0};
    QovQdiskBasicIntf io;
    ret = io.qdisk_getname(serial.c_str(), name);
    if (ret != 0) {
        BL_SYS_LOG("the serial id %s can not get disk_path\n", serial.c_str());
        return ret;
    }
    if (verifyQdisk(name) != 0) {
        BL_SYS_LOG("the disk path(%s) is invalid\n", name);
        return kErrClientCannotOpenQdisk;
    }
    return 0;
}

int QOVAgentQdiskMgr::delQdisk() {
    BlAutoLock guard(&lock);
    if (inited) {
        destoryAll();
        disk_path.clear();
        base_ofs = 0;
        inited = false;
        return 0;
    }
    BL_SYS_LOG("the qdisk has not been set\n");
    return 0;
}

template <typename T>
void QOVAgentQdiskMgr::stopThread(std::unique_ptr<T>& thread, const char* what, bool pause) {
    reapLeftRunning();
    if (!thread) return;
    if (!thread->IsStopRequested()) {
        QOV_LOG(2, "stop %s thread.\n", what);
        thread->RequestStop();
    }
    if (pause) bl::BlFunction::BlSleep(kPeriod);
    if (!thread->TimedJoin(kJoinLimitMs / 1000, kJoinLimitMs % 1000)) {
        // Its object stays alive for the thread that still uses it, until the thread is seen to end.
        QOV_LOG(4, "ERROR:the quorum disk %s thread does not end, left running\n", what);
        left_running.push_back(std::move(thread));
        return;
    }
    thread.reset();
}

void QOVAgentQdiskMgr::reapLeftRunning() {
    for (auto it = left_running.begin(); it != left_running.end();) {
        // A join that does not wait: true once the thread has ended.
        it = (*it)->TimedJoin(0, 0) ? left_running.erase(it) : it + 1;
    }
}

size_t QOVAgentQdiskMgr::threadsLeftRunning() {
    BlAutoLock guard(&lock);
    return left_running.size();
}

bool QOVAgentQdiskMgr::commandThreadWaitsForItsPlace() {
    BlAutoLock guard(&lock);
    return cmd && cmd->waitsForPlace();
}

std::shared_ptr<QdiskCmdPlace> QOVAgentQdiskMgr::placeOf(const std::string& path, int64_t offset) {
    // Places no thread uses any more are forgotten: the next thread there reads the reply block.
    for (auto it = cmd_places.begin(); it != cmd_places.end();) {
        it = it->second.expired() ? cmd_places.erase(it) : std::next(it);
    }
    std::weak_ptr<QdiskCmdPlace>& entry = cmd_places[std::make_pair(path, offset)];
    std::shared_ptr<QdiskCmdPlace> place = entry.lock();
    if (!place) {
        place = std::make_shared<QdiskCmdPlace>();
        entry = place;
    }
    return place;
}

int QOVAgentQdiskMgr::destoryAll() {
    inited = false;
    stopThread(cmd, "cmd", true);
    stopThread(timer, "timer", true);
    return 0;
}

int QOVAgentQdiskMgr::checkQdiskStatus() {
    // Called by the monitor every period: a busy manager is checked next time.
    if (!lock.TryLock()) return 0;
    reapLeftRunning();
    int ret = 0;
    if (!inited) {
        ret = 0;
    } else if (disk_path.empty()) {
        BL_SYS_LOG("the disk path(%s) is empty\n", disk_path.c_str());
        ret = kErrClientQdiskNotExist;
    } else if (!timer) {
        BL_SYS_LOG("the disk path(%s) timer is nulll\n", disk_path.c_str());
        ret = 0;
    } else if (!timer->isAccessible()) {
        BL_SYS_LOG("the disk path(%s) can't accessable,times(%d)\n", disk_path.c_str(), timer->failTimes());
        ret = -1;
    }
    lock.Unlock();
    return ret;
}

int QOVAgentQdiskMgr::initCmd() {
    if (!cmd) {
        cmd = std::make_unique<QOVAgentQdiskCmd>(disk_path, base_ofs, stop_all_task, placeOf(disk_path, base_ofs));
    }
    return 0;
}

int QOVAgentQdiskMgr::heatbeatDownProc() {
    BlAutoLock guard(&lock);
    QOV_LOG(3, "INFO: recive heat_beat_down\n");
    link_down = true;  // a quorum disk set while it is down starts the command thread then
    if (!inited) {
        QOV_LOG(3, "warnning:the quorum disk is not been init.\n");
        return 1;
    }
    initCmd();
    if (cmd->IsRunning()) return 0;
    if (!cmd->Start()) {
        QOV_LOG(4, "ERROR:the quorum disk cmd thread started failed.\n");
        return -1;
    }
    return 0;
}

int QOVAgentQdiskMgr::heatbeatRecoverProc() {
    BlAutoLock guard(&lock);
    QOV_LOG(3, "INFO: recive heat beat recover\n");
    link_down = false;
    if (!inited) {
        QOV_LOG(4, "ERROR:the quorum disk is not been init.\n");
        return 0;
    }
    stopThread(cmd, "cmd", false);
    return 0;
}

}  // namespace qov
