#pragma once
// The service handlers: start, stop and check the Windows services of one service-group record, and scan the
// host for the services of one database product.
//
// QovAgentServiceRes is the plain handler (the one self-defined groups use); the four database scanners
// derive from it and replace only scanService. Handlers keep no state of their own, so one handler may serve
// several threads at once; each call works on the record it is given.
#include <string>

#include "agent/messages/qov_message_records.h"
#include "basic/bl_service_info.h"

namespace qov {

class QovAgentShell {
  public:
    QovAgentShell() {}
    ~QovAgentShell() {}
};

class QovAgentServiceRes : public QovAgentShell {
  public:
    QovAgentServiceRes();

    // Fills `group` with the services of the handler's product; the plain handler adds nothing. 0 or -1.
    virtual int scanService(bl::BlServiceInfo* group);
    // Starts the entry's services in listed order; at the first failure 6042 (the rest are not tried,
    // those started stay running).
    virtual int startService(QovServiceInfo* entry);
    // Stops them in the same order; 6043 at the first failure.
    virtual int stopService(QovServiceInfo* entry);
    // Sets cur_status of every sub-service: 1 running or start pending, 2 stopped or stop pending, 3 any
    // other state or a service that cannot be queried. Always 0.
    virtual int checkStatus(QovServiceInfo* entry);
    // Script of a self-defined group: nothing to do here. Always 0.
    virtual int createScript(QovServiceInfo* entry, const std::string* script);

    // Starts a command line as a process of the host (its command runner) and waits for it at most
    // `limit_ms` milliseconds. 0 when it ended and its exit code could be read, 3 otherwise (it could not be
    // started, the limit passed, the wait failed); the exit code itself is not passed on, and a process still
    // running at the limit is left running.
    int runCommandAndWait(const std::string& command_line, int limit_ms);

    // The service manager owns its handlers (they live as long as the manager, in the agent the process).
    virtual ~QovAgentServiceRes() = default;
};

}  // namespace qov
