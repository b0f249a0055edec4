#pragma once
// Whole-text match against a regular expression.
#include <string>

namespace bl {

// True when the whole text matches the pattern (ECMAScript grammar of the standard library; a match of
// part of the text does not count). A pattern that is not a valid regular expression gives false.
bool BlRegexMatch(const std::string& text, const std::string& pattern);

}  // namespace bl
