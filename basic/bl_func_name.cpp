#include "basic/bl_func_name.h"

#include <cstring>

namespace bl {

std::string BlQualifiedFunctionName(const char* pretty_function) {
    if (pretty_function == nullptr) return "";
    std::string text(pretty_function);
    // "... [with T = int]" of a template instance.
    size_t with = text.find(" [with ");
    if (with != std::string::npos) text.erase(with);
    // A lambda ("ns::C::F(int, int)::<lambda(int)>") logs under the function it stands in.
    size_t lambda = text.find("::<lambda");
    if (lambda != std::string::npos) text.erase(lambda);
    // Cut the parameter list: the last ")" at the end matched back to its "(" (skipping qualifiers such as
    // " const" that follow it).
    size_t close = text.rfind(')');
    if (close != std::string::npos) {
        int depth = 0;
        for (size_t i = close + 1; i-- > 0;) {
            if (text[i] == ')') ++depth;
            if (text[i] == '(' && --depth == 0) {
                text.erase(i);
                break;
            }
        }
    }
    // The name starts after the last blank that is not inside template brackets (the return type ends
    // there); "operator" names keep their own blank.
    int angle = 0;
    size_t start = 0;
    for (size_t i = text.size(); i-- > 0;) {
        char c = text[i];
        if (c == '>') ++angle;
        if (c == '<') --angle;
        if (c == ' ' && angle == 0) {
            if (i >= 8 && text.compare(i - 8, 8, "operator") == 0) continue;
            start = i + 1;
            break;
        }
    }
    text.erase(0, start);
    // Template arguments of the function itself ("Foo<int>") are not part of the name either.
    if (!text.empty() && text.back() == '>' && text.find("operator") == std::string::npos) {
        int depth = 0;
        for (size_t i = text.size(); i-- > 0;) {
            if (text[i] == '>') ++depth;
            if (text[i] == '<' && --depth == 0) {
                text.erase(i);
                break;
            }
        }
    }
    return text;
}

}  // namespace bl
