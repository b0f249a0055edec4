// Interim log calls: the line is formatted and echoed to standard error until the log manager with its
// module table and daily files takes over.
#include "basic/bl_log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "basic/bl_console.h"

namespace bl {

void BlSysLog(const char* file, int line, const char* function, const char* format, ...) {
    char message[10240];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::string text = std::string(file ? file : "") + ":" + std::to_string(line) + "|" + (function ? function : "") +
                       "|" + message + "\n";
    BlConsole::Err(text);
}

void BlModuleLog(int level, int module_id, const char*, const char*, const char* file, int line,
                 const char* function, const char* format, ...) {
    char message[10240];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::string text = std::to_string(level) + "|" + std::to_string(module_id) + "|" + (file ? file : "") + ":" +
                       std::to_string(line) + "|" + (function ? function : "") + "|" + message + "\n";
    BlConsole::Err(text);
}

}  // namespace bl
