/*
 * Tests the JxRegedit registry wrapper and ClientRegistryInfo against an emulated host that
 * winhost::ScopedHost sets up for each test. Each test drives the wrapper through its public
 * calls. It then inspects the host's tree with FindKey and FindValue to check what was really
 * stored, or changes the tree with Update to feed reads data the wrapper would not write itself.
 * The tests cover opening and closing, value types and sizes, sub-key enumeration and deletion, a
 * wrapper that failed to open, and the client identity values kept under a chosen key.
 */
#include "client/jx_regedit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace {

using winhost::HKEY_LOCAL_MACHINE;

TEST(JxRegedit, OpensCreatesAndNeverClosesTheRoot) {
    winhost::ScopedHost host;
    // The close count of predefined root handles is read before the scope and compared after it,
    // so destroying wrappers that hold the root must add no closes.
    const winhost::DWORD closes = winhost::RegPredefinedCloseCount();
    {
        JxRegedit root(HKEY_LOCAL_MACHINE);
        EXPECT_TRUE(root.IsOpen());
        // Opening on the root alone leaves the path empty, with no separator appended.
        EXPECT_STREQ(root.GetPath(), "");
        // A wrapper opened on an empty path holds the root handle itself.
        JxRegedit same(HKEY_LOCAL_MACHINE, "", false, nullptr);
        EXPECT_TRUE(same.IsOpen());
    }
    EXPECT_EQ(winhost::RegPredefinedCloseCount(), closes);

    // Without create, a missing key leaves the wrapper closed, yet GetPath still records the path
    // with a trailing backslash added.
    JxRegedit missing(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velbrin\\Test", false, nullptr);
    EXPECT_FALSE(missing.IsOpen());
    EXPECT_STREQ(missing.GetPath(), "SOFTWARE\\Velbrin\\Test\\");

    // A path given with its trailing backslash keeps only that one, matching the form built for
    // the missing key above.
    JxRegedit created(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velbrin\\Test\\", true, nullptr);
    EXPECT_TRUE(created.IsOpen());
    EXPECT_STREQ(created.GetPath(), "SOFTWARE\\Velbrin\\Test\\");
    // The structure's own size goes first; passing it only checks that Open accepts security
    // attributes when it creates a key.
    winhost::SECURITY_ATTRIBUTES security{sizeof(winhost::SECURITY_ATTRIBUTES), nullptr, 0};
    JxRegedit with_security;
    EXPECT_TRUE(with_security.Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velbrin\\Other", true, &security));

    // Below a parent wrapper; reopening closes the first key.
    JxRegedit child;
    EXPECT_TRUE(child.Open(created, "Child", true, nullptr));
    // The second Open replaces the key already held, this time without create because the first
    // call made it.
    EXPECT_TRUE(child.Open(created, "Child", false, nullptr));
    // The host's own tree shows Child under Test, so the relative name was joined below the parent
    // wrapper's key.
    EXPECT_TRUE(host.State().FindKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Velbrin", "Test", "Child"}) !=
                nullptr);
    child.Close();
    EXPECT_FALSE(child.IsOpen());
    // Close is called again on an already closed wrapper to check that a repeat does not fault.
    child.Close();

    // A wrapper descends into one of its own sub-keys: the key it held is closed only after the sub-key
    // was opened under it.
    JxRegedit walker(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velbrin", false, nullptr);
    ASSERT_TRUE(walker.IsOpen());
    EXPECT_TRUE(walker.Open(walker, "Test", false, nullptr));
    // After two descents walker holds Test\Child, which the separate check wrapper reads back
    // through a full path.
    EXPECT_TRUE(walker.Open(walker, "Child", false, nullptr));
    EXPECT_TRUE(walker.SetValueAsDword("Depth", 2));
    uint32_t depth = 0;
    JxRegedit check(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velbrin\\Test\\Child", false, nullptr);
    EXPECT_TRUE(check.GetValueAsDword("Depth", &depth));
    EXPECT_EQ(depth, 2u);
}

TEST(JxRegedit, ValueRoundTrips) {
    winhost::ScopedHost host;
    JxRegedit reg(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velbrin\\Values", true, nullptr);
    ASSERT_TRUE(reg.IsOpen());

    ASSERT_TRUE(reg.SetValueAsString("Text", "6.0.1"));
    ASSERT_TRUE(reg.SetValueAsDword("Small", 0xDEADBEEF));
    ASSERT_TRUE(reg.SetValueAsQword("Large", 0x0123456789ABCDEFull));
    // The leading 0 byte is why reading Raw as text further down gives an empty string.
    const unsigned char bytes[] = {0, 1, 2, 0xFF};
    ASSERT_TRUE(reg.SetValueAsBinary("Raw", bytes, sizeof bytes));

    bl::BlString text;
    EXPECT_TRUE(reg.GetValueAsString("Text", text));
    EXPECT_STREQ(text, "6.0.1");
    // Declared by value, so this copy shows the writes above but not later Update calls.
    winhost::HostState state = host.State();
    const winhost::RegValueRecord* stored =
        state.FindKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Velbrin", "Values"})->FindValue("Text");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->type, winhost::REG_SZ);
    EXPECT_EQ(stored->data, std::string("6.0.1\0", 6));  // written with its terminator

    uint32_t dword = 0;
    EXPECT_TRUE(reg.GetValueAsDword("Small", &dword));
    EXPECT_EQ(dword, 0xDEADBEEFu);
    uint64_t qword = 0;
    EXPECT_TRUE(reg.GetValueAsQword("Large", &qword));
    EXPECT_EQ(qword, 0x0123456789ABCDEFull);
    // dword is preset to 7 so the check after the refused read shows a failed read leaves the
    // output untouched.
    dword = 7;
    EXPECT_FALSE(reg.GetValueAsDword("Large", &dword));  // 8 bytes do not fit in 4
    EXPECT_EQ(dword, 7u);
    EXPECT_TRUE(reg.GetValueAsQword("Small", &qword));  // 4 bytes fit in 8

    unsigned char buffer[8] = {};
    // size is in and out: a capacity of 8 goes in and the stored length of 4 comes out.
    uint32_t size = sizeof buffer;
    EXPECT_TRUE(reg.GetValueAsBinary("Raw", buffer, &size));
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(std::memcmp(buffer, bytes, 4), 0);
    // A capacity of 2 is below the 4 stored bytes, so the read fails and size stays 2 rather than
    // becoming the needed length.
    size = 2;
    EXPECT_FALSE(reg.GetValueAsBinary("Raw", buffer, &size));
    EXPECT_EQ(size, 2u);

    // A text stored without its terminator reads in full; any type reads up to its first 0 byte.
    host.Update([](winhost::HostState& s) {
        // Six bytes are stored straight into the host with no terminating 0, a form
        // SetValueAsString itself never writes.
        s.FindKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Velbrin", "Values"})
            ->SetValue("Bare", winhost::REG_SZ, "abcdef");
    });
    EXPECT_TRUE(reg.GetValueAsString("Bare", text));
    EXPECT_STREQ(text, "abcdef");
    EXPECT_TRUE(reg.GetValueAsString("Raw", text));
    EXPECT_STREQ(text, "");

    // text is preset so the failed read of a missing value shows the output is kept.
    text = "previous";
    EXPECT_FALSE(reg.GetValueAsString("Missing", text));
    EXPECT_STREQ(text, "previous");

    EXPECT_TRUE(reg.DeleteValue("Text"));
    // A second delete of the same value fails because it is already gone.
    EXPECT_FALSE(reg.DeleteValue("Text"));
    EXPECT_FALSE(reg.GetValueAsString("Text", text));
}

TEST(JxRegedit, EnumeratesAndDeletesSubKeys) {
    winhost::ScopedHost host;
    JxRegedit reg(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velbrin\\Tree", true, nullptr);
    ASSERT_TRUE(reg.IsOpen());

    // names and count start with junk, so the empty enumeration shows both are overwritten: the
    // vector is cleared and the count is set to 0.
    std::vector<bl::BlString> names = {"stale"};
    int count = -1;
    EXPECT_TRUE(reg.EnumKeys(&names, &count));
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(names.empty());

    // gamma\deep makes two levels in one call, leaving gamma with a child of its own.
    for (const char* name : {"beta", "Alpha", "gamma\\deep"}) EXPECT_TRUE(reg.CreateKey(name));
    EXPECT_TRUE(reg.CreateKey("beta"));  // already there
    EXPECT_TRUE(reg.EnumKeys(&names, &count));
    ASSERT_EQ(count, 3);
    ASSERT_EQ(names.size(), 3u);
    // Names come back sorted, not in the creation order beta, Alpha, gamma, and only direct
    // children are listed, so deep is absent.
    EXPECT_STREQ(names[0], "Alpha");
    EXPECT_STREQ(names[1], "beta");
    EXPECT_STREQ(names[2], "gamma");
    count = 0;
    EXPECT_TRUE(reg.EnumKeys(nullptr, &count));  // counts only
    EXPECT_EQ(count, 3);

    bl::BlString name;
    // EnumKey returns a status code, 0 on success, and index 1 is the second sorted name.
    EXPECT_EQ(reg.EnumKey(1, name), 0);
    EXPECT_STREQ(name, "beta");
    // Index 3 is one past the last of three sub-keys, so the code is nonzero, 259 here.
    EXPECT_EQ(reg.EnumKey(3, name), 259);

    EXPECT_FALSE(reg.DeleteKey("gamma"));  // it has a sub-key
    // Deleting the child through a nested relative path empties gamma, after which gamma itself
    // can go.
    EXPECT_TRUE(reg.DeleteKey("gamma\\deep"));
    EXPECT_TRUE(reg.DeleteKey("gamma"));
    EXPECT_FALSE(reg.DeleteKey("gamma"));
    EXPECT_TRUE(reg.EnumKeys(nullptr, &count));
    EXPECT_EQ(count, 2);

    // A sub-key name longer than the first buffer still enumerates.
    const std::string long_name(1500, 'k');
    host.Update([&](winhost::HostState& s) {
        s.FindKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Velbrin", "Tree"})->AddKey(long_name);
    });
    EXPECT_TRUE(reg.EnumKeys(&names, &count));
    ASSERT_EQ(count, 3);
    // Sorted by name, the run of k follows Alpha and beta in third place and must come back whole.
    EXPECT_EQ(std::string(names[2].GetString()), long_name);
}

TEST(JxRegedit, ClosedWrapperRefusesEverything) {
    winhost::ScopedHost host;
    // Clearing the elevated flag makes the host refuse to create keys, so the create below fails.
    host.Update([](winhost::HostState& s) { s.system.elevated = false; });
    JxRegedit reg(HKEY_LOCAL_MACHINE, "SOFTWARE\\Velbrin\\New", true, nullptr);
    EXPECT_FALSE(reg.IsOpen());
    // Not even the parent Velbrin is left behind by the failed create.
    EXPECT_TRUE(host.State().FindKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Velbrin"}) == nullptr);

    // Each output is preset to a known value so the checks below can show that a refused call
    // leaves it unchanged.
    bl::BlString text = "kept";
    uint32_t dword = 1;
    uint64_t qword = 1;
    uint32_t size = 4;
    char buffer[4];
    int count = 9;
    EXPECT_FALSE(reg.GetValueAsString("x", text));
    EXPECT_FALSE(reg.GetValueAsDword("x", &dword));
    EXPECT_FALSE(reg.GetValueAsQword("x", &qword));
    EXPECT_FALSE(reg.GetValueAsBinary("x", buffer, &size));
    EXPECT_FALSE(reg.SetValueAsString("x", "y"));
    EXPECT_FALSE(reg.SetValueAsDword("x", 1));
    EXPECT_FALSE(reg.SetValueAsQword("x", 1));
    EXPECT_FALSE(reg.SetValueAsBinary("x", buffer, 4));
    EXPECT_FALSE(reg.DeleteValue("x"));
    EXPECT_FALSE(reg.DeleteKey("x"));
    EXPECT_FALSE(reg.CreateKey("x"));
    EXPECT_FALSE(reg.EnumKeys(nullptr, &count));
    EXPECT_EQ(count, 9);
    EXPECT_STREQ(text, "kept");
    bl::BlString name;
    EXPECT_NE(reg.EnumKey(0, name), 0);  // the platform's code for a null key

    // Reading an existing key still works without elevation.
    JxRegedit existing(HKEY_LOCAL_MACHINE,
                       "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\VelbrinAgent", true,
                       nullptr);
    // Create is requested, but the key already exists in the default host, so the open and the
    // read succeed without elevation.
    EXPECT_TRUE(existing.GetValueAsString("DisplayVersion", text));
    EXPECT_STREQ(text, "6.0.1");
}

TEST(ClientRegistryInfo, UuidAndFingerprintValues) {
    winhost::ScopedHost host;
    // The default constructor works on the key that the host check further down finds.
    ClientRegistryInfo info;
    char uuid[40];
    // Filling with x lets the test see whether a failed read wrote anything.
    std::memset(uuid, 'x', sizeof uuid);
    // ClientRegistryInfo reports 0 on success and 1 on failure, the reverse of the wrapper's bool
    // results.
    EXPECT_EQ(info.GetClientUUID(uuid), 1);
    EXPECT_EQ(uuid[0], 'x');

    EXPECT_EQ(info.SetClientUUID(), 0);
    ASSERT_EQ(info.GetClientUUID(uuid), 0);
    // A generated UUID is 36 lowercase hex digits and hyphens; the streamed uuid is printed on a
    // mismatch.
    EXPECT_TRUE(std::regex_match(std::string(uuid), std::regex("[0-9a-f-]{36}"))) << uuid;
    EXPECT_EQ(info.DeleteClientUUID(), 0);
    EXPECT_EQ(info.GetClientUUID(uuid), 1);
    EXPECT_EQ(info.DeleteClientUUID(), 1);

    // Before any fingerprint is stored, GetFingerprint returns an empty string.
    EXPECT_STREQ(info.GetFingerprint(), "");
    EXPECT_EQ(info.SetFingerprint(), 0);
    // The expected value is fixed by the default emulated host: six hex pairs joined by dots.
    EXPECT_STREQ(info.GetFingerprint(), "00.1A.2B.3C.4D.5E");
    EXPECT_TRUE(host.State().FindKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Marsoli"}) != nullptr);

    // A stored text that does not fit the caller's 40 characters is refused, not cut.
    host.Update([](winhost::HostState& s) {
        // Forty characters plus the terminator need 41 bytes, one more than the caller's 40-byte
        // buffer.
        s.FindKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Marsoli"})
            ->SetValue("ClientUUID", winhost::REG_SZ, std::string(40, 'a') + '\0');
    });
    std::memset(uuid, 'x', sizeof uuid);
    EXPECT_EQ(info.GetClientUUID(uuid), 1);
    // uuid[39] still holding x shows that nothing was copied, not even a cut prefix.
    EXPECT_EQ(uuid[39], 'x');
    host.Update([](winhost::HostState& s) {
        s.FindKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Marsoli"})
            ->SetValue("ClientUUID", winhost::REG_SZ, std::string(39, 'b') + '\0');
    });
    // Thirty-nine characters plus the terminator fill the 40 bytes exactly, the largest value
    // accepted.
    EXPECT_EQ(info.GetClientUUID(uuid), 0);
    EXPECT_EQ(std::string(uuid), std::string(39, 'b'));

    // Another key; a path beyond 1023 characters is cut to them.
    ClientRegistryInfo other("SOFTWARE\\Velbrin\\Client");
    EXPECT_EQ(other.SetClientUUID(), 0);
    EXPECT_TRUE(host.State().FindKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", "Velbrin", "Client"}) != nullptr);
    const std::string long_path = "SOFTWARE\\" + std::string(2000, 'p');
    ClientRegistryInfo cut(long_path.c_str());
    EXPECT_EQ(cut.SetClientUUID(), 0);
    EXPECT_TRUE(host.State().FindKey("HKEY_LOCAL_MACHINE", {"SOFTWARE", std::string(1014, 'p')}) != nullptr);

    // Without elevation a new key cannot be created, so both setters return 1.
    host.Update([](winhost::HostState& s) { s.system.elevated = false; });
    ClientRegistryInfo denied("SOFTWARE\\Velbrin\\Denied");
    EXPECT_EQ(denied.SetClientUUID(), 1);
    EXPECT_EQ(denied.SetFingerprint(), 1);
}

}  // namespace
