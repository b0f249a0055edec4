/*
 * Default bodies for the manager interface: each operation returns 0 and leaves the message
 * untouched, and initRes lets start-up continue. The lock methods forward to the BlMutex, which is
 * what TryWithTaskList relies on in every subclass.
 */
#include "agent/messages/qov_agent_res_mgr.h"

namespace qov {

int QovAgentResMgr::scanAllRes(QovMessage*) {
    return 0;
}
int QovAgentResMgr::StartRes(QovMessage*) {
    return 0;
}
int QovAgentResMgr::StopRes(QovMessage*) {
    return 0;
}
void QovAgentResMgr::clearTaskRes() {}
int QovAgentResMgr::addTaskRes(QovMessage*) {
    return 0;
}
int QovAgentResMgr::delTaskRes(QovMessage*) {
    return 0;
}
int QovAgentResMgr::checkResIsNormal(QovMessage*) {
    return 0;
}
// Returning 0 here means the periodic check always reports that nothing changed.
int QovAgentResMgr::checkLoaclResIsNormal(QovMessage*) {
    return 0;
}
int QovAgentResMgr::stopAllRes() {
    return 0;
}
int QovAgentResMgr::createScript(QovMessage*) {
    return 0;
}
bool QovAgentResMgr::initRes() {
    return true;
}

void QovAgentResMgr::Lock() {
    lock_.Lock();
}
// Does not wait; a busy lock returns false, and the periodic checks skip the task list in that
// case.
bool QovAgentResMgr::TryLock() {
    return lock_.TryLock();
}
void QovAgentResMgr::Unlock() {
    lock_.Unlock();
}

}  // namespace qov
