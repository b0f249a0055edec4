// The host directory and the shared state file behind every facility of the simulated Windows host.
//
// A host directory holds one machine:
//   <dir>/host.json   the state (see wh_state.h), replaced atomically on every change
//   <dir>/host.lock   the lock file: a change holds an exclusive flock on it, a read a shared one
//   <dir>/drives/X/   the files of drive X: ("E:\oracle\data" is <dir>/drives/E/oracle/data)
//
// The directory is named by the environment variable WINHOST_DIR; without it the default is
// $XDG_STATE_HOME/velbrin-winhost, else $HOME/.local/state/velbrin-winhost, else /tmp/velbrin-winhost-<uid>.
// A directory without a state file is filled with the default machine (DefaultMachine()) on first use.
//
// Several processes and threads may share one host: every change is a read-modify-write under the lock with
// a write to a temporary file and a rename over host.json, and a reader reloads whenever host.json changed.
// A process may instead keep its host in memory (MemoryHost, below): no state file and no lock file then.
#pragma once

#include <functional>
#include <string>

#include "winhost/wh_state.h"
#include "winhost/wh_types.h"

namespace winhost {

// The environment variable that selects the host directory.
constexpr const char* kHostDirEnv = "WINHOST_DIR";

// The directory the environment selects (WINHOST_DIR or the default described above).
std::string DefaultHostDir();

// The host directory in use by this process: the one set by SetHostDir, else DefaultHostDir().
std::string HostDir();

// Selects the host directory for this process ("" returns to the environment's choice). Used by tests;
// the programs take the environment's.
void SetHostDir(const std::string& dir);

// Makes sure the host directory exists with a state file (creating the default machine when missing).
// ERROR_SUCCESS, or ERROR_NOT_READY when the directory cannot be made or the state cannot be read.
DWORD EnsureHost();

// `fn` below must not call other functions of the host (they would need the same lock): such a nested call
// fails with ERROR_NOT_READY and a line on standard error. To make several calls under one lock, use a
// HostTransaction (below).

// Runs `fn` on the current state (reloaded when the file changed); a missing host directory or state file is
// first made with the default machine, as EnsureHost does. Returns ERROR_SUCCESS, or ERROR_NOT_READY when the
// host cannot be made or read (a state file that is not JSON, say); `fn` then does not run.
DWORD ReadHost(const std::function<void(const HostState&)>& fn);

// ReadHost for a thread that watches the host in the background: it never makes a host. When the selected
// directory holds no state file (the default one nobody made, or a test's host that was just removed and
// unselected) it returns ERROR_NOT_READY and `fn` does not run.
DWORD ReadExistingHost(const std::function<void(const HostState&)>& fn);

// Inside a ReadHost function: a number that stays the same for as long as this process hands its readers
// the very same state object, unchanged, and is never given again once that state was replaced, changed
// or dropped; 0 when the state may change under the reader (inside a HostTransaction that changed it) or
// outside a read.
// A facility may keep what it derives from a read state under this number, and reuse it while a later
// read finds the same number: every such read runs under the in-process lock, so the kept result needs
// no lock of its own as long as it is only touched from inside ReadHost functions.
uint64_t ReadSnapshot();

// Read-modify-write: runs `fn` on the current state under the host's exclusive lock; when `fn` returns true
// the state (with its generation raised) replaces the file. Returns ERROR_SUCCESS or ERROR_NOT_READY.
DWORD UpdateHost(const std::function<bool(HostState&)>& fn);

// Replaces the whole state (the host tool's "reset", and tests).
DWORD WriteHost(const HostState& state);
// UpdateHost for a change of the disk model alone (the disk service's calls): on an in-memory host only
// the model is copied for the change, not the whole state (whose registry alone is many times larger).
DWORD UpdateDiskModel(const std::function<bool(DiskModel&)>& fn);

// One thread holds the host's exclusive lock (the flock of host.lock and the in-process lock) from
// construction to End() or destruction, so that several facility calls form one step that no other thread
// or process can slip into:
//
//     winhost::HostTransaction transaction;
//     if (!transaction.Ok()) return ...;            // the host could not be read or locked
//     RegQueryValueExA(...); RegSetValueExA(...);   // act on the state held by the transaction
//     if (transaction.End() != ERROR_SUCCESS) ...;  // written back (once, atomically) if anything changed
//
// Every call of this thread inside it (ReadHost/UpdateHost and so every facility built on them: registry,
// IP helper, services, command runner, ...) reads and changes the held state instead of the file; the
// state, with its generation raised once, replaces host.json when the transaction ends, and only when some
// update inside it returned true. Other threads and processes wait for the lock meanwhile, so keep it
// short and never wait inside it for another thread that uses the host.
//
// A transaction begun while this thread already holds one joins it (the outer one writes back). When the
// host cannot be read or locked, Ok() is false and every call inside fails with ERROR_NOT_READY rather than
// running unlocked. The host directory is the one selected when the transaction began.
class HostTransaction {
  public:
    HostTransaction();
    ~HostTransaction();
    HostTransaction(const HostTransaction&) = delete;
    HostTransaction& operator=(const HostTransaction&) = delete;

