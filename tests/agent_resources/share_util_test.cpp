// Drive letters connected to shares of the management server, over the simulated host's share table; the
// host tool changes connections from another process. ServerIP comes from the shared settings file.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/resources/qov_util_win.h"
#include "res_test_host.h"
#include "tests/basic/bl_test_dir.h"
#include "winhost/wh_wnet.h"

namespace {

namespace wh = winhost;

const std::string kData = "\\\\192.0.2.10\\data";

class ShareUtilTest : public restest::HostTest {
  protected:
    ShareUtilTest() {
        std::filesystem::create_directories(dir_ / "app/bin");
        std::filesystem::current_path(dir_ / "app/bin");
        bl_test::WriteFile(dir_ / "app/cd_agent.conf", "ServerIP=192.0.2.10\n");
        host_.Update([](wh::HostState& s) {
            wh::SetShares(s, {wh::ShareRecord{kData, {}}, wh::ShareRecord{"\\\\192.0.2.10\\logs", {}}});
        });
    }
    // The status 9 is not one that any call in these tests writes (they write 1, 2 or 3), so an
    // unchanged 9 shows that a call returned before touching the status.
    static QovTaskNetFsClientInfo Record(const std::string& share, std::vector<std::string> points) {
        QovTaskNetFsClientInfo info;
        info.share_samba_path = share;
        info.mount_point_list = std::move(points);
        info.cur_status = 9;
        return info;
    }
    // Any nonzero result from the simulated WNetGetConnectionA, such as a letter with no
    // connection, comes back as an empty string, so "not connected" compares equal to "".
    static std::string Connection(const char* letter) {
        char buffer[128] = {};
        wh::DWORD length = sizeof buffer;
        return wh::WNetGetConnectionA(letter, buffer, &length) == 0 ? buffer : "";
    }

