// The database scanners and the handshake inventory, on the default host and on hosts changed for the case.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/resources/qov_agent_service_mgr.h"
#include "agent/resources/qov_agent_svc_db.h"
#include "res_test_host.h"

namespace {

namespace wh = winhost;
using restest::CompactText;

class SvcScannerTest : public restest::HostTest {
  protected:
    void AddService(const std::string& name, const std::string& image = "") {
        ASSERT_EQ(0, Tool({"service", "add", name, "--image", image.empty() ? "C:\\x.exe" : image}));
    }
    void WritePfile(const std::string& sid, const std::string& file, const std::string& text) {
        std::string dir = wh::MapHostPath("E:\\app\\oracle\\admin\\" + sid + "\\pfile");
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/" + file) << text;
    }
    std::string OracleVolume(const std::string& sid) {
        qov::QovAgnetSvcOracle oracle;
        std::string volume;
        EXPECT_EQ(0, oracle.getOracleDataVol(sid, volume));
        return volume;
    }
};

// The default machine's inventory, written out by hand. Groups come in the order of the handler keys;
// within the SQL Server group the "SQL" search comes before the "MSSQL" one.
TEST_F(SvcScannerTest, DefaultHostInventory) {
    QovAgentServiceMgr mgr;
    mgr.initRes();
    QovMessage msg;
    EXPECT_EQ(0, mgr.scanAllRes(&msg));
    EXPECT_EQ(CompactText(R"J([
        {"servicename": "DmService", "subservice": [
            {"name": "DmServiceDMSERVER", "display_name": "DmServiceDMSERVER", "status": 2, "data_volume": ""}]},
        {"servicename": "ORACLE", "subservice": [
            {"name": "OracleServiceORCL", "display_name": "OracleServiceORCL", "status": 2, "data_volume": "E"}]},
        {"servicename": "SQLSERVER", "subservice": [
            {"name": "SQLWriter", "display_name": "SQL Server VSS Writer", "status": 1, "data_volume": ""},
            {"name": "MSSQLSERVER", "display_name": "SQL Server (MSSQLSERVER)", "status": 1, "data_volume": "D"}]},
        {"servicename": "mysql", "subservice": [
            {"name": "MySQL57", "display_name": "MySQL57", "status": 1, "data_volume": ""}]}
    ])J"),
              restest::Compact(msg.write_root["service"]));
    EXPECT_NE(std::string::npos, Log().find("Warning: skip a service named: MSSQLServerADHelper100"))
        << Log();
}

TEST_F(SvcScannerTest, SelfDefinedTasksJoinTheInventoryAndAnEmptyHostSendsNull) {
    host_.Update([](wh::HostState& s) { s.services.clear(); });
    QovAgentServiceMgr mgr;
    mgr.initRes();
    QovMessage empty;
    mgr.scanAllRes(&empty);
    EXPECT_TRUE(empty.write_root["service"].isNull());
    EXPECT_NE(std::string::npos, Log().find("find the service number :0 "));

    AddService("AppOne");
    ASSERT_EQ(0, Tool({"service", "set", "AppOne", "running"}));
    QovMessage add = restest::Request(R"({"service": [{"servicename": "app", "is_selfdefine": true,
        "subservice": [{"sub_service_name": "AppOne", "expected_status": 1},
                       {"sub_service_name": "Gone", "expected_status": 1}]}]})");
    ASSERT_EQ(0, mgr.addTaskRes(&add));
    QovMessage msg;
    mgr.scanAllRes(&msg);
    EXPECT_EQ(CompactText(R"([{"servicename": "app", "subservice": [
        {"name": "AppOne", "display_name": "AppOne", "status": 1, "data_volume": ""},
        {"name": "Gone", "display_name": "Gone", "status": 0, "data_volume": ""}]}])"),
              restest::Compact(msg.write_root["service"]));
}

TEST_F(SvcScannerTest, MysqlSearchesBothSpellings) {
    AddService("MySQL80");
    AddService("mysqld_x");
    AddService("mysqlMySQLx");
    AddService("My");  // only the beginning of the prefix: no instance
    qov::QovAgnetSvcMysql mysql;
    bl::BlServiceInfo group;
    EXPECT_EQ(0, mysql.scanService(&group));
    EXPECT_EQ("mysql", group.name);
    std::string names;
    for (const auto& s : group.subservice) names += s.name + " ";
    EXPECT_EQ("MySQL57 MySQL80 mysqld_x ", names);
    EXPECT_NE(std::string::npos, Log().find("Warning: skip a service named: mysqlMySQLx"));
    EXPECT_NE(std::string::npos, Log().find("find the service number :2 "));
}

