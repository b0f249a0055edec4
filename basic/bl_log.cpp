/*
 * Builds each log line and passes it, with its level and module, to
 * BlLogManager::Instance().Write. Each of the five log calls compares its level with the manager's
 * threshold before formatting anything. It then formats the caller's message once with vsnprintf
 * into a 10240-byte buffer, joins the prefix fields as plain text, and cuts the result to 10239
 * bytes with JoinLine. The manager applies its own checks again to each line it is given.
 */
#include "basic/bl_log.h"

#include <cstdarg>
#include <cstdio>

#include "basic/bl_directory.h"
#include "basic/bl_log_manager.h"
#include "basic/bl_thread.h"
#include "basic/bl_time.h"

namespace bl {
namespace {

constexpr size_t kMaxLine = 10239;

std::string FormatMessage(const char* format, va_list args) {
    // A null format gives an empty message, yet the line is still written with its prefix.
    if (format == nullptr) return "";
    char message[kMaxLine + 1];
    // vsnprintf returns the length the full text would have had and stops at 10239 bytes plus the
    // NUL; a negative result is an encoding error.
    int length = std::vsnprintf(message, sizeof message, format, args);
    if (length < 0) return "";
    return message;  // vsnprintf cut it to the buffer
}

// prefix + message + suffix, the message cut so that the line stays within the limit.
std::string JoinLine(const std::string& prefix, const std::string& message, const std::string& suffix) {
    size_t fixed = prefix.size() + suffix.size();
    // When the prefix and suffix alone fill the limit, the message is dropped and the two are cut
    // together, so the suffix can be lost.
    if (fixed >= kMaxLine) return (prefix + suffix).substr(0, kMaxLine);
    size_t room = kMaxLine - fixed;
    // A 60-byte prefix and the 2-byte suffix "\r\n" leave 10177 bytes, so a 10300-byte message is
    // cut to 10177 and the line to 10239.
    return prefix + (message.size() > room ? message.substr(0, room) : message) + suffix;
}

const char* Text(const char* text) {
    // Null fields become empty text, since adding a null char pointer to a std::string is
    // undefined.
    return text != nullptr ? text : "";
}

std::string ThreadId() {
    return std::to_string(BlThread::GetCurrentThreadId());
}

// The source file field: the last path component without the part from its last "." on.
std::string BlLogFileName(const char* path) {
    // "src/net/socket.cpp" gives "socket" and "archive.tar.gz" gives "archive.tar"; a name without
    // a dot stays whole.
    std::string name = BlDirectory::BlGetFileName(Text(path));
    size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
    return name;
}

}  // namespace

std::string BlLogTime() {
    std::string now = BlTime::GetLocalTimeString();
    size_t blank = now.find(' ');
    return blank == std::string::npos ? now : now.substr(blank + 1);
}

namespace {

void SysLogV(BlLogManager& manager, const char* file, int line, const std::string& function, const char* format,
             va_list args) {
    std::string message = FormatMessage(format, args);
    std::string prefix = BlLogTime() + "|(" + ThreadId() + ")" + BlLogFileName(file) + ":" +
                         std::to_string(line) + "|" + function + "|";
    // System lines always go at debug level to the system module, and their "\r\n" counts inside
    // the length limit.
    manager.Write(BL_LOG_DEBUG, kLogModuleSystem, JoinLine(prefix, message, "\r\n"));
}

void ModuleLogV(BlLogManager& manager, int level, int module_id, const char* tag, const char* error_text,
                const char* file, int line, const std::string& function, const char* format, va_list args) {
    std::string message = FormatMessage(format, args);
    std::string prefix = BlLogTime() + "|" + BlLogManager::GetLevelName(level) + "|(" + ThreadId() + ")" +
                         BlLogFileName(file) + ":" + std::to_string(line) + "|" + function + ":" +
                         Text(tag) + "|" + Text(error_text) + "|";
    manager.Write(level, module_id, JoinLine(prefix, message, ""));
}

}  // namespace

void BlSysLog(const char* file, int line, const char* function, const char* format, ...) {
    BlLogManager& manager = BlLogManager::Instance();
    if (BL_LOG_DEBUG < manager.GetLogLevel()) return;  // the line would be dropped: not even formatted
    va_list args;
    va_start(args, format);
    SysLogV(manager, file, line, Text(function), format, args);
    va_end(args);
}

void BlSysLogAt(const char* file, int line, const char* pretty_function, const char* format, ...) {
    BlLogManager& manager = BlLogManager::Instance();
    if (BL_LOG_DEBUG < manager.GetLogLevel()) return;
    va_list args;
    va_start(args, format);
    SysLogV(manager, file, line, BlQualifiedFunctionName(pretty_function), format, args);
    va_end(args);
}

void BlModuleLog(int level, int module_id, const char* tag, const char* error_text, const char* file,
                 int line, const char* function, const char* format, ...) {
    BlLogManager& manager = BlLogManager::Instance();
    // The threshold may change between this check and the manager's own check, and the later check
    // decides.
    if (level < manager.GetLogLevel()) return;
    va_list args;
    va_start(args, format);
    ModuleLogV(manager, level, module_id, tag, error_text, file, line, Text(function), format, args);
    va_end(args);
}

void BlModuleLogAt(int level, int module_id, const char* tag, const char* error_text, const char* file,
                   int line, const char* pretty_function, const char* format, ...) {
    BlLogManager& manager = BlLogManager::Instance();
    if (level < manager.GetLogLevel()) return;
    va_list args;
    va_start(args, format);
    ModuleLogV(manager, level, module_id, tag, error_text, file, line, BlQualifiedFunctionName(pretty_function),
               format, args);
    va_end(args);
}

void BlAccessLog(int level, const char* text1, const char* text2, const char* text3, const char* text4,
                 const char* format, ...) {
    BlLogManager& manager = BlLogManager::Instance();
    if (level < manager.GetLogLevel()) return;
    va_list args;
    va_start(args, format);
    std::string message = FormatMessage(format, args);
    va_end(args);
    std::string prefix = BlLogTime() + "|" + BlLogManager::GetLevelName(level) + "|" + Text(text1) + "|" +
                         Text(text2) + "|" + Text(text3) + "|" + Text(text4) + "|";
    std::string text = JoinLine(prefix, message, "");
    // The same text goes to both modules. Each write is filtered and may fail on its own, and
    // neither result is returned.
    manager.Write(level, kLogModuleAccess, text);
    manager.Write(level, kLogModuleSystem, text);
}

void BlTraceLog(int level, int module_id, const char* file, int line, const char* function,
                const char* format, ...) {
    BlLogManager& manager = BlLogManager::Instance();
    if (level < manager.GetLogLevel()) return;
    va_list args;
    va_start(args, format);
    std::string message = FormatMessage(format, args);
    va_end(args);
    // The level appears as its number, not its name, and the message starts on its own
    // tab-indented line.
    std::string prefix = "L=" + std::to_string(level) + ":" + BlLogTime() + "  " + BlLogFileName(file) + "[" +
                         std::to_string(line) + "]  " + Text(function) + ":\r\n\t";
    manager.Write(level, module_id, JoinLine(prefix, message, ""));
}

}  // namespace bl