    bl_test::TempDir dir_;
    // Declared after dir_, cwd_ is constructed before the constructor body changes the current
    // directory and is destroyed before dir_, so the temporary tree is removed only after the
    // directory has been restored.
    bl_test::CurrentDirGuard cwd_;
};

TEST_F(ShareUtilTest, TheRemotePathNamesAShareOfTheServer) {
    QovTaskNetFsClientInfo info = Record("\\data\\sub", {});
    EXPECT_EQ("\\\\192.0.2.10\\data\\sub", GetRemotPathForClientFsInfo(&info));
    EXPECT_NE(std::string::npos, Log().find("the storage path is:\\\\192.0.2.10\\data\\sub"));
    // Texts that would name another server, or climb out of the share.
    for (const char* path : {".evil.example\\share", "\\\\evil\\share", "\\..\\x", "\\data\\..\\..\\evil",
                             "\\data/x", "/data", "\\", ""}) {
        info.share_samba_path = path;
        // Each rejected text gives an empty path: a host name in place of the share, a second UNC
        // prefix, "..", forward slashes, a lone backslash, or nothing at all.
        EXPECT_EQ("", GetRemotPathForClientFsInfo(&info)) << path;
    }
}

// The checks before any connection is touched, for the three record operations.
TEST_F(ShareUtilTest, RecordChecks) {
    // For each case, `mounted`, `mount` and `unmount` are the expected returns of the check, the
    // mount and the unmount on the same record, and `null` passes a null pointer in place of
    // `info`.
    struct Case {
        const char* name;
        QovTaskNetFsClientInfo info;
        bool null;
        int mounted, mount, unmount;
        const char* line;
    } cases[] = {
        {"null", {}, true, 2, 2, 6, "the net storage info pointer is null"},
        {"no mount points, no share", Record("", {}), false, 1, 1, 5,
         "the net storage info mount_point_list is null"},
        {"no share", Record("", {"Z"}), false, 2, 2, 6, "the net storage info share path is null"},
        {"another server", Record(".evil.example\\data", {"Z"}), false, 2, 2, 6,
         "the net storage info share path is not a share of the server:.evil.example\\data"},
    };
    for (Case& c : cases) {
        QovTaskNetFsClientInfo* info = c.null ? nullptr : &c.info;
        // The record with neither mount points nor a share gives 1, 1 and 5, the same values
        // MountCheckAndUnmount gets for a successful check, mount and unmount; every other case
        // gives 2, 2 and 6.
        EXPECT_EQ(c.mounted, QOvNetStorageUtil::HaNetStroageIsMounted(info)) << c.name;
        EXPECT_EQ(c.mount, QOvNetStorageUtil::HaNetStroageMountPoint(info)) << c.name;
        EXPECT_EQ(c.unmount, QOvNetStorageUtil::HaNetStroageUnMountNPoint(info)) << c.name;
        EXPECT_NE(std::string::npos, Log().find(c.line)) << c.name;
        if (!c.null) {
            EXPECT_EQ(9u, c.info.cur_status) << c.name;
        }
    }
    // For the record with no mount points and no share, at least one of the three calls logs this
    // combined line.
    EXPECT_NE(std::string::npos, Log().find("the net storage info mount point list or share path is null"));
    EXPECT_EQ("", Connection("Z:"));
}

TEST_F(ShareUtilTest, MountCheckAndUnmount) {
    QovTaskNetFsClientInfo info = Record("\\data", {"Z", "Y"});
    // One call connects both letters to kData, returns 1 and writes status 1.
    EXPECT_EQ(1, QOvNetStorageUtil::HaNetStroageMountPoint(&info));
    EXPECT_EQ(1u, info.cur_status);
    EXPECT_EQ(kData, Connection("Z:"));
    EXPECT_EQ(kData, Connection("Y:"));
    EXPECT_NE(std::string::npos, Log().find("Connection added to \\\\192.0.2.10\\data success\n"));
    EXPECT_NE(std::string::npos, Log().find(" mount :Y success , the share path is:\\data"));
    // Again: the letters are connected to the right share already.
    info.cur_status = 0;
    EXPECT_EQ(1, QOvNetStorageUtil::HaNetStroageMountPoint(&info));
    EXPECT_EQ(1u, info.cur_status);
    EXPECT_NE(std::string::npos, Log().find("get the connection  Z: connect the right remote path\n"));
    info.cur_status = 0;
    EXPECT_EQ(1, QOvNetStorageUtil::HaNetStroageIsMounted(&info));
    EXPECT_EQ(1u, info.cur_status);
    EXPECT_NE(std::string::npos, Log().find("the mount point :Y is online , the share path is:\\data"));

    // V is not connected: the unmount says so and goes on with Z.
    QovTaskNetFsClientInfo some = Record("\\data", {"V", "Z"});
    // V has no connection: this is logged and is not counted as a failure, so the call still
    // returns 5. Only Z is disconnected, and Y, which is not in this list, stays connected.
    EXPECT_EQ(5, QOvNetStorageUtil::HaNetStroageUnMountNPoint(&some));
    EXPECT_NE(std::string::npos, Log().find("the Connection V: is not conected"));
    EXPECT_EQ("", Connection("Z:"));
    EXPECT_EQ(kData, Connection("Y:"));
    // Z is missing now: the check stops there.
    EXPECT_EQ(2, QOvNetStorageUtil::HaNetStroageIsMounted(&info));
    EXPECT_EQ(2u, info.cur_status);
    EXPECT_NE(std::string::npos, Log().find("the WNetGetConnection error code is:2250"));
    EXPECT_NE(std::string::npos, Log().find("the mount point :Z is not online , the share path is:\\data"));
}

// Letters connected elsewhere by the host tool, and staged failures of the networking calls.
TEST_F(ShareUtilTest, LettersConnectedFromAnotherProcessAndFailures) {
    // The tool connects the letters from its own process: X to the logs share, and W to the data
    // share spelled in capitals.
    ASSERT_EQ(0, Tool({"share", "connect", "X:", "\\\\192.0.2.10\\logs"}));
    ASSERT_EQ(0, Tool({"share", "connect", "W:", "\\\\192.0.2.10\\DATA"}));
    // For a letter connected to another share, the check returns 4 and writes status 3, and the
    // mount returns 3 and writes status 2. The mount leaves the letter on that other share, as the
    // final check of X shows.
    struct Case {
        const char* letter;
        int mounted;
        unsigned mounted_status;
        int mount;
        unsigned mount_status;
    } cases[] = {
        {"X", 4, 3, 3, 2},  // another share: the mount answers 3 and sets cur_status 2
        {"W", 4, 3, 3, 2},  // the same share spelled in another case counts as another
    };
    for (const Case& c : cases) {
        QovTaskNetFsClientInfo info = Record("\\data", {c.letter});
        EXPECT_EQ(c.mounted, QOvNetStorageUtil::HaNetStroageIsMounted(&info)) << c.letter;
        EXPECT_EQ(c.mounted_status, info.cur_status) << c.letter;
        EXPECT_EQ(c.mount, QOvNetStorageUtil::HaNetStroageMountPoint(&info)) << c.letter;
        EXPECT_EQ(c.mount_status, info.cur_status) << c.letter;
    }
    EXPECT_NE(std::string::npos, Log().find("now the remote path is:\\\\192.0.2.10\\DATA"));
    EXPECT_NE(std::string::npos, Log().find("get the connection  X: failed\n"));

    // A staged 1219 from the add call makes the mount return 0 and write status 2.
    ASSERT_EQ(0, Tool({"share", "fail", "add", "1219"}));
    QovTaskNetFsClientInfo info = Record("\\data", {"Z"});
    EXPECT_EQ(0, QOvNetStorageUtil::HaNetStroageMountPoint(&info));
    EXPECT_EQ(2u, info.cur_status);
    EXPECT_NE(std::string::npos, Log().find("WNetAddConnection2 failed with error: 1219\n"));
    EXPECT_NE(std::string::npos, Log().find(" mount :Z failed , the share path is:\\data"));

    // A staged 2401 from the cancel call makes the unmount return 6, and X keeps its connection to
    // logs.
    ASSERT_EQ(0, Tool({"share", "fail", "cancel", "2401"}));
    QovTaskNetFsClientInfo other = Record("\\logs", {"X"});
    EXPECT_EQ(6, QOvNetStorageUtil::HaNetStroageUnMountNPoint(&other));
    EXPECT_NE(std::string::npos, Log().find("WNetCancelConnection2 failed with error: 2401\n"));
    EXPECT_NE(std::string::npos, Log().find(" umount :X failed , the share path is:\\logs"));
    EXPECT_EQ("\\\\192.0.2.10\\logs", Connection("X:"));
}

}  // namespace
