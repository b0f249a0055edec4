// The resource-manager interface: its own bodies accept everything, and its lock is shared between threads.
#include "agent/messages/qov_agent_res_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "agent/messages/qov_message.h"

namespace {

// Every interface call must report success (0, and true for initRes), and the reply rendered
// before the calls must equal the one rendered after. qovagentInitMsg first fills the reply root
// with the head, so the compared text is not empty.
TEST(QovAgentResMgr, InterfaceBodiesAcceptEveryRequestAndWriteNothing) {
    qov::QovAgentResMgr mgr;
    QovMessage msg;
    msg.setMessage("{\"control_type\":4,\"control_code\":9,\"net\":[{\"ip\":\"10.0.0.1\"}]}");
    msg.qovagentInitMsg();
    const std::string before = msg.getWriteMessage();
    EXPECT_EQ(mgr.scanAllRes(&msg), 0);
    EXPECT_EQ(mgr.StartRes(&msg), 0);
    EXPECT_EQ(mgr.StopRes(&msg), 0);
    mgr.clearTaskRes();
    EXPECT_EQ(mgr.addTaskRes(&msg), 0);
    EXPECT_EQ(mgr.delTaskRes(&msg), 0);
    EXPECT_EQ(mgr.checkResIsNormal(&msg), 0);
    EXPECT_EQ(mgr.checkLoaclResIsNormal(&msg), 0);
    EXPECT_EQ(mgr.stopAllRes(), 0);
    EXPECT_EQ(mgr.createScript(&msg), 0);
    EXPECT_TRUE(mgr.initRes());
    EXPECT_EQ(msg.getWriteMessage(), before);
}

// Deleting through the interface runs the manager's own destructor.
TEST(QovAgentResMgr, DestroyedThroughTheInterface) {
    // The override on the destructor compiles only if the base destructor is virtual. The counter
    // lives outside the object, so it can still be read after the object is gone.
    struct Counting : qov::QovAgentResMgr {
        explicit Counting(int* destroyed) : destroyed_(destroyed) {}
        ~Counting() override { ++*destroyed_; }
        int* destroyed_;
    };
    int destroyed = 0;
    std::unique_ptr<qov::QovAgentResMgr> mgr(new Counting(&destroyed));
    mgr.reset();
    EXPECT_EQ(destroyed, 1);
}

// The main thread holds the lock while a second thread tries it. taken starts at -1, so a thread
// that never stored a result fails both checks.
TEST(QovAgentResMgrThreads, TryLockFailsWhileAnotherThreadHoldsTheLock) {
    qov::QovAgentResMgr mgr;
    mgr.Lock();
    std::atomic<int> taken{-1};
    std::thread other([&] {
        bool got = mgr.TryLock();
        // If the try wrongly succeeds, the lock is released here, so the main thread's Unlock
        // below still pairs with its own Lock.
        if (got) {
            mgr.Unlock();
        }
        taken = got ? 1 : 0;
    });
    other.join();
    EXPECT_EQ(taken.load(), 0);
    mgr.Unlock();

    // After the release, a new thread must get the lock. This shows that the earlier failure came
    // from the holder, not from a lock that never grants.
    std::thread again([&] {
        bool got = mgr.TryLock();
        if (got) {
            mgr.Unlock();
        }
        taken = got ? 1 : 0;
    });
    again.join();
    EXPECT_EQ(taken.load(), 1);
}

}  // namespace
