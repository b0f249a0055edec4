// Named mutexes: existence while a handle is open, the "already exists" and "not found" answers, and one
// name space per host directory.
#include <gtest/gtest.h>

#include "winhost/winhost.h"

namespace winhost {
namespace {

TEST(WinhostMutex, ExistsWhileAHandleIsOpen) {
    ScopedHost host;
    const char* name = "Global\\wyclient-test";
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    HMUTEX first = CreateMutexA(nullptr, FALSE, name);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);

    HMUTEX second = CreateMutexA(nullptr, FALSE, name);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);

    HMUTEX opened = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
    ASSERT_NE(opened, nullptr);
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_TRUE(CloseHandle(first));
    // The second handle still keeps the name alive.
    HMUTEX again = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name);
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(second));

    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HMUTEX fresh = CreateMutexA(nullptr, FALSE, name);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(fresh));
    EXPECT_FALSE(CloseHandle(fresh));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST(WinhostMutex, NamesBelongToTheirHostAndNamespace) {
    ScopedHost host;
    HMUTEX local = CreateMutexA(nullptr, FALSE, "Local\\one");
    ASSERT_NE(local, nullptr);
    HMUTEX bare = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "one");
    EXPECT_NE(bare, nullptr);  // "Local\" is the default name space
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Global\\one"), nullptr);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Local/one"), nullptr);  // another name, same file chars
    {
        ScopedHost other;
        EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, "Local\\one"), nullptr);
        EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    }
    CloseHandle(bare);
    CloseHandle(local);
    EXPECT_EQ(OpenMutexA(MUTEX_ALL_ACCESS, FALSE, ""), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, std::string(MAX_PATH + 1, 'x').c_str()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILENAME_EXCED_RANGE);
}

}  // namespace
}  // namespace winhost
