/*
 * Implements the two parsers behind bl::FromString: a decimal reader that clamps to a given range
 * instead of overflowing, and an extractor of the first run of non-space bytes.
 */
#include "basic/bl_convert.h"

namespace bl {
namespace convert_detail {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

long long ParseSaturated(const std::string& text, long long min, long long max) {
    size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate the magnitude towards the limit on the sign's side, stopping there.
    unsigned long long limit =
        negative ? 0ULL - static_cast<unsigned long long>(min) : static_cast<unsigned long long>(max);
    unsigned long long magnitude = 0;
    bool saturated = false;
    // Digits past saturation are still consumed, so the loop always stops at the first non-digit.
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        // With min -128, max 127 and the text "-129", limit is 128. After "12", the digit 9 fails
        // the test because 12 > (128-9)/10 = 11, so the result is -128. For "-128" the test is 12
        // > 12, which is false, so 128 is accepted.
        if (saturated || digit > limit || magnitude > (limit - digit) / 10) {
            saturated = true;
            continue;
        }
        magnitude = magnitude * 10 + digit;
    }
    if (saturated) return negative ? min : max;
    // The negation is done in unsigned arithmetic, so the magnitude of the smallest value, which
    // has no positive counterpart, can be held until the final conversion.
    if (negative) return magnitude == 0 ? 0 : static_cast<long long>(0ULL - magnitude);
    return static_cast<long long>(magnitude);
}

std::string FirstToken(const std::string& text) {
    size_t begin = 0;
    while (begin < text.size() && IsSpace(text[begin])) ++begin;
    size_t end = begin;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    return text.substr(begin, end - begin);
}

}  // namespace convert_detail
}  // namespace bl
