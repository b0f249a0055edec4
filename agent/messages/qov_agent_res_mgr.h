#pragma once
// qov::QovAgentResMgr: the one interface through which the request handler drives the failover resources
// of the host. Four managers implement it (adapters, services, storage, iSCSI targets); each keeps a task
// list of the resources the management server assigned to this host and guards it with the lock below.
//
// Every operation that takes a message gets the control message being handled or built: a manager reads
// only its own request section and writes its results into the message's reply document. Results are
// catalogue codes, 0 for success. The bodies here accept everything and add nothing.
#include "basic/bl_thread.h"

class QovMessage;

namespace qov {

class QovAgentResMgr {
  public:
    QovAgentResMgr() = default;
    virtual ~QovAgentResMgr() = default;
    QovAgentResMgr(const QovAgentResMgr&) = delete;
    QovAgentResMgr& operator=(const QovAgentResMgr&) = delete;

    // Adds the manager's local inventory to the reply (handshake); the result is not looked at.
    virtual int scanAllRes(QovMessage* msg);
    // Brings every resource of the manager's request section online; 0 or the first failure's code.
    virtual int StartRes(QovMessage* msg);
    // Takes every resource of the manager's request section offline.
    virtual int StopRes(QovMessage* msg);
    // Empties the task list.
    virtual void clearTaskRes();
    // Merges the request section into the task list (an entry already there is updated).
    virtual int addTaskRes(QovMessage* msg);
    // Removes the request section's entries from the task list.
    virtual int delTaskRes(QovMessage* msg);
    // Writes the current state of the request section's entries into the reply.
    virtual int checkResIsNormal(QovMessage* msg);
    // Periodic check: writes the task-list entries whose state differs from the expected one (an empty
    // section when none does); non-zero when it wrote one or its check failed. Only tries the lock and
    // checks nothing while it is busy.
    virtual int checkLoaclResIsNormal(QovMessage* msg);
    // Takes every resource of the task list offline (quorum-disk stop command).
    virtual int stopAllRes();
    // Creates the scripts named in a script request.
    virtual int createScript(QovMessage* msg);
    // One-time set-up at agent start-up; false stops the start-up.
    virtual bool initRes();

    // The task-list lock. TryLock is true when the lock was taken without waiting.
    void Lock();
    bool TryLock();
    void Unlock();

    // Runs `use` on the task list while holding its lock, when the lock is free now; a busy list is skipped
    // (false), for the periodic checks never wait for it.
    template <typename Use>
    bool TryWithTaskList(Use use) {
        if (!TryLock()) return false;
        struct Release {
            QovAgentResMgr* owner;
            ~Release() { owner->Unlock(); }
        } release{this};
        use();
        return true;
    }

  private:
    BlMutex lock_;
};

}  // namespace qov
