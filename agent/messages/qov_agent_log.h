#pragma once
// The agent's own log calls: module 4, an empty tag and the text of code 0 as the error text, whatever the
// line reports. Every part of the agent logs through QOV_LOG with these levels.
#include "basic/bl_log.h"

constexpr int kQovLogModule = 4;
constexpr int kQovLogInfo = 2;
constexpr int kQovLogWarn = 3;
constexpr int kQovLogError = 4;
constexpr const char* kQovGeneralSuccess = "General success";

#define QOV_LOG(level, ...) BL_MODULE_LOG(level, ::kQovLogModule, "", ::kQovGeneralSuccess, __VA_ARGS__)
