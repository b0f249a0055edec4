#pragma once
// The link settings held by fw::BfClient, with the values its constructor gives.
#include <cstdint>
#include <string>

namespace fw {

struct BfClientConf {
    std::string ServerIP = "0.0.0.0";
    int ServerPort = -1;
    int ConnectionType = 1;   // 1: heartbeats on every link
    int HeartBeatPeriod = 5;  // seconds
    int ConnectTimeout = 0;   // read and kept, not used by the link
    int ReadTimeout = 5000;   // read and kept, not used by the link
    int WriteTimeout = 5000;  // read and kept, not used by the link
    int ReadQueueSize = 100;
    int WriteQueueSize = 100;
    int64_t SendLimit = 0;  // bytes per second per link socket, 0: no limit
    int WorkThreadNum = 1;
    int DoubleLinkFlag = 0;  // 1: master and slave links
    std::string MasterIP = "0.0.0.0";
    int MasterPort = 0;
    std::string SlaveIP = "0.0.0.0";
    int SlavePort = 0;
    int EnableCrypto = 0;  // 1: authenticate every link and encrypt bodies
};

}  // namespace fw
