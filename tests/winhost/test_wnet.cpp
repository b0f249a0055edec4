// Network shares of the simulated host: connecting drive letters to shares, asking and ending connections.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "winhost/wh_host.h"
#include "winhost/wh_wnet.h"

using namespace winhost;

namespace {

class WinhostWnet : public ::testing::Test {
  protected:
    WinhostWnet() {
        host_.Update([](HostState& s) {
            SetShares(s, {ShareRecord{"\\\\192.0.2.10\\data", {}}, ShareRecord{"\\\\192.0.2.10\\logs", {}}});
        });
    }
    // Builds a global-scope, any-type resource and connects it with CONNECT_UPDATE_RECENT;
    // password and user stay null unless given, and the const_casts only fit the struct's
    // non-const char* fields.
    DWORD Add(const char* local, const char* remote, const char* password = nullptr, const char* user = nullptr) {
        NETRESOURCEA r{};
        r.dwScope = RESOURCE_GLOBALNET;
        r.dwType = RESOURCETYPE_ANY;
        r.lpLocalName = const_cast<char*>(local);
        r.lpRemoteName = const_cast<char*>(remote);
        return WNetAddConnection2A(&r, password, user, CONNECT_UPDATE_RECENT);
    }
    // The zeroed 64-byte buffer makes the returned string empty whenever the call writes nothing,
    // so callers must check rc rather than the text.
    std::string Get(const char* local, DWORD* rc) {
        char buffer[64] = {};
        DWORD length = sizeof buffer;
        *rc = WNetGetConnectionA(local, buffer, &length);
        return buffer;
    }
    ScopedHost host_;
};

// The cases run in order against one host, so they build on each other: Z: taken by the first case
// is why "z:" fails, and the Z: and Y: connections made here are what the Get and cancel checks
// below rely on.
TEST_F(WinhostWnet, ConnectAskAndCancel) {
    struct Case {
        const char* local;
        const char* remote;
        DWORD expected;
    } cases[] = {
        {"Z:", "\\\\192.0.2.10\\data", 0},
        {"z:", "\\\\192.0.2.10\\logs", ERROR_ALREADY_ASSIGNED},  // the letter is taken, in any case
        {"C:", "\\\\192.0.2.10\\logs", ERROR_ALREADY_ASSIGNED},  // a volume of the host's own disk
        {"Y:", "\\\\192.0.2.10\\nothing", ERROR_BAD_NET_NAME},
        {"Y:", "\\\\198.51.100.7\\data", ERROR_BAD_NETPATH},
        {"Y", "\\\\192.0.2.10\\logs", ERROR_BAD_DEVICE},
        {"YY:", "\\\\192.0.2.10\\logs", ERROR_BAD_DEVICE},
        {"Y:", "\\\\192.0.2.10\\LOGS", 0},  // found without regard to case, kept as spelled
        {"", "\\\\192.0.2.10\\data", 0},    // no letter: only checks that the share is there
    };
    // The streamed local and remote names label which case failed.
    for (const Case& c : cases) EXPECT_EQ(c.expected, Add(c.local, c.remote)) << c.local << " " << c.remote;

    // Starting rc at a nonzero value shows that a successful Get really sets it to 0.
    DWORD rc = 1;
    EXPECT_EQ("\\\\192.0.2.10\\data", Get("z:", &rc));
    EXPECT_EQ(0u, rc);
    EXPECT_EQ("\\\\192.0.2.10\\LOGS", Get("Y:", &rc));
    EXPECT_EQ(0u, rc);
    Get("X:", &rc);
    EXPECT_EQ(ERROR_NOT_CONNECTED, rc);
    Get("X", &rc);
    EXPECT_EQ(ERROR_BAD_DEVICE, rc);

    // A buffer too small gives the length needed, NUL included.
    char one[1] = {'q'};
    // A one-byte buffer cannot hold even the 17-character name plus its NUL, so the call reports
    // 18 back through length.
    DWORD length = 1;
    EXPECT_EQ(ERROR_MORE_DATA, WNetGetConnectionA("Z:", one, &length));
    EXPECT_EQ(18u, length);  // \\192.0.2.10\data: 17 characters

    // The second cancel of the same letter finds nothing left and reports NERR_UseNotFound instead
    // of succeeding again.
    EXPECT_EQ(0u, WNetCancelConnection2A("Z:", CONNECT_UPDATE_PROFILE, TRUE));
    EXPECT_EQ(NERR_UseNotFound, WNetCancelConnection2A("Z:", CONNECT_UPDATE_PROFILE, TRUE));
    // Shares keep the seeding order, data then logs; after the cancel only logs still holds a
    // connection, the Y: made with the upper-case LOGS spelling.
    auto shares = ListShares();
    ASSERT_EQ(2u, shares.size());
    EXPECT_TRUE(shares[0].connections.empty());
    ASSERT_EQ(1u, shares[1].connections.size());
    EXPECT_EQ("Y:", shares[1].connections[0].local);
}

TEST_F(WinhostWnet, StagedFailuresAndNullArguments) {
    // Each staged fault returns its code to the next call of that function only, as the immediate
    // retry succeeding shows.
    host_.SetCallFault("WNetAddConnection2A", 1219, 0, 1);
    EXPECT_EQ(1219u, Add("Z:", "\\\\192.0.2.10\\data"));
    EXPECT_EQ(0u, Add("Z:", "\\\\192.0.2.10\\data"));
    host_.SetCallFault("WNetGetConnectionA", 1200, 0, 1);
    DWORD rc = 0;
    Get("Z:", &rc);
    EXPECT_EQ(1200u, rc);
    host_.SetCallFault("WNetCancelConnection2A", 2401, 0, 1);
    EXPECT_EQ(2401u, WNetCancelConnection2A("Z:", 0, FALSE));
    EXPECT_EQ(0u, WNetCancelConnection2A("Z:", 0, FALSE));

    // Null resource, local name, buffer or length pointers are rejected with
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, WNetAddConnection2A(nullptr, nullptr, nullptr, 0));
    DWORD length = 0;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, WNetGetConnectionA(nullptr, nullptr, &length));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, WNetGetConnectionA("Z:", nullptr, nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, WNetCancelConnection2A(nullptr, 0, TRUE));
}

