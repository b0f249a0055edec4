// The disk service's notifications: the thread that tells the advised sinks what changed in the disk model.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>

#include "winhost/wh_signal_stack.h"
#include "winhost/wh_vds_internal.h"
#include "winhost/wh_wait_clock.h"

namespace winhost {
namespace vds {

namespace {

std::atomic<uint64_t> g_notifications{0};

// The test's hook after each read of the host (VdsNotifyReadHook); never destroyed, as the thread may run
// while the process exits. The lock is held while the hook runs, so that taking the hook away waits for a
// call that is running.
std::mutex& ReadHookMutex() {
    static auto* m = new std::mutex;
    return *m;
}
std::function<void()>& ReadHook() {
    static auto* hook = new std::function<void()>;
    return *hook;
}
void RunReadHook() {
    std::lock_guard<std::mutex> guard(ReadHookMutex());
    if (ReadHook()) ReadHook()();
}

// Tells the notification thread when the host's state file may have changed: every change replaces
// host.json in the host directory, which inotify reports at once. Without it (no inotify, a directory not
// there yet) the thread looks every 50 ms as before; with it, it looks once a second of the host's wait
// clock besides (never more often than without it), so that a change made some other way (a state kept in
// memory) is still delivered. An idle process so wakes once a second instead of twenty times.
class HostWatch {
  public:
    HostWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

    // Watches `dir` (again, when it was removed and made anew). True when it placed a new watch: what was
    // written before it is in place was not seen.
    bool Follow(const std::string& dir) {
        if (fd_ < 0 || (dir == dir_ && wd_ >= 0)) return false;
        if (wd_ >= 0) inotify_rm_watch(fd_, wd_);
        // A deletion too: a host folder being removed loses host.json first, which the thread reads as gone.
        wd_ = inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE);
        dir_ = dir;
        return wd_ >= 0;
    }

    // Waits for a change of host.json, a byte on `wake_fd`, or the period.
    void Wait(int wake_fd) {
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {wd_ >= 0 ? fd_ : -1, POLLIN, 0}};
        const int period_ms = wd_ >= 0 ? FallbackMs() : kUnwatchedLookMs;
        for (;;) {
            if (poll(fds, 2, period_ms) <= 0) return;  // the period passed (or an interruption)
            if (fds[0].revents) {
                uint64_t count = 0;
                (void)!read(wake_fd, &count, sizeof count);
                return;
            }
            if (HostFileEvent()) return;
        }
    }

  private:
    static constexpr int64_t kUnwatchedLookMs = 50;

    // The look besides the watch, in real ms: a second of the wait clock, so that a slowed clock moves it
    // out of the way of the watch; a clock sped up turns it into no more than the look without a watch.
    static int FallbackMs() {
        const auto real = std::chrono::ceil<std::chrono::milliseconds>(WaitDuration(1000)).count();
        return static_cast<int>(std::clamp<int64_t>(real, kUnwatchedLookMs, INT_MAX));
    }