TEST_F(SvcScannerTest, OracleParameterFileCases) {
    struct Case {
        const char* text;
        const char* volume;
    } cases[] = {
        {"control_files=(\"G:\\a.ctl\", \"H:\\b.ctl\")\ncontrol_files=(\"K:\\c.ctl\")\n", "G"},
        {"control_files = (\"G:\\a.ctl\")\n", ""},  // spaces around "=": no match
        {"#control_files=(\"J:\\a.ctl\")\n\ncontrol_files=(\"G:\\x\") # (\"K:\\y\")\n", "G"},
        {"control_files='G:\\a.ctl'\n", ""},  // single quotes give no drive
        {"db_name=X\n", ""},
    };
    for (const Case& c : cases) {
        WritePfile("T1", "init.ora", c.text);
        EXPECT_EQ(c.volume, OracleVolume("T1")) << c.text;
    }
    // The first file in name order counts, whatever the case of the name.
    WritePfile("T2", "INIT.ORA.2", "control_files=(\"K:\\a\")\n");
    WritePfile("T2", "init.ora.1", "control_files=(\"G:\\a\")\n");
    WritePfile("T2", "iNot.txt", "control_files=(\"L:\\a\")\n");
    EXPECT_EQ("G", OracleVolume("T2"));
    // No parameter file, or no Oracle home in the registry: no volume, the scan still lists the service.
    EXPECT_EQ("", OracleVolume("NOSUCH"));
    EXPECT_NE(std::string::npos,
              Log().find("failed to get init file(E:\\app\\oracle\\admin\\NOSUCH\\pfile\\ini*.ora*), err=3"));
    ASSERT_EQ(0, Tool({"reg", "del", "HKLM\\SOFTWARE\\ORACLE\\KEY_OraDb11g_home1"}));
    qov::QovAgnetSvcOracle oracle;
    bl::BlServiceInfo group;
    EXPECT_EQ(0, oracle.scanService(&group));
    ASSERT_EQ(1u, group.subservice.size());
    EXPECT_EQ("", group.subservice[0].data_volume);
}

TEST_F(SvcScannerTest, OracleServiceWithoutInstanceNameAndLongPaths) {
    AddService("OracleService");
    qov::QovAgnetSvcOracle oracle;
    bl::BlServiceInfo group;
    EXPECT_EQ(0, oracle.scanService(&group));
    ASSERT_EQ(2u, group.subservice.size());
    EXPECT_EQ("OracleService", group.subservice[0].name);
    EXPECT_EQ("", group.subservice[0].data_volume);
    EXPECT_NE(std::string::npos, Log().find("admin\\\\pfile\\ini*.ora*"));
    // A search pattern that does not fit a Windows path (260 characters with its terminator) finds nothing,
    // though the parameter file is there, and is never handed to the search: with the search failed by name,
    // only the pattern within the limit shows that failure (5); the longer one logs the length error (0xCE).
    const std::string fits(223, 'S'), too_long(224, 'T');
    const std::string pattern = "E:\\app\\oracle\\admin\\" + too_long + "\\pfile\\ini*.ora*";
    ASSERT_EQ(260u, pattern.size());
    WritePfile(fits, "init.ora", "control_files=(\"G:\\a.ctl\")\n");
    WritePfile(too_long, "init.ora", "control_files=(\"G:\\a.ctl\")\n");
    EXPECT_EQ("G", OracleVolume(fits));
    EXPECT_EQ("", OracleVolume(too_long));
    EXPECT_NE(std::string::npos, Log().find("failed to get init file(" + pattern + "), err=CE\n"));
    host_.SetCallFault("FindFirstFileA", wh::ERROR_ACCESS_DENIED);
    console_.Clear();
    EXPECT_EQ("", OracleVolume(fits));
    EXPECT_NE(std::string::npos, Log().find("err=5\n"));
    console_.Clear();
    EXPECT_EQ("", OracleVolume(too_long));
    EXPECT_NE(std::string::npos, Log().find("failed to get init file(" + pattern + "), err=CE\n"));
    EXPECT_EQ(std::string::npos, Log().find("err=5\n"));
}

TEST_F(SvcScannerTest, SqlServerImagePathGivesTheDriveOnlyWhenQuoted) {
    AddService("MSSQL$A", "\"G:\\sql\\sqlservr.exe\" -sA");
    AddService("MSSQL$B", "G:\\sql\\sqlservr.exe -sB");
    AddService("MSSQL$C", "\"");
    qov::QovAgnetSvcSqlserver sql;
    bl::BlServiceInfo group;
    EXPECT_EQ(0, sql.scanService(&group));
    std::string seen;
    for (const auto& s : group.subservice) seen += s.name + "=" + s.data_volume + " ";
    EXPECT_EQ("SQLWriter= MSSQL$A=G MSSQL$B= MSSQL$C= MSSQLSERVER=D ", seen);

    // A missing ImagePath is logged and leaves the volume empty.
    ASSERT_EQ(0, Tool({"reg", "del", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\MSSQL$A", "ImagePath"}));
    std::string volume;
    EXPECT_EQ(0, sql.getSqlserverDataVol("MSSQL$A", volume));
    EXPECT_EQ("", volume);
    // (Its log line names a "regKey": the log drops every line with "key" in it.)
}

TEST_F(SvcScannerTest, ManagerUnreachableLeavesEveryGroupOut) {
    host_.SetCallFault("OpenSCManagerA", wh::ERROR_ACCESS_DENIED);
    qov::QovAgnetSvcSqlserver sql;
    bl::BlServiceInfo group;
    EXPECT_EQ(-1, sql.scanService(&group));
    EXPECT_EQ("", group.name);
    EXPECT_NE(std::string::npos, Log().find("failed to get reportserver\n"));
    EXPECT_NE(std::string::npos, Log().find("Error: failed to get sqlserverService\n"));
    QovAgentServiceMgr mgr;
    mgr.initRes();
    QovMessage msg;
    mgr.scanAllRes(&msg);
    EXPECT_TRUE(msg.write_root["service"].isNull());
}

}  // namespace
