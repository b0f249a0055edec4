// Link settings: the settings file read by Init(directory, file) and the record checked by Init(record).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "basic/bl_console.h"
#include "link/bf_client.h"
#include "tests/link/link_test_util.h"

namespace {

// Checks how fw::BfClient builds its link settings from a settings file and from a filled-in
// fw::BfClientConf record, and how its master and slave port setters bound their input. Each table
// case writes or edits input, captures standard error with bl::BlConsole::Capture, calls Init and
// compares the result, the error text and the settings read back through GetConf. kRequired holds
// the lines every written file starts from, and Count lets a case demand exactly one _LoadConf
// message. Each case builds its own client, capture and, for files, directory, so no state passes
// from one case to the next.
const std::vector<std::string> kRequired = {
    "ServerIP = 10.1.2.3 backup", "ServerPort=9000",  "ConnectionType=1",  "HeartBeatPeriod=5",
    "ConnectTimeout=10",          "ReadTimeout=4000", "WriteTimeout=4500", "ReadQueueSize=77",
    "WriteQueueSize=88",          "WorkThreadNum=3",
};

// Searches again from one past each match, so overlapping matches are counted too: "aaa" holds
// "aa" twice.
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// One row of SettingsFileTable: the file is kRequired minus any line starting with `without`, then
// `extra`.
struct FileCase {
    const char* what;
    std::vector<std::string> extra;  // lines added to the required ones
    const char* without;             // a required key left out, or null
    bool loads;
    std::string message;  // expected on standard error ("" for none of this file's own)
    // Null skips the settings check; when set, it runs even after a failed load, to inspect what
    // was read before the failure.
    std::function<void(const fw::BfClientConf&)> check;
};

TEST(BfClientConf, SettingsFileTable) {
    // Every case except the first adds SendLimit=0, because without it loading prints the
    // default-value message shown in the first case, which would break the count of zero _LoadConf
    // messages. Cases that fail before SendLimit is reached can leave it out.
    const std::vector<FileCase> cases = {
        {"required keys only",
         {},
         nullptr,
         true,
         "[BfClient::_LoadConf] load sending limitation failed, set default value",
         [](const fw::BfClientConf& c) {
             EXPECT_EQ(c.ServerIP, "10.1.2.3 backup");  // the whole value
             EXPECT_EQ(c.ServerPort, 9000);
             EXPECT_EQ(c.ConnectTimeout, 10);
             EXPECT_EQ(c.ReadTimeout, 4000);
             EXPECT_EQ(c.WriteTimeout, 4500);
             EXPECT_EQ(c.ReadQueueSize, 77);
             EXPECT_EQ(c.WriteQueueSize, 88);
             EXPECT_EQ(c.WorkThreadNum, 3);
             // With no optional keys, these fields stay 0 and the master address stays 0.0.0.0.
             EXPECT_EQ(c.SendLimit, 0);
             EXPECT_EQ(c.EnableCrypto, 0);
             EXPECT_EQ(c.DoubleLinkFlag, 0);
             EXPECT_EQ(c.MasterIP, "0.0.0.0");
             EXPECT_EQ(c.MasterPort, 0);
         }},
        {"optional keys",
         {"SendLimit=2048", "EnableCrypto=1", "MasterIP=10.0.0.5 backup", "MasterPort=4000"},
         nullptr,
         true,
         "",
         [](const fw::BfClientConf& c) {
             EXPECT_EQ(c.SendLimit, 2048);
             EXPECT_EQ(c.EnableCrypto, 1);
             EXPECT_EQ(c.MasterIP, "10.0.0.5");  // the first word only
             EXPECT_EQ(c.MasterPort, 4000);
         }},
        {"empty master address, one link",
         {"SendLimit=0", "MasterIP="},
         nullptr,
         true,
         "",
         [](const fw::BfClientConf& c) { EXPECT_EQ(c.MasterIP, "0.0.0.0"); }},
        {"two links without a master address",
         {"SendLimit=0", "DoubleLinkFlag=1"},
         nullptr,
         false,
         "[BfClient::_LoadConf] invalid master ip:0.0.0.0",
         nullptr},
        {"two links, slave 0.0.0.0",
         {"SendLimit=0", "DoubleLinkFlag=1", "MasterIP=127.0.0.1", "SlaveIP=0.0.0.0"},
         nullptr,
         false,
         "[BfClient::_LoadConf] invalid slave ip:0.0.0.0",
         nullptr},
        {"two links without a slave address",
         {"SendLimit=0", "DoubleLinkFlag=1", "MasterIP=127.0.0.1"},
         nullptr,
         false,
         "[BfClient::_LoadConf] load slave ip failed",
         nullptr},
        {"negative slave port",
         {"SendLimit=0", "DoubleLinkFlag=1", "MasterIP=127.0.0.1", "SlaveIP=127.0.0.2", "SlavePort=-1"},
         nullptr,
         false,
         "[BfClient::_LoadConf] invalid slave port:-1",
         nullptr},
        {"two links",
         {"SendLimit=0", "DoubleLinkFlag=1", "MasterIP=127.0.0.1", "SlaveIP=127.0.0.2 x"},
         nullptr,
         true,
         "",
         [](const fw::BfClientConf& c) {
             EXPECT_EQ(c.SlaveIP, "127.0.0.2");
             EXPECT_EQ(c.SlavePort, 0);
         }},
        {"slave address not read for one link",
         {"SendLimit=0", "SlaveIP=127.0.0.9", "SlavePort=5"},
         nullptr,
         true,
         "",
         [](const fw::BfClientConf& c) {
             // Without DoubleLinkFlag the slave keys in the file are not read, so both keep their
             // defaults.
             EXPECT_EQ(c.SlaveIP, "0.0.0.0");
             EXPECT_EQ(c.SlavePort, 0);
         }},
        {"negative master port",
         {"SendLimit=0", "MasterPort=-3"},
         nullptr,
         false,
         "[BfClient::_LoadConf] invalid master port:-3",
         nullptr},
        // A port is 16 bits: a larger one is refused as written, not cut to 4464.
        {"master port above 65535",
         {"SendLimit=0", "MasterPort=70000"},
         nullptr,
         false,
         "[BfClient::_LoadConf] invalid master port:70000",
         nullptr},
        {"master port 65535",
         {"SendLimit=0", "MasterPort=65535"},
         nullptr,
         true,
         "",
         [](const fw::BfClientConf& c) { EXPECT_EQ(c.MasterPort, 65535); }},
        {"slave port above 65535",
         {"SendLimit=0", "DoubleLinkFlag=1", "MasterIP=127.0.0.1", "SlaveIP=127.0.0.2", "SlavePort=65536"},
         nullptr,
         false,
         "[BfClient::_LoadConf] invalid slave port:65536",
         nullptr},
        {"slave port 65535",
         {"SendLimit=0", "DoubleLinkFlag=1", "MasterIP=127.0.0.1", "SlaveIP=127.0.0.2", "SlavePort=65535"},
         nullptr,
         true,
         "",
         [](const fw::BfClientConf& c) { EXPECT_EQ(c.SlavePort, 65535); }},
        // The server port is left to the later set-up (checked when the client connects).
        {"server port above 65535",
         {"SendLimit=0", "ServerPort=111537"},
         "ServerPort",
         true,
         "",
         [](const fw::BfClientConf& c) { EXPECT_EQ(c.ServerPort, 111537); }},
        {"missing server port",
         {},
         "ServerPort",
         false,
         "[BfClient::_LoadConf] load server port failed",
         [](const fw::BfClientConf& c) { EXPECT_EQ(c.ServerIP, "10.1.2.3 backup"); }},
        {"missing worker count",
         {"SendLimit=0"},
         "WorkThreadNum",
         false,
         "[BfClient::_LoadConf] load working thread number failed",
         // The values read before the failure stay.
         [](const fw::BfClientConf& c) { EXPECT_EQ(c.WriteQueueSize, 88); }},
        {"missing write queue size",
         {},
         "WriteQueueSize",
         false,
         "[BfClient::_LoadConf] load write queue size failed",
         nullptr},
    };
    for (const FileCase& c : cases) {
        // A fresh directory per case, so no earlier case's file is read.
        linktest::TempDir dir;
        {
            // The inner block closes the stream, flushing the file before Init opens it.
            std::ofstream file(dir.Path() + "/qovagent.conf");
            for (const std::string& line : kRequired) {
                // A prefix match on the key name; in "server port above 65535" the required
                // ServerPort line is dropped here and the extra line supplies 111537 in its place.
                if (c.without == nullptr || line.compare(0, strlen(c.without), c.without) != 0)
                    file << line << "\r\n";
            }
            // Required lines end in "\r\n" and extra lines in "\n", so every case also checks that
            // both line endings are read.
            for (const std::string& line : c.extra) file << line << "\n";
        }
        // Capture starts before the client exists, so messages from construction and Init are both
        // caught.
        bl::BlConsole::Capture console;
        fw::BfClient client;
        // Init joins the directory and file name with '/', as the missing-file message in the next
        // test shows.
        EXPECT_EQ(client.Init(dir.Path().c_str(), "qovagent.conf"), c.loads) << c.what;
        const std::string err = console.Err();
        if (!c.message.empty()) {
            // Appending "\n" requires the message to end right there, so a longer value printed
            // after it would not match.
            EXPECT_NE(err.find(c.message + "\n"), std::string::npos) << c.what << "\n" << err;
            // Exactly one: in "missing write queue size" and "missing server port", which give no
            // SendLimit, this shows loading stops at the failing key before SendLimit would print
            // its own default-value line.
            EXPECT_EQ(Count(err, "[BfClient::_LoadConf]"), 1u) << c.what << "\n" << err;
        } else {
            // Zero only for _LoadConf lines; messages from other parts are not counted.
            EXPECT_EQ(Count(err, "[BfClient::_LoadConf]"), 0u) << c.what << "\n" << err;
        }
        // Runs for failed loads too, so "missing worker count" can see WriteQueueSize=88 kept.
        if (c.check) c.check(client.GetConf());
    }
}

// Covers a missing file, a directory with a trailing slash, and refusals raised after the file has
// loaded.
TEST(BfClientConf, PathAndInitialisationFailures) {
    linktest::TempDir dir;
    {
        bl::BlConsole::Capture console;
        fw::BfClient client;
        EXPECT_FALSE(client.Init(dir.Path().c_str(), "missing.conf"));
        // The message carries the full joined path, directory + "/missing.conf".
        EXPECT_NE(
            console.Err().find("[BfClient::_LoadConf] load conf failed:" + dir.Path() + "/missing.conf\n"),
            std::string::npos);
    }
    // Unlike the table test, all lines here end in "\n" only.
    auto write = [&](const std::vector<std::string>& extra) {
        std::ofstream file(dir.Path() + "/qovagent.conf");
        for (const std::string& line : kRequired) file << line << "\n";
        for (const std::string& line : extra) file << line << "\n";
    };
    // The required keys with one of them given another value.
    auto write_changed = [&](const std::string& changed) {
        // The key is kept up to and including '='; with no '=' in `changed`, npos + 1 wraps to 0,
        // the key is empty and every line would be replaced.
        const std::string key = changed.substr(0, changed.find('=') + 1);
        std::ofstream file(dir.Path() + "/qovagent.conf");
        for (const std::string& line : kRequired)
            file << (line.compare(0, key.size(), key) == 0 ? changed : line) << "\n";
    };
    {
        // A directory ending in '/' gives a doubled slash, which still names the file.
        write({"SendLimit=0"});
        fw::BfClient client;
        EXPECT_TRUE(client.Init((dir.Path() + "/").c_str(), "qovagent.conf"));
    }
    {
        // Both addresses are valid on their own; the refusal comes from their being equal.
        write({"SendLimit=0", "DoubleLinkFlag=1", "MasterIP=127.0.0.1", "SlaveIP=127.0.0.1"});
        bl::BlConsole::Capture console;
        fw::BfClient client;
        EXPECT_FALSE(client.Init(dir.Path().c_str(), "qovagent.conf"));
        EXPECT_NE(console.Err().find("Slave IP must be different from Master IP."), std::string::npos);
    }
    {
        // Unlike Init(record), where a period of 0 becomes 5 in CheckedRecord, a period of 0 from
        // the file is passed on and refused by _InitLink.
        write_changed("HeartBeatPeriod=0");
        bl::BlConsole::Capture console;
        fw::BfClient client;
        EXPECT_FALSE(client.Init(dir.Path().c_str(), "qovagent.conf"));
        EXPECT_NE(console.Err().find("[BfClient::_InitLink] invalid heartbeat period:0"), std::string::npos);
    }
    {
        // The queue size accepted range is 1 to 10000, so 10001 is the first refused value.
        write_changed("ReadQueueSize=10001");
        bl::BlConsole::Capture console;
        fw::BfClient client;
        EXPECT_FALSE(client.Init(dir.Path().c_str(), "qovagent.conf"));
        EXPECT_NE(console.Err().find("Bad queue size[10001], expected[1, 10000]"), std::string::npos);
    }
}

// Validates a record passed to Init(record) directly; its refusals use the same _LoadConf messages
// as file loading.
TEST(BfClientConf, CheckedRecord) {
    struct Case {
        const char* what;
        std::function<void(fw::BfClientConf*)> change;
        bool accepted;
        std::string message;
        int heartbeat;  // expected period after the check (accepted cases)
    };
    // A heartbeat of 0 or 61 is replaced by 5 while 60 is kept; unchanged records also come out
    // with 5.
    const std::vector<Case> cases = {
        {"period 0", [](fw::BfClientConf* c) { c->HeartBeatPeriod = 0; }, true, "", 5},
        {"period 61", [](fw::BfClientConf* c) { c->HeartBeatPeriod = 61; }, true, "", 5},
        {"period 60", [](fw::BfClientConf* c) { c->HeartBeatPeriod = 60; }, true, "", 60},
        {"empty server", [](fw::BfClientConf* c) { c->ServerIP = ""; }, false,
         "[BfClient::_LoadConf] invalid server ip:", 0},
        {"negative port", [](fw::BfClientConf* c) { c->ServerPort = -2; }, false,
         "[BfClient::_LoadConf] invalid server port:-2", 0},
        {"port above 65535", [](fw::BfClientConf* c) { c->ServerPort = 65536; }, false,
         "[BfClient::_LoadConf] invalid server port:65536", 0},
        {"port 65535", [](fw::BfClientConf* c) { c->ServerPort = 65535; }, true, "", 5},
        {"two links, master port above 65535",
         [](fw::BfClientConf* c) {
             c->DoubleLinkFlag = 1;
             c->MasterIP = "127.0.0.1";
             c->MasterPort = 70000;
             c->SlaveIP = "127.0.0.2";
         },
         false, "[BfClient::_LoadConf] invalid master port:70000", 0},
        {"two links, slave port above 65535",
         [](fw::BfClientConf* c) {
             c->DoubleLinkFlag = 1;
             c->MasterIP = "127.0.0.1";
             c->SlaveIP = "127.0.0.2";
             c->SlavePort = 65536;
         },
         false, "[BfClient::_LoadConf] invalid slave port:65536", 0},
        {"two links, ports 65535",
         [](fw::BfClientConf* c) {
             c->DoubleLinkFlag = 1;
             c->MasterIP = "127.0.0.1";
             c->MasterPort = 65535;
             c->SlaveIP = "127.0.0.2";
             c->SlavePort = 65535;
         },
         true, "", 5},
        {"two links, master first",
         [](fw::BfClientConf* c) {
             // Both addresses are bad here, and only the master one is reported, so the master is
             // checked first.
             c->DoubleLinkFlag = 1;
             c->MasterIP = "";
             c->SlaveIP = "0.0.0.0";
         },
         false, "[BfClient::_LoadConf] invalid master ip:", 0},
        {"two links, master port before slave",
         [](fw::BfClientConf* c) {
             // The master port is refused before the empty slave address is looked at.
             c->DoubleLinkFlag = 1;
             c->MasterIP = "127.0.0.1";
             c->MasterPort = -1;
             c->SlaveIP = "";
         },
         false, "[BfClient::_LoadConf] invalid master port:-1", 0},
        {"two links, slave",
         [](fw::BfClientConf* c) {
             c->DoubleLinkFlag = 1;
             c->MasterIP = "127.0.0.1";
         },
         false, "[BfClient::_LoadConf] invalid slave ip:0.0.0.0", 0},
    };
    for (const Case& c : cases) {
        // A record with a valid server address and port, so each case fails only on what its
        // change breaks.
        fw::BfClientConf conf;
        conf.ServerIP = "127.0.0.1";
        conf.ServerPort = 9000;
        c.change(&conf);
        bl::BlConsole::Capture console;
        fw::BfClient client;
        // The heartbeat field is compared only for accepted cases; rejected rows hold 0 there
        // unused.
        EXPECT_EQ(client.Init(conf), c.accepted) << c.what;
        if (c.accepted) {
            EXPECT_EQ(client.GetConf().HeartBeatPeriod, c.heartbeat) << c.what;
        } else {
            // With "\n" appended, "invalid server ip:" followed by a newline shows an empty
            // address is printed as nothing.
            EXPECT_NE(console.Err().find(c.message + "\n"), std::string::npos) << c.what << "\n"
                                                                               << console.Err();
        }
    }
}

// The local port setters refuse what the settings refuse, and then change nothing.
TEST(BfClientConf, PortSetters) {
    struct Case {
        int port;
        bool accepted;
    };
    // 0 and 65535 are accepted; -1, 65536 and 111537 are refused, matching the limits the settings
    // apply to master and slave ports.
    const Case cases[] = {{-1, false}, {0, true}, {65535, true}, {65536, false}, {111537, false}};
    for (const Case& c : cases) {
        fw::BfClient client;
        // Starting from 7 and 8 makes a refused call visible as the old value kept.
        ASSERT_TRUE(client.SetMasterPort(7) && client.SetSlavePort(8));
        EXPECT_EQ(client.SetMasterPort(c.port), c.accepted) << c.port;
        EXPECT_EQ(client.SetSlavePort(c.port), c.accepted) << c.port;
        // A refused port leaves the previous one in place rather than storing it.
        EXPECT_EQ(client.GetMasterPort(), c.accepted ? c.port : 7) << c.port;
        EXPECT_EQ(client.GetSlavePort(), c.accepted ? c.port : 8) << c.port;
    }
}

}  // namespace
