#pragma once
// Qualified function names for log lines ("bl::BlTaskManager::Init"), derived from the compiler's
// pretty function text: the return type, parameters and template arguments are cut away.
#include <string>

namespace bl {

std::string BlQualifiedFunctionName(const char* pretty_function);

}  // namespace bl

#define BL_FUNCTION_NAME (::bl::BlQualifiedFunctionName(__PRETTY_FUNCTION__).c_str())
