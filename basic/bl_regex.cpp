#include "basic/bl_regex.h"

#include <exception>
#include <regex>

namespace bl {

namespace {

// Texts may come from outside (addresses read from the host, settings), patterns are the program's own.
// The standard library's default matcher backtracks with one level of recursion per character, so a long
// text can exhaust the stack and an unlucky pattern can take exponential time. Where the library offers
// its automaton matcher (time polynomial in text and pattern, recursion bounded by the pattern) we use
// it; it cannot handle back-references, and for those patterns the backtracking matcher only sees texts
// up to kBacktrackTextLimit characters.
constexpr size_t kBacktrackTextLimit = 1024;

bool MatchBacktracking(const std::string& text, const std::string& pattern) {
    if (text.size() > kBacktrackTextLimit) {
        return false;
    }
    return std::regex_match(text, std::regex(pattern, std::regex::ECMAScript));
}

}  // namespace

bool BlRegexMatch(const std::string& text, const std::string& pattern) {
    try {
#if defined(__GLIBCXX__)
        std::regex expression;
        try {
            expression.assign(pattern, std::regex::ECMAScript | std::regex_constants::__polynomial);
        } catch (const std::regex_error& error) {
            if (error.code() != std::regex_constants::error_complexity) {
                return false;  // not a valid regular expression
            }
            return MatchBacktracking(text, pattern);  // back-references
        }
        return std::regex_match(text, expression);
#else
        return MatchBacktracking(text, pattern);
#endif
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace bl