    // Reads the pending events: true when one names host.json or the watch ended.
    bool HostFileEvent() {
        alignas(inotify_event) char buffer[4096];
        bool state = false;
        for (;;) {
            const ssize_t got = read(fd_, buffer, sizeof buffer);
            if (got <= 0) return state;
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                if (e->mask & IN_IGNORED) {
                    // The directory went (watched again on the next Follow); the end of a watch that Follow
                    // moved to another directory says nothing of the host.
                    if (e->wd == wd_) {
                        wd_ = -1;
                        state = true;
                    }
                } else if (e->len > 0 && std::strcmp(e->name, "host.json") == 0) {
                    state = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    }

    int fd_;
    int wd_ = -1;
    std::string dir_;
};

}  // namespace

Notifier& TheNotifier() {
    static auto* n = new Notifier;  // never destroyed: its thread may run while the process exits
    return *n;
}

void NotifyLoop() {
    EnsureSignalStack();  // a stack overflow of this thread (a sink's own code) still writes its crash dump
    Notifier& n = TheNotifier();
    HostWatch watch;
    for (;;) {
        // A folder watched anew (another host, or the host's folder made again) is read at once: what was
        // written before the watch was in place is in what is read, what comes after it the watch reports.
        if (!watch.Follow(HostDir())) watch.Wait(n.wake_fd);
        {
            std::lock_guard<std::mutex> lock(n.mutex);
            if (n.sinks.empty()) continue;
        }
        const std::string dir = HostDir();
        uint64_t counter = 0;
        std::vector<DiskChangeRecord> changes;
        uint64_t seen;
        {
            std::lock_guard<std::mutex> guard(n.mutex);
            seen = n.seen;
            if (n.dir != dir) {
                // Another host directory: start from its present counter.
                seen = UINT64_MAX;
            }
        }
        // A host that is not there is not made here: a test's host may have gone between the look at the
        // sinks and this read, and the process's default host must not appear for it.
        const bool read = ReadExistingHost([&](const HostState& s) {
                              counter = s.storage.change_counter;
                              if (seen != UINT64_MAX && counter != seen)
                                  for (const auto& c : s.storage.changes)
                                      if (c.counter > seen) changes.push_back(c);
                          }) == ERROR_SUCCESS;
        RunReadHook();
        if (!read) continue;
        if (seen == UINT64_MAX) {
            std::lock_guard<std::mutex> guard(n.mutex);
            n.dir = dir;
            n.seen = counter;
            continue;
        }
        if (counter == seen) continue;
        std::vector<VDS_NOTIFICATION> records;
        if (changes.empty() || changes.front().counter > seen + 1 || counter < seen) {
            // Changes were lost (or the host was reset): tell that the disks changed.
            VDS_NOTIFICATION r;
            std::memset(&r, 0, sizeof r);
            r.objectType = VDS_NTT_DISK;
            r.Disk.ulEvent = VDS_NF_DISK_MODIFY;
            records.push_back(r);
        }
        for (const auto& c : changes) {
            VDS_NOTIFICATION r;
            std::memset(&r, 0, sizeof r);
            r.objectType = c.object_type;
            switch (c.object_type) {
                case VDS_NTT_PACK:
                    r.Pack.ulEvent = c.event;
                    r.Pack.packId = c.object;
                    break;
                case VDS_NTT_DISK:
                    r.Disk.ulEvent = c.event;
                    r.Disk.diskId = c.object;
                    break;
                case VDS_NTT_VOLUME:
                    r.Volume.ulEvent = c.event;
                    r.Volume.volumeId = c.object;
                    break;
                case VDS_NTT_PARTITION:
                    r.Partition.ulEvent = c.event;
                    r.Partition.diskId = c.object;
                    r.Partition.ullOffset = c.offset;
                    break;
                case VDS_NTT_DRIVE_LETTER:
                    r.Letter.ulEvent = c.event;
                    r.Letter.wcLetter = c.letter;
                    r.Letter.volumeId = c.object;
                    break;
                case VDS_NTT_FILE_SYSTEM:
                    r.FileSystem.ulEvent = c.event;
                    r.FileSystem.volumeId = c.object;
                    break;
                default:
                    r.MountPoint.ulEvent = c.event;
                    r.MountPoint.volumeId = c.object;
                    break;
            }
            records.push_back(r);
        }
        std::vector<IVdsAdviseSink*> sinks;
        {
            std::lock_guard<std::mutex> guard(n.mutex);
            n.seen = counter;
            for (const auto& a : n.sinks) {
                a.sink->AddRef();
                sinks.push_back(a.sink);
            }
        }
        for (IVdsAdviseSink* sink : sinks) {
            sink->OnNotify(static_cast<LONG>(records.size()), records.data());
            g_notifications += records.size();
            sink->Release();
        }
    }
}

}  // namespace vds

// ---------------------------------------------------------------- test support

uint64_t VdsNotificationsDelivered() {
    return vds::g_notifications.load();
}
VdsNotifyReadHook::VdsNotifyReadHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(vds::ReadHookMutex());
    vds::ReadHook() = std::move(hook);
}
VdsNotifyReadHook::~VdsNotifyReadHook() {
    std::lock_guard<std::mutex> guard(vds::ReadHookMutex());  // waits for a call that is running
    vds::ReadHook() = nullptr;
}
int VdsAdvisedSinks() {
    vds::Notifier& n = vds::TheNotifier();
    std::lock_guard<std::mutex> guard(n.mutex);
    return static_cast<int>(n.sinks.size());
}

}  // namespace winhost
