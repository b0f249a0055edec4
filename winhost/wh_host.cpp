#include "winhost/wh_host.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "winhost/wh_host_counters.h"

namespace winhost {

namespace {

const char kStateFile[] = "host.json";
const char kLockFile[] = "host.lock";

void Complain(const std::string& text) {
    std::fprintf(stderr, "winhost: %s\n", text.c_str());
}

struct Cache {
    std::string dir;
    std::string path;  // dir + "/host.json"
    int fd = -1;       // the loaded state file, kept open so that its inode is not reused while cached
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {0, 0};
    bool valid = false;
    HostState state;
};

// The locks and the selected directory are never destroyed either: the disk service's notifier thread asks
// for the host directory every 50 ms, also while the process exits and runs the destructors of statics.
std::mutex& g_mutex = *new std::mutex;  // guards the cache; held for the length of each read or change
// Never destroyed: threads of the disk service may still read the host while the process exits.
Cache& g_cache = *new Cache;

// Raised (under g_mutex) whenever the state object readers are handed is replaced, changed or dropped.
uint64_t g_snapshot = 1;
// What ReadSnapshot() answers to this thread's current ReadHost function.
thread_local uint64_t t_read_snapshot = 0;

// Sets the number ReadSnapshot() gives for the length of one ReadHost function.
class SnapshotRead {
  public:
    explicit SnapshotRead(uint64_t snapshot) { t_read_snapshot = snapshot; }
    ~SnapshotRead() { t_read_snapshot = 0; }
    SnapshotRead(const SnapshotRead&) = delete;
    SnapshotRead& operator=(const SnapshotRead&) = delete;
};
std::mutex& g_dir_mutex = *new std::mutex;  // guards the selected directory
std::string& g_override = *new std::string;
// The state of an in-memory host (MemoryHost), guarded by g_mutex like the cache; `on` while one lives.
struct MemoryState {
    bool on = false;
    HostState state;
};
MemoryState& g_memory = *new MemoryState;  // never destroyed, like the cache
// Set while this thread is inside a read or change: a nested one (a facility called from inside the
// function given to ReadHost/UpdateHost) is refused instead of dead-locking.
thread_local bool t_inside = false;

// The counters of wh_host_counters.h.
struct AtomicCounters {
    std::atomic<uint64_t> reads{0}, updates{0}, transactions{0}, reloads{0}, stores{0};
    std::atomic<uint64_t> reload_ns{0}, store_ns{0}, locked_ns{0};
};
AtomicCounters& g_counters = *new AtomicCounters;  // never destroyed, like the cache

uint64_t NowNs() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// Counts one locked access and adds the time until its end to locked_ns.
class LockedTime {
  public:
    explicit LockedTime(std::atomic<uint64_t>* calls) : since_(NowNs()) {
        calls->fetch_add(1, std::memory_order_relaxed);
    }
    ~LockedTime() { g_counters.locked_ns.fetch_add(NowNs() - since_, std::memory_order_relaxed); }
    LockedTime(const LockedTime&) = delete;
    LockedTime& operator=(const LockedTime&) = delete;

  private:
    uint64_t since_;
};

class Inside {
  public:
    Inside() : refused_(t_inside) {
        if (refused_) Complain("a host read or change was started from inside another one");
        t_inside = true;
    }
    ~Inside() {
        if (!refused_) t_inside = false;
    }
    bool Refused() const { return refused_; }

