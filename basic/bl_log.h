#pragma once
// The log calls. Each builds one line (time of day, thread id, source file name, line and qualified function
// name of the call site, then the caller's message) and hands it to the log manager (bl_log_manager.h). Only
// the caller's format is a format: the prefix fields are joined as plain text, so a "%" in a file name,
// function name, tag, error text or access text is printed as it is. A line holds at most 10239 bytes; a
// longer message is cut. The macros fill in the call site.
#include <string>

#include "basic/bl_func_name.h"

namespace bl {

// Library line: level 1 ("debug"), module -2 ("system"):
// "<time>|(<thread id>)<file>:<line>|<function>|<message>\r\n". Returns without formatting when the level is
// below the threshold.
void BlSysLog(const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Application line: "<time>|<level name>|(<thread id>)<file>:<line>|<function>:<tag>|<error text>|<message>".
// Returns without formatting when the level is below the threshold.
void BlModuleLog(int level, int module_id, const char* tag, const char* error_text, const char* file,
                 int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 8, 9)));

// The same two, given the call site's function as the compiler spells it (__PRETTY_FUNCTION__): it is cut to
// the qualified name only for a line that passes the threshold. The macros below call these.
void BlSysLogAt(const char* file, int line, const char* pretty_function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void BlModuleLogAt(int level, int module_id, const char* tag, const char* error_text, const char* file,
                   int line, const char* pretty_function, const char* format, ...)
    __attribute__((format(printf, 8, 9)));

// Access line "<time>|<level name>|<t1>|<t2>|<t3>|<t4>|<message>", written to module -1 ("access") and to
// module -2 ("system").
void BlAccessLog(int level, const char* text1, const char* text2, const char* text3, const char* text4,
                 const char* format, ...) __attribute__((format(printf, 6, 7)));

// Trace line "L=<level>:<time>  <file>[<line>]  <function>:\r\n\t<message>".
void BlTraceLog(int level, int module_id, const char* file, int line, const char* function,
                const char* format, ...) __attribute__((format(printf, 6, 7)));

// Local time of day "H:M:S" without leading zeros: the part after the first blank of the local date-time
// text (the whole text when it has no blank).
std::string BlLogTime();

}  // namespace bl

#define BL_SYS_LOG(...) ::bl::BlSysLogAt(__FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)
#define BL_MODULE_LOG(level, module_id, tag, error_text, ...) \
    ::bl::BlModuleLogAt(level, module_id, tag, error_text, __FILE__, __LINE__, __PRETTY_FUNCTION__, __VA_ARGS__)
