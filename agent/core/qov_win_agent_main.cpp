// qov_win_agent: the host side of the high-availability cluster.
#include <iostream>

#include "agent/core/bf_application.h"
#include "basic/bl_aes.h"
#include "basic/bl_clock.h"
#include "basic/bl_process.h"
#include "client/jx_agent_config.h"

int main(int argc, char** argv) {
    bl::BlProcess::IgnoreBrokenPipe();  // a closed output fails its writes and ends nothing
    bl::BlProcess::ReserveStdDescriptors();
    bl::BlClock::InitFromEnvironment();
    if (bl::BlProcess::IsAlreadyRunning()) {
        std::cout << "the program:" << bl::BlProcess::GetProcessName() << " is already running ,so exit "
                  << std::flush;
        return 0;
    }
    std::cout << "the program is not running ,so run it\n" << std::flush;
    ChangeToExeDirectory();
    // The link key is a deployment setting of the shared client settings; it is installed before any
    // thread of the program starts.
    {
        JxSysConfig shared;
        bl::BlAesSetDefaultKeyText(shared.GetLinkKey());
    }
    bl::BlAesInitDefaultKey();
    BfApplication app;
    return app.bf_main(argc, argv);
}