// Credentials given with a connection never reach the state file.
TEST_F(WinhostWnet, CredentialsAreNotKept) {
    // The state file must record the Z: connection yet hold neither the password nor the user name
    // passed with it.
    EXPECT_EQ(0u, Add("Z:", "\\\\192.0.2.10\\data", "S3cr3t-pw!", "backup-operator"));
    std::ifstream in(host_.Dir() + "/host.json");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(std::string::npos, text.str().find("Z:"));
    EXPECT_EQ(std::string::npos, text.str().find("S3cr3t-pw!"));
    EXPECT_EQ(std::string::npos, text.str().find("backup-operator"));
}

// A malformed table (written by hand) is read as far as it makes sense and never stops the calls.
TEST_F(WinhostWnet, AMalformedTableIsTolerated) {
    // The table mixes a bare number, an empty object and a share whose connections field is a
    // string; only the entry with a remote name survives as a share.
    host_.Update([](HostState& s) {
        Json::Value list(Json::arrayValue);
        list.append(7);
        list.append(Json::Value(Json::objectValue));
        Json::Value share(Json::objectValue);
        share["remote"] = "\\\\192.0.2.10\\data";
        share["connections"] = "Z:";
        list.append(share);
        s.kept["shares"] = list;
    });
    ASSERT_EQ(1u, ListShares().size());
    EXPECT_EQ(0u, Add("Z:", "\\\\192.0.2.10\\data"));
    // A shares value that is not a list yields no shares at all, so the host itself becomes
    // unknown and the connect fails with ERROR_BAD_NETPATH.
    host_.Update([](HostState& s) { s.kept["shares"] = "garbage"; });
    EXPECT_TRUE(ListShares().empty());
    EXPECT_EQ(ERROR_BAD_NETPATH, Add("Z:", "\\\\192.0.2.10\\data"));
}

}  // namespace
