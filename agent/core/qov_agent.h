#pragma once
// qov::QOVAgent: the agent's central object, one per process. It owns the server link and the request
// handler, wires them together with the agent's settings, logs and crash dumps in Init, and starts the
// link's threads in Start. Constructing it constructs the handler, whose monitor thread starts at once.
#include "agent/core/i_service.h"
#include "agent/core/qov_agent_handler.h"
#include "basic/bl_singleton.h"
#include "link/bf_client.h"

namespace qov {

class QOVAgent : public IService, public bl::BlSingleton<QOVAgent> {
  public:
    QOVAgent() = default;
    ~QOVAgent() override = default;

    // IService.
    bool Init(const char* config_dir, const char* config_file) override;
    void BeforeStart(int last_exit_status) override;
    bool Start() override;
    void AfterStart() override;
    void BeforeStop() override;
    void Stop() override;
    void AfterStop() override;

    // Singleton: the parameter is a QovAgentInitParam; null gives false.
    bool Init(void* param) override;
    bool UnInit(void* param) override;

    fw::BfClient& GetClient() { return link_; }
    QOVAgentHandler& GetHandler() { return handler_; }

  private:
    fw::BfClient link_;
    QOVAgentHandler handler_;
};

}  // namespace qov
