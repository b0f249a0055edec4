#pragma once
// The database service scanners: each finds the Windows services of one database product on the host and
// describes them as one scan group for the handshake. Starting, stopping and checking are those of the plain
// service handler; only the scan differs. The Oracle and SQL Server scanners also tell the drive that holds
// each database service's data.
#include <string>

#include "agent/resources/qov_agent_service_res.h"

namespace qov {

// DM: group "DmService", services whose names begin with "DmService".
class QovAgnetSvcDm : public QovAgentServiceRes {
  public:
    QovAgnetSvcDm();
    int scanService(bl::BlServiceInfo* group) override;
};

// MySQL: group "mysql", services beginning with "MySQL", then those beginning with "mysql" that do not
// contain "MySQL".
class QovAgnetSvcMysql : public QovAgentServiceRes {
  public:
    QovAgnetSvcMysql();
    int scanService(bl::BlServiceInfo* group) override;
};

// Oracle: group "ORACLE", services beginning with "OracleService"; the data volume is the drive of the first
// control file named in the instance's init parameter file.
class QovAgnetSvcOracle : public QovAgentServiceRes {
  public:
    QovAgnetSvcOracle();
    int scanService(bl::BlServiceInfo* group) override;

    // ORACLE_BASE of the Oracle home in the registry, or "".
    std::string getOracleBase();
    // Sets `volume` from the parameter file "<base>\admin\<sid>\pfile\ini*.ora*" when it names one. 0.
    int getOracleDataVol(const std::string& sid, std::string& volume);
    // Reads the first line "<key>=<value>" of a parameter file; 1 when the file could be read, 0 when it
    // could not be opened.
    int getOraclePfileValueByKey(const std::string& key, std::string& value, const std::string& path);
};

// SQL Server: group "SQLSERVER", services beginning with "ReportServer", "MSOLAP", "SQL" or "MSSQL", without
// the "ADHelper" ones; a database engine ("MSSQL" in its name) gets the drive of its program.
class QovAgnetSvcSqlserver : public QovAgentServiceRes {
  public:
    QovAgnetSvcSqlserver();
    int scanService(bl::BlServiceInfo* group) override;

    // Sets `volume` from the service's ImagePath when it begins with a quote and a drive letter. 0.
    int getSqlserverDataVol(const std::string& service_name, std::string& volume);
};

}  // namespace qov