  private:
    bool refused_;
};

void DropCache() {
    if (g_cache.fd >= 0) close(g_cache.fd);
    g_cache.fd = -1;
    // A cache that holds no state keeps an empty one already (making a new one allocates).
    if (g_cache.valid) g_cache.state = HostState();
    g_cache.valid = false;
    ++g_snapshot;
}

bool MakeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads the file to its end. `expected` is the size it had when opened: the first read asks for one byte
// more, so that a file of that size is read, and its end seen, in one call (a short read of a regular file
// that reached that size is its end); a file that grew meanwhile is read on.
bool ReadAll(int fd, size_t expected, std::string* data) {
    constexpr size_t kLargest = 256u << 20;  // no machine is this large: refuse, do not grow
    data->clear();
    if (expected > kLargest) return false;
    size_t room = expected + 1;
    for (;;) {
        const size_t have = data->size();
        data->resize(have + room);
        const ssize_t n = read(fd, &(*data)[have], room);
        if (n < 0) {
            data->resize(have);
            if (errno == EINTR) continue;
            return false;
        }
        data->resize(have + static_cast<size_t>(n));
        if (n == 0) return true;
        if (data->size() > kLargest) return false;
        if (static_cast<size_t>(n) < room && data->size() >= expected) return true;
        room = 65536;
    }
}

bool WriteFileText(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, text);
    return close(fd) == 0 && ok;
}

// The flock on <dir>/host.lock for the length of one read or change.
class FileLock {
  public:
    FileLock(const std::string& dir, bool exclusive) {
        // Read-only: a lock needs no write access, and closing a descriptor opened for writing is a
        // "written" event for every watcher of the host directory (the disk notifier wakes for host.json).
        fd_ = open((dir + "/" + kLockFile).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_ >= 0) close(fd_);  // closing the descriptor releases the lock
    }
    bool Held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace

// What a transaction holds: the in-process lock, the flock and the state its calls act on.
struct HostTransaction::Held {
    std::unique_lock<std::mutex> guard;
    std::string dir;
    std::unique_ptr<FileLock> lock;
    // What calls inside read: the cached state (stable, since the in-process lock is held) until the first
    // change, then `state`, the transaction's own copy. Reads alone never copy the machine (nor make an
    // empty one: a transaction is begun for every check of many resources).
    const HostState* view = nullptr;
    std::unique_ptr<HostState> state;
    bool ok = false;
    bool changed = false;
    bool memory = false;  // the state is an in-memory host's: nothing to lock or write
    uint64_t locked_since_ns = 0;
};

namespace {

// The transaction this thread holds, if any: ReadHost/UpdateHost act on its state.
thread_local HostTransaction::Held* t_held = nullptr;

// Writes the state to a temporary file and renames it over host.json (lock held by the caller), then
// caches it: the state is taken over, so a caller done with its state moves it in.
bool Store(const std::string& dir, HostState state) {
    const uint64_t started = NowNs();
    g_counters.stores.fetch_add(1, std::memory_order_relaxed);
    struct Timed {
        uint64_t started;
        ~Timed() { g_counters.store_ns.fetch_add(NowNs() - started, std::memory_order_relaxed); }
    } timed{started};
    std::string path = dir + "/" + kStateFile;
    std::string temp = path + ".tmp." + std::to_string(getpid());
    std::string text = StateToJsonText(state);
    if (!WriteFileText(temp, text) || rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        Complain("cannot write " + path + ": " + std::strerror(errno));
        return false;
    }
    DropCache();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0) {
        g_cache.dir = dir;
        g_cache.path = path;
        g_cache.fd = fd;
        g_cache.dev = st.st_dev;
        g_cache.ino = st.st_ino;
        g_cache.size = st.st_size;
        g_cache.mtime = st.st_mtim;
        g_cache.state = std::move(state);
        g_cache.valid = true;
        ++g_snapshot;
    } else if (fd >= 0) {
        close(fd);
    }
    return true;
}

bool CacheMatches(const std::string& dir, const struct stat& st) {
    return g_cache.valid && g_cache.dir == dir && g_cache.dev == st.st_dev && g_cache.ino == st.st_ino &&
           g_cache.size == st.st_size && g_cache.mtime.tv_sec == st.st_mtim.tv_sec &&
           g_cache.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

bool SelectedDirIs(const std::string& dir);

// True when the cached state is still host.json's of the selected directory (g_mutex held). Every change
// replaces host.json by a rename, so a reader that finds the same file needs neither the lock file nor to
// read anything: one stat, and no text built (a check of many resources reads the host thousands of times).
bool CacheCurrent() {
    if (!g_cache.valid || !SelectedDirIs(g_cache.dir)) return false;
    struct stat st;
    return stat(g_cache.path.c_str(), &st) == 0 && CacheMatches(g_cache.dir, st);
}

// Loads host.json when it differs from the cached one (lock held by the caller).
bool LoadIfChanged(const std::string& dir) {
    std::string path = dir + "/" + kStateFile;
    // Only a state cached from this directory can still be current; without one the file is opened
    // straight away (a missing file fails there as it would here).
    if (g_cache.valid && g_cache.dir == dir) {
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            DropCache();
            return false;
        }
        if (CacheMatches(dir, st)) return true;
    }
    DropCache();
    const uint64_t started = NowNs();
    g_counters.reloads.fetch_add(1, std::memory_order_relaxed);
    struct Timed {
        uint64_t started;
        ~Timed() { g_counters.reload_ns.fetch_add(NowNs() - started, std::memory_order_relaxed); }
    } timed{started};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text, error;
    struct stat opened;
    // Read straight into the emptied cache: a state the parser refuses leaves it as it is.
    if (fstat(fd, &opened) != 0 || !ReadAll(fd, static_cast<size_t>(opened.st_size), &text) ||
        !StateFromJsonText(text, &g_cache.state, &error)) {
        close(fd);
        Complain("the host state " + path + " cannot be read: " + (error.empty() ? "read error" : error));
        return false;
    }
    g_cache.dir = dir;
    g_cache.path = path;
    g_cache.fd = fd;
    g_cache.dev = opened.st_dev;
    g_cache.ino = opened.st_ino;
    g_cache.size = opened.st_size;
    g_cache.mtime = opened.st_mtim;
    g_cache.valid = true;
    ++g_snapshot;
    return true;
}

// Files the default machine's registry and services point at.
void WriteDefaultFiles(const std::string& dir) {
    const std::string drives = dir + "/drives";
    MakeDirs(drives + "/C/ProgramData", 0755);
    MakeDirs(drives + "/C/Windows/system32", 0755);
    MakeDirs(drives + "/D/Program Files", 0755);
    MakeDirs(drives + "/E/app/oracle/oradata/ORCL", 0755);
    const std::string pfile = drives + "/E/app/oracle/admin/ORCL/pfile";
    if (MakeDirs(pfile, 0755)) {
        WriteFileText(pfile + "/init.ora.1032024103015",
                      "# Initialisation parameters of the ORCL instance\r\n"
                      "db_name=ORCL\r\n"
                      "db_block_size=8192\r\n"
                      "control_files=(\"E:\\app\\oracle\\oradata\\ORCL\\control01.ctl\", "
                      "\"E:\\app\\oracle\\flash_recovery_area\\ORCL\\control02.ctl\")\r\n"
                      "undo_tablespace=UNDOTBS1\r\n");
    }
    MakeDirs(dir + "/disks", 0755);
}

// A directory of our own below /tmp must not be someone else's or a link to elsewhere.
bool CheckPrivateDir(const std::string& dir) {
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        Complain(dir + " is not a directory of this user; set " + kHostDirEnv);
        return false;
    }
    return true;
}

DWORD EnsureHostLocked(const std::string& dir) {
    if (dir.empty()) return ERROR_NOT_READY;
    std::string path = dir + "/" + kStateFile;
    // The default below /tmp must be this user's own directory, not one someone else prepared.
    bool in_tmp = dir.rfind("/tmp/velbrin-winhost-", 0) == 0;
    if (in_tmp && access(dir.c_str(), F_OK) == 0 && !CheckPrivateDir(dir)) return ERROR_NOT_READY;
    if (access(path.c_str(), F_OK) == 0) return ERROR_SUCCESS;  // the usual case: nothing to make
    if (!MakeDirs(dir, in_tmp ? 0700 : 0755) || (in_tmp && !CheckPrivateDir(dir))) {
        Complain("cannot create the host directory " + dir);
        return ERROR_NOT_READY;
    }
    FileLock lock(dir, true);
    if (!lock.Held()) return ERROR_NOT_READY;
    if (access(path.c_str(), F_OK) == 0) return ERROR_SUCCESS;  // another process made it meanwhile
    WriteDefaultFiles(dir);
    HostState machine = DefaultMachine();
    if (!Store(dir, machine)) return ERROR_NOT_READY;
    EnsureDiskImages(dir, machine.storage);  // every disk's bytes live in an image file of its own
    return ERROR_SUCCESS;
}

std::string CurrentDirOverride() {
    std::lock_guard<std::mutex> guard(g_dir_mutex);
    return g_override;
}

std::string CurrentDir() {
    {
        std::lock_guard<std::mutex> guard(g_dir_mutex);
        if (!g_override.empty()) return g_override;
    }
    return DefaultHostDir();
}

// CurrentDir() == dir, without a copy of the selected directory.
bool SelectedDirIs(const std::string& dir) {
    {
        std::lock_guard<std::mutex> guard(g_dir_mutex);
        if (!g_override.empty()) return g_override == dir;
    }
    return DefaultHostDir() == dir;
}

}  // namespace

