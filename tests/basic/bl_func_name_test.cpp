/*
 * Checks that BlQualifiedFunctionName cuts a compiler's pretty function text down to the qualified
 * name. It drops the return type, the parameters, trailing qualifiers, a template note and any
 * lambda suffix. It also checks that BL_FUNCTION_NAME used inside a lambda gives the enclosing
 * test body's name.
 */
#include "basic/bl_func_name.h"

#include <gtest/gtest.h>

namespace {

// The texts are those the compiler gives for __PRETTY_FUNCTION__.
TEST(BlFuncNameTest, QualifiedNameFromPrettyFunction) {
    struct Case {
        const char* pretty;
        const char* name;
    };
    // Each row shows one trimming rule: a leading return type or static goes, as do the parameter
    // list and a trailing const. A bracketed [with T = ...] note goes, while template arguments
    // written into the name itself stay. operator() keeps its own parentheses.
    const Case cases[] = {
        {"bool bl::BlTaskManager::Init(int*)", "bl::BlTaskManager::Init"},
        {"static int bl::BlNetwork::NetRecv(int, int, void*, unsigned int)", "bl::BlNetwork::NetRecv"},
        {"const char* bl::X::Name() const", "bl::X::Name"},
        {"std::map<int, T> bl::X::G(T) const [with T = int]", "bl::X::G"},
        {"bool bl::Q<T>::Init(unsigned int) [with T = void*]", "bl::Q<T>::Init"},
        {"void bl::X::operator()(int)", "bl::X::operator()"},
        {"int main()", "main"},
        // A lambda logs under its enclosing function.
        {"bl::X::F(int, int)::<lambda(int)>", "bl::X::F"},
        {"bl::Q<void*>::Init(unsigned int)::<lambda()>", "bl::Q<void*>::Init"},
    };
    // The pretty text is streamed as the failure message so a failing row names itself.
    for (const Case& c : cases) EXPECT_EQ(bl::BlQualifiedFunctionName(c.pretty), c.name) << c.pretty;
    // A null text gives the empty name instead of failing.
    EXPECT_EQ(bl::BlQualifiedFunctionName(nullptr), "");
}

TEST(BlFuncNameTest, MacroInsideALambda) {
    std::string name;
    [&name] { name = BL_FUNCTION_NAME; }();
    // gtest generates a test body class, shown here with its anonymous namespace as {anonymous};
    // the lambda adds nothing to the name.
    EXPECT_EQ(name, "{anonymous}::BlFuncNameTest_MacroInsideALambda_Test::TestBody");
}

}  // namespace