    // True when the lock is held and the state loaded.
    bool Ok() const;
    // Ends the transaction now (the destructor does it otherwise): writes the state back when it changed
    // and releases the lock. ERROR_SUCCESS, or ERROR_NOT_READY when the host could not be read or written.
    // A joined (inner) transaction returns the outer one's standing and leaves the ending to it.
    DWORD End();

    struct Held;  // internal

  private:
    Held* held_ = nullptr;  // this object's own holding; null for a joined one
    bool joined_ = false;
    bool ended_ = false;
};

// Staged call failures (FaultSet::calls). Inside an update: consumes one call of the named function and
// returns the error it must fail with, or 0 when it runs normally. Returns true in *changed when the
// state changed (a counter moved).
DWORD TakeCallFault(HostState& state, const std::string& function, bool* changed);

// Convenience for a facility: consumes one call of `function` against the host and returns its staged
// error (0 none). A host that cannot be read gives ERROR_NOT_READY.
DWORD CheckCallFault(const std::string& function);

// ---- Files of the simulated host ----

// True when the text names a file on the simulated host: a drive letter, a colon, then nothing or a
// separator ("E:", "E:\oracle", "e:/x").
bool IsHostPath(const std::string& windows_path);

// Maps a drive path below the host directory: "E:\oracle\data" -> <hostdir>/drives/E/oracle/data. Both
// separators are accepted, "." parts are dropped, ".." goes up one level but never above the drive.
// Returns "" for a text that is not a drive path or that climbs above its drive.
std::string MapHostPath(const std::string& windows_path);
std::string MapHostPath(const std::string& host_dir, const std::string& windows_path);

// ---- Test support ----

// A fresh host directory for one test: a new temporary directory, selected for this process for the
// lifetime of the object (the previous selection comes back afterwards) and removed with everything in it.
// The state starts as the default machine; Update() changes it.
class ScopedHost {
  public:
    ScopedHost();
    explicit ScopedHost(const HostState& initial);
    ~ScopedHost();
    ScopedHost(const ScopedHost&) = delete;
    ScopedHost& operator=(const ScopedHost&) = delete;

    const std::string& Dir() const { return dir_; }
    // Changes the state in place (always written back).
    void Update(const std::function<void(HostState&)>& fn);
    // A copy of the current state.
    HostState State() const;
    // Stages a failure of one named call (see CallFault).
    void SetCallFault(const std::string& function, DWORD error, int after = 0, int times = -1);

  private:
    std::string dir_;
    std::string previous_;
};

// An in-memory host: the machine's state lives in this process only, with no host.json and no lock file.
// While the object lives, ReadHost, UpdateHost and HostTransaction act on that state under the in-process
// lock alone (an update still works on a copy, so one that returns false leaves no trace), and no other
// process sees it. The files that stand beside the state (the drives' files, the disks' image files) are
// in a fresh temporary directory, selected as the host directory and removed with the object.
//
// For programs that run a great many host calls in one process and need no other process to see them: a
// fuzz target that starts and stops resources makes one when it starts and keeps it for the whole run. One
// at a time per process (a second one shares the first one's state and says so); not used together with a
// ScopedHost.
class MemoryHost {
  public:
    MemoryHost();
    explicit MemoryHost(const HostState& initial);
    ~MemoryHost();
    MemoryHost(const MemoryHost&) = delete;
    MemoryHost& operator=(const MemoryHost&) = delete;

    const std::string& Dir() const { return dir_; }
    // Replaces the whole state at once (a fuzz target puts the machine back before each input).
    void Reset(const HostState& state);
    // A copy of the current state.
    HostState State() const;

  private:
    std::string dir_;
    std::string previous_;
    bool shared_ = false;
};

// True while an in-memory host is in use in this process.
bool MemoryHostInUse();

// Removes a directory tree (used by ScopedHost and the tests).
void RemoveTree(const std::string& path);

}  // namespace winhost