std::string DefaultHostDir() {
    const char* dir = std::getenv(kHostDirEnv);
    if (dir && *dir) return dir;
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/') return std::string(state) + "/velbrin-winhost";
    const char* home = std::getenv("HOME");
    if (home && *home == '/') return std::string(home) + "/.local/state/velbrin-winhost";
    return "/tmp/velbrin-winhost-" + std::to_string(geteuid());
}

std::string HostDir() {
    return CurrentDir();
}

void SetHostDir(const std::string& dir) {
    std::lock_guard<std::mutex> guard(g_dir_mutex);
    g_override = dir;
}

DWORD EnsureHost() {
    Inside inside;
    if (inside.Refused()) return ERROR_NOT_READY;
    if (t_held) return t_held->ok ? ERROR_SUCCESS : ERROR_NOT_READY;
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_memory.on) return ERROR_SUCCESS;
    return EnsureHostLocked(CurrentDir());
}

uint64_t ReadSnapshot() {
    return t_read_snapshot;
}

namespace {

DWORD ReadHostState(const std::function<void(const HostState&)>& fn, bool make) {
    Inside inside;
    if (inside.Refused()) return ERROR_NOT_READY;
    if (t_held) {
        if (!t_held->ok) return ERROR_NOT_READY;
        // Until the transaction changes something its view is the shared state itself, and nothing else
        // can change that while the transaction holds the lock.
        SnapshotRead snapshot(t_held->changed ? 0 : g_snapshot);
        fn(*t_held->view);
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    LockedTime locked(&g_counters.reads);
    if (g_memory.on) {
        SnapshotRead snapshot(g_snapshot);
        fn(g_memory.state);
        return ERROR_SUCCESS;
    }
    if (CacheCurrent()) {
        SnapshotRead snapshot(g_snapshot);
        fn(g_cache.state);
        return ERROR_SUCCESS;
    }
    std::string dir = CurrentDir();
    if (make ? EnsureHostLocked(dir) != ERROR_SUCCESS
             : access((dir + "/" + kStateFile).c_str(), F_OK) != 0) {
        // The state file went, and the cached copy goes with it: kept open, it would keep its removed folder
        // in being, and a watch of the folder would not end.
        if (g_cache.valid && g_cache.dir == dir) DropCache();
        return ERROR_NOT_READY;
    }
    {
        FileLock lock(dir, false);
        if (!lock.Held() || !LoadIfChanged(dir)) return ERROR_NOT_READY;
    }
    SnapshotRead snapshot(g_snapshot);
    fn(g_cache.state);
    return ERROR_SUCCESS;
}

}  // namespace

DWORD ReadHost(const std::function<void(const HostState&)>& fn) {
    return ReadHostState(fn, true);
}

DWORD ReadExistingHost(const std::function<void(const HostState&)>& fn) {
    return ReadHostState(fn, false);
}

DWORD UpdateHost(const std::function<bool(HostState&)>& fn) {
    Inside inside;
    if (inside.Refused()) return ERROR_NOT_READY;
    if (t_held) {
        if (!t_held->ok) return ERROR_NOT_READY;
        // On a copy, as outside a transaction: an update that returns false leaves no trace.
        HostState state = *t_held->view;
        if (!fn(state)) return ERROR_SUCCESS;
        if (t_held->state)
            *t_held->state = std::move(state);
        else
            t_held->state = std::make_unique<HostState>(std::move(state));
        t_held->view = t_held->state.get();
        t_held->changed = true;
        return ERROR_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(g_mutex);
    LockedTime locked(&g_counters.updates);
    if (g_memory.on) {
        HostState state = g_memory.state;
        if (!fn(state)) return ERROR_SUCCESS;
        ++state.generation;
        g_memory.state = std::move(state);
        ++g_snapshot;
        return ERROR_SUCCESS;
    }
    std::string dir = CurrentDir();
    if (EnsureHostLocked(dir) != ERROR_SUCCESS) return ERROR_NOT_READY;
    FileLock lock(dir, true);
    if (!lock.Held() || !LoadIfChanged(dir)) return ERROR_NOT_READY;
    HostState state = g_cache.state;
    if (!fn(state)) return ERROR_SUCCESS;
    ++state.generation;
    return Store(dir, std::move(state)) ? ERROR_SUCCESS : ERROR_NOT_READY;
}

DWORD UpdateDiskModel(const std::function<bool(DiskModel&)>& fn) {
    if (!t_held) {
        Inside inside;
        if (inside.Refused()) return ERROR_NOT_READY;
        std::lock_guard<std::mutex> guard(g_mutex);
        if (g_memory.on) {
            LockedTime locked(&g_counters.updates);
            // As UpdateHost does with the whole state: the change is made on a copy, so that one that
            // returns false leaves no trace.
            DiskModel model = g_memory.state.storage;
            if (!fn(model)) return ERROR_SUCCESS;
            g_memory.state.storage = std::move(model);
            ++g_memory.state.generation;
            ++g_snapshot;
            return ERROR_SUCCESS;
        }
    }
    return UpdateHost([&fn](HostState& s) { return fn(s.storage); });
}

DWORD WriteHost(const HostState& state) {
    return UpdateHost([&](HostState& current) {
        uint64_t generation = current.generation;
        current = state;
        current.generation = generation;
        return true;
    });
}

HostTransaction::HostTransaction() {
    if (t_held) {
        joined_ = true;
        return;
    }
    held_ = new Held;
    if (t_inside) {
        // Begun from inside a ReadHost/UpdateHost function: the lock is taken already; every call in it is
        // refused as a nested one anyway.
        Complain("a host transaction was started from inside a host read or change");
        return;
    }
    held_->guard = std::unique_lock<std::mutex>(g_mutex);
    held_->locked_since_ns = NowNs();
    g_counters.transactions.fetch_add(1, std::memory_order_relaxed);
    held_->dir = CurrentDir();
    if (g_memory.on) {
        held_->memory = true;
        held_->view = &g_memory.state;
        held_->ok = true;
    } else if (EnsureHostLocked(held_->dir) == ERROR_SUCCESS) {
        held_->lock = std::make_unique<FileLock>(held_->dir, true);
        if (held_->lock->Held() && LoadIfChanged(held_->dir)) {
            held_->view = &g_cache.state;
            held_->ok = true;
        }
    }
    if (!held_->ok) {
        // Nothing to hold: calls inside fail instead of running unlocked.
        held_->lock.reset();
        g_counters.locked_ns.fetch_add(NowNs() - held_->locked_since_ns, std::memory_order_relaxed);
        held_->guard.unlock();
    }
    t_held = held_;
}

HostTransaction::~HostTransaction() {
    End();
}

bool HostTransaction::Ok() const {
    if (joined_) return t_held && t_held->ok;
    return held_ && held_->ok && !ended_;
}

DWORD HostTransaction::End() {
    if (joined_) return t_held && t_held->ok ? ERROR_SUCCESS : ERROR_NOT_READY;
    if (ended_ || !held_) return ERROR_NOT_READY;
    ended_ = true;
    DWORD rc = held_->ok ? ERROR_SUCCESS : ERROR_NOT_READY;
    if (held_->ok && held_->changed) {
        ++held_->state->generation;
        if (held_->memory) {
            g_memory.state = std::move(*held_->state);
            ++g_snapshot;
        } else if (!Store(held_->dir, std::move(*held_->state))) {
            rc = ERROR_NOT_READY;
        }
    }
    if (t_held == held_) t_held = nullptr;
    held_->lock.reset();
    if (held_->guard.owns_lock()) {
        g_counters.locked_ns.fetch_add(NowNs() - held_->locked_since_ns, std::memory_order_relaxed);
        held_->guard.unlock();
    }
    delete held_;
    held_ = nullptr;
    return rc;
}

DWORD TakeCallFault(HostState& state, const std::string& function, bool* changed) {
    auto it = state.faults.calls.find(function);
    if (it == state.faults.calls.end()) return 0;
    CallFault& fault = it->second;
    if (fault.after > 0) {
        --fault.after;
        *changed = true;
        return 0;
    }
    if (fault.times == 0) {
        state.faults.calls.erase(it);
        *changed = true;
        return 0;
    }
    DWORD error = fault.error;
    if (fault.times > 0) {
        *changed = true;
        if (--fault.times == 0) state.faults.calls.erase(it);
    }
    return error;
}

DWORD CheckCallFault(const std::string& function) {
    bool staged = false;
    if (ReadHost([&](const HostState& s) { staged = s.faults.calls.count(function) != 0; }) != ERROR_SUCCESS)
        return ERROR_NOT_READY;
    if (!staged) return 0;
    DWORD error = 0;
    DWORD rc = UpdateHost([&](HostState& s) {
        bool changed = false;
        error = TakeCallFault(s, function, &changed);
        return changed;
    });
    return rc != ERROR_SUCCESS ? rc : error;
}

HostCounters GetHostCounters() {
    HostCounters c;
    c.reads = g_counters.reads.load(std::memory_order_relaxed);
    c.updates = g_counters.updates.load(std::memory_order_relaxed);
    c.transactions = g_counters.transactions.load(std::memory_order_relaxed);
    c.reloads = g_counters.reloads.load(std::memory_order_relaxed);
    c.stores = g_counters.stores.load(std::memory_order_relaxed);
    c.reload_ns = g_counters.reload_ns.load(std::memory_order_relaxed);
    c.store_ns = g_counters.store_ns.load(std::memory_order_relaxed);
    c.locked_ns = g_counters.locked_ns.load(std::memory_order_relaxed);
    return c;
}

void ResetHostCounters() {
    for (auto* counter :
         {&g_counters.reads, &g_counters.updates, &g_counters.transactions, &g_counters.reloads,
          &g_counters.stores, &g_counters.reload_ns, &g_counters.store_ns, &g_counters.locked_ns})
        counter->store(0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- host files

bool IsHostPath(const std::string& p) {
    return p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
           (p.size() == 2 || p[2] == '\\' || p[2] == '/');
}

std::string MapHostPath(const std::string& host_dir, const std::string& windows_path) {
    if (!IsHostPath(windows_path) || windows_path.find('\0') != std::string::npos || host_dir.empty())
        return "";
    std::vector<std::string> parts;
    std::string part;
    auto flush = [&]() -> bool {
        if (part == "..") {
            if (parts.empty()) return false;
            parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        part.clear();
        return true;
    };
    for (size_t i = 2; i < windows_path.size(); ++i) {
        char c = windows_path[i];
        if (c == '\\' || c == '/') {
            if (!flush()) return "";
        } else {
            part += c;
        }
    }
    if (!flush()) return "";
    std::string mapped =
        host_dir + "/drives/" + static_cast<char>(std::toupper(static_cast<unsigned char>(windows_path[0])));
    for (const auto& p : parts) mapped += "/" + p;
    return mapped;
}

std::string MapHostPath(const std::string& windows_path) {
    return MapHostPath(HostDir(), windows_path);
}

// ---------------------------------------------------------------- test support

void RemoveTree(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR* d = opendir(path.c_str())) {
            while (struct dirent* entry = readdir(d)) {
                std::string name = entry->d_name;
                if (name == "." || name == "..") continue;
                RemoveTree(path + "/" + name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

namespace {

// Makes a fresh directory "<stem>-XXXXXX" below $TMPDIR (or /tmp), keeps the host directory in force in
// `previous` and selects the new one; returns its name. Without a directory of its own a test must not
// fall back to a real host: when none can be made the name is empty and the host directory selected is
// one that cannot be made either.
std::string EnterTemporaryHost(const char* stem, std::string& previous) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/" + stem + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    std::string dir;
    if (mkdtemp(buffer.data())) dir = buffer.data();
    if (dir.empty()) Complain("cannot create a temporary host directory below " + pattern);
    previous = CurrentDirOverride();
    SetHostDir(dir.empty() ? "/proc/winhost-no-temporary-host" : dir);
    return dir;
}

// Selects the host directory kept by EnterTemporaryHost again and removes the temporary one.
void LeaveTemporaryHost(const std::string& dir, const std::string& previous) {
    SetHostDir(previous);
    if (!dir.empty()) RemoveTree(dir);
}

}  // namespace

ScopedHost::ScopedHost() : ScopedHost(DefaultMachine()) {}

ScopedHost::ScopedHost(const HostState& initial) {
    dir_ = EnterTemporaryHost("winhost-test", previous_);
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (!dir_.empty()) {
            FileLock lock(dir_, true);
            WriteDefaultFiles(dir_);
            Store(dir_, initial);
        }
    }
}

ScopedHost::~ScopedHost() {
    LeaveTemporaryHost(dir_, previous_);
}

void ScopedHost::Update(const std::function<void(HostState&)>& fn) {
    UpdateHost([&](HostState& s) {
        fn(s);
        return true;
    });
}

HostState ScopedHost::State() const {
    HostState copy;
    ReadHost([&](const HostState& s) { copy = s; });
    return copy;
}

void ScopedHost::SetCallFault(const std::string& function, DWORD error, int after, int times) {
    Update([&](HostState& s) { s.faults.calls[function] = CallFault{error, after, times}; });
}

MemoryHost::MemoryHost() : MemoryHost(DefaultMachine()) {}

MemoryHost::MemoryHost(const HostState& initial) {
    dir_ = EnterTemporaryHost("winhost-memory", previous_);
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_memory.on) {
        // One in-memory host per process at a time: a second one would take the first one's state away.
        Complain("an in-memory host is in use already; this one shares its state");
        shared_ = true;
        return;
    }
    if (!dir_.empty()) {
        WriteDefaultFiles(dir_);
        EnsureDiskImages(dir_, initial.storage);
    }
    g_memory.state = initial;
    g_memory.on = true;
    ++g_snapshot;
}

MemoryHost::~MemoryHost() {
    {
        std::lock_guard<std::mutex> guard(g_mutex);
        if (!shared_) {
            g_memory.on = false;
            g_memory.state = HostState();
            ++g_snapshot;
        }
    }
    LeaveTemporaryHost(dir_, previous_);
}

void MemoryHost::Reset(const HostState& state) {
    std::lock_guard<std::mutex> guard(g_mutex);
    if (g_memory.on) {
        g_memory.state = state;
        ++g_snapshot;
    }
}

HostState MemoryHost::State() const {
    HostState copy;
    ReadHost([&](const HostState& s) { copy = s; });
    return copy;
}

bool MemoryHostInUse() {
    std::lock_guard<std::mutex> guard(g_mutex);
    return g_memory.on;
}

}  // namespace winhost
