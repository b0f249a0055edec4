// The simulated Windows host: every facility in one include.
#pragma once

#include "winhost/wh_com.h"
#include "winhost/wh_command.h"
#include "winhost/wh_device_file.h"
#include "winhost/wh_disk_model.h"
#include "winhost/wh_error.h"
#include "winhost/wh_find_file.h"
#include "winhost/wh_host.h"
#include "winhost/wh_iphlpapi.h"
#include "winhost/wh_message.h"
#include "winhost/wh_mutex.h"
#include "winhost/wh_registry.h"
#include "winhost/wh_service.h"
#include "winhost/wh_state.h"
#include "winhost/wh_sysinfo.h"
#include "winhost/wh_types.h"
#include "winhost/wh_vds.h"
