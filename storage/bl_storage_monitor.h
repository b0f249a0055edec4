#pragma once
// Volume-change notification: bl::BLStorageMonitor, the sink base that the disk service calls on a thread of
// its own and that forwards every notification to its virtual notifyStorageChange; bl::BlVdsAdviseMgr, a
// sink that only logs (a diagnostic); and the message pump that the storage door's thread runs.
#include <atomic>

#include "winhost/wh_vds.h"

namespace bl {

class BLStorageMonitor : public winhost::IVdsAdviseSink {
  public:
    BLStorageMonitor() = default;
    BLStorageMonitor(const BLStorageMonitor&) = delete;
    BLStorageMonitor& operator=(const BLStorageMonitor&) = delete;

    winhost::HRESULT QueryInterface(const winhost::GUID& iid, void** object) override;
    winhost::ULONG AddRef() override;
    // Deletes the object when the count reaches 0.
    winhost::ULONG Release() override;
    // Forwards each notification's object type to notifyStorageChange; the first non-zero result stops
    // the call and is returned.
    winhost::HRESULT OnNotify(winhost::LONG count, winhost::VDS_NOTIFICATION* notifications) override;
    // Runs on a thread of the service, possibly while other code scans disks. The base returns 0.
    virtual int notifyStorageChange(int object_type, void* detail);

  protected:
    ~BLStorageMonitor() override = default;

  private:
    std::atomic<winhost::LONG> references_{1};
};

class BlVdsAdviseMgr : public winhost::IVdsAdviseSink {
  public:
    BlVdsAdviseMgr() = default;
    BlVdsAdviseMgr(const BlVdsAdviseMgr&) = delete;
    BlVdsAdviseMgr& operator=(const BlVdsAdviseMgr&) = delete;

    winhost::HRESULT QueryInterface(const winhost::GUID& iid, void** object) override;
    winhost::ULONG AddRef() override;
    winhost::ULONG Release() override;
    winhost::HRESULT OnNotify(winhost::LONG count, winhost::VDS_NOTIFICATION* notifications) override;

  protected:
    ~BlVdsAdviseMgr() override = default;

  private:
    std::atomic<winhost::LONG> references_{1};
};

// Pumps the calling thread's messages: a waitable timer due after 10 x ms milliseconds, waits of ms
// milliseconds that re-arm it when they time out. Ends on a key-down message (0; the way a pump is asked to
// stop, see winhost::PostStopMessage), when the timer fires, or on a failed wait (E_FAIL) or timer call
// (its error as an HRESULT). Times are virtual milliseconds of the library clock.
int WaitAndPumpMessagesUntilKeyDown(unsigned ms);

}  // namespace bl
