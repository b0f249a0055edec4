#include "agent/resources/qov_util_win.h"

#include "basic/bl_console_print.h"
#include "basic/bl_convert.h"

int GetDiskNumberByDiskName(std::string disk_name) {
    if (disk_name.empty()) {
        bl::BlConsolePrintf("the disk name is empty , please check your input disk_name\n");
        return -1;
    }
    size_t at = disk_name.find_first_of("0123456789");
    if (at == std::string::npos) return -1;
    return bl::FromString<int>(disk_name.substr(at));
}
