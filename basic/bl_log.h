#pragma once
// The log calls. Each adds the source file, line and function name of the call site; the macros below
// fill those in.
#include "basic/bl_func_name.h"

namespace bl {

// Library line: level 1 ("debug"), module -2 ("system").
void BlSysLog(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Application line.
void BlModuleLog(int level, int module_id, const char* tag, const char* error_text, const char* file, int line,
                 const char* function, const char* format, ...) __attribute__((format(printf, 8, 9)));

}  // namespace bl

#define BL_SYS_LOG(...) ::bl::BlSysLog(__FILE__, __LINE__, BL_FUNCTION_NAME, __VA_ARGS__)
#define BL_MODULE_LOG(level, module_id, tag, error_text, ...) \
    ::bl::BlModuleLog(level, module_id, tag, error_text, __FILE__, __LINE__, BL_FUNCTION_NAME, __VA_ARGS__)
