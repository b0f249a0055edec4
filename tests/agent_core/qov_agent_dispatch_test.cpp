// Control requests through the handler: which parts are called in which order, and the reply written by hand
// for every control code.
#include <gtest/gtest.h>

#include <algorithm>

#include "basic/bl_console.h"
#include "tests/agent_core/qov_agent_test_parts.h"

namespace {

using qov_test::Rig;
using Calls = std::vector<std::string>;

// The name becomes the test's name, so it must be a valid identifier and unique across the cases.
struct DispatchCase {
    const char* name;
    const char* request;
    // Parts that fail: "<op>(<index>)" or a volume/quorum op, with the result.
    std::vector<std::pair<std::string, int>> answers;
    Calls calls;        // expected journal
    const char* reply;  // expected reply text, tabs and line breaks as the agent writes them
};

// "op(i)" sets the answer of manager i; a bare op is set on both the volume and the quorum-disk
// fakes, because each fake ignores ops it never receives.
void Apply(Rig& rig, const std::pair<std::string, int>& answer) {
    const std::string& op = answer.first;
    const size_t open = op.find('(');
    if (open == std::string::npos) {
        rig.volumes->answers[op] = answer.second;
        rig.qdisk->answers[op] = answer.second;
        return;
    }
    // std::stoi reads the digits after '(' and stops at ')', so "addTaskRes(2)" picks manager 2.
    rig.managers[std::stoi(op.substr(open + 1))]->Answer(op.substr(0, open), answer.second);
}

const std::vector<DispatchCase>& Cases() {
    // Unknown types or codes, including a missing control_code read as 0, reply 6046 and call no
    // part. Script creation runs managers 0 to 3 and stops at the first failure, which is reported
    // as 6051 whatever the manager returned. A failed add or delete is followed by clearTaskRes on
    // all four managers, and the manager's code is returned. Stop runs in index order, start runs
    // from 3 down to 0, and a failed start then checks manager 3. The status reply still carries
    // manager 0's net record after a failure.
    static const std::vector<DispatchCase> cases = {
        {"UnknownClientCode7", R"({"control_type":4,"control_code":7})", {}, {},
         "{\n\t\"control_code\" : 7,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6046\n}\n"},
        {"UnknownClientCode14", R"({"control_type":4,"control_code":14})", {}, {},
         "{\n\t\"control_code\" : 14,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6046\n}\n"},
        {"UnknownClientCode0", R"({"control_type":4})", {}, {},
         "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6046\n}\n"},
        {"UnknownType3", R"({"control_type":3,"control_code":0})", {}, {},
         "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 3,\n\t\"error_code\" : 6046\n}\n"},
        {"UnknownType2", R"({"control_type":2,"control_code":9})", {}, {},
         "{\n\t\"control_code\" : 9,\n\t\"control_type\" : 2,\n\t\"error_code\" : 6046\n}\n"},
        {"UnknownServiceCode", R"({"control_type":1,"control_code":5})", {}, {},
         "{\n\t\"control_code\" : 5,\n\t\"control_type\" : 1,\n\t\"error_code\" : 6046\n}\n"},
        {"ScriptOk", R"({"control_type":1,"control_code":3,"service":[]})", {},
         {"createScript(0)", "createScript(1)", "createScript(2)", "createScript(3)"},
         "{\n\t\"control_code\" : 3,\n\t\"control_type\" : 1,\n\t\"error_code\" : 0\n}\n"},
        {"ScriptFailureIs6051", R"({"control_type":1,"control_code":3})", {{"createScript(1)", -1}},
         {"createScript(0)", "createScript(1)"},
         "{\n\t\"control_code\" : 3,\n\t\"control_type\" : 1,\n\t\"error_code\" : 6051\n}\n"},
        {"CheckQdisk", R"({"control_type":4,"control_code":2,"serial_id":"S"})", {{"checkQdisk", 6048}},
         {"checkQdisk"}, "{\n\t\"control_code\" : 2,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6048\n}\n"},
        {"AddQdisk", R"({"control_type":4,"control_code":3,"serial_id":"S","offset":"0"})", {}, {"addQdisk"},
         "{\n\t\"control_code\" : 3,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n"},
        {"DelQdisk", R"({"control_type":4,"control_code":4})", {}, {"delQdisk"},
         "{\n\t\"control_code\" : 4,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n"},
        {"AddTasks", R"({"control_type":4,"control_code":5})", {},
         {"addTaskRes(0)", "addTaskRes(1)", "addTaskRes(2)", "addTaskRes(3)"},
         "{\n\t\"control_code\" : 5,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n"},
        {"FailedAddClearsEveryList", R"({"control_type":4,"control_code":5})", {{"addTaskRes(2)", 250}},
         {"addTaskRes(0)", "addTaskRes(1)", "addTaskRes(2)", "clearTaskRes(0)", "clearTaskRes(1)", "clearTaskRes(2)",
          "clearTaskRes(3)"},
         "{\n\t\"control_code\" : 5,\n\t\"control_type\" : 4,\n\t\"error_code\" : 250\n}\n"},
        {"FailedDeleteClearsEveryList", R"({"control_type":4,"control_code":6})", {{"delTaskRes(3)", 6037}},
         {"delTaskRes(0)", "delTaskRes(1)", "delTaskRes(2)", "delTaskRes(3)", "clearTaskRes(0)", "clearTaskRes(1)",
          "clearTaskRes(2)", "clearTaskRes(3)"},
         "{\n\t\"control_code\" : 6,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6037\n}\n"},
        {"StopInIndexOrder", R"({"control_type":4,"control_code":8})", {{"StopRes(1)", 6043}},
         {"StopRes(0)", "StopRes(1)"}, "{\n\t\"control_code\" : 8,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6043\n}\n"},
        {"StartIscsiFirst", R"({"control_type":4,"control_code":9})", {},
         {"StartRes(3)", "StartRes(2)", "StartRes(1)", "StartRes(0)"},
         "{\n\t\"control_code\" : 9,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n"},
        {"FailedServiceStartLooksAtIscsiAndStops", R"({"control_type":4,"control_code":9})", {{"StartRes(1)", 6042}},
         {"StartRes(3)", "StartRes(2)", "StartRes(1)", "checkLoaclResIsNormal(3)"},
         "{\n\t\"control_code\" : 9,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6042\n}\n"},
        {"StatusStopsAtFailure", R"({"control_type":4,"control_code":10})", {{"checkResIsNormal(1)", 6052}},
         {"checkResIsNormal(0)", "checkResIsNormal(1)"},
         "{\n\t\"control_code\" : 10,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6052,\n\t\"net\" : \n\t[\n\t\t{\n"
         "\t\t\t\"cur_status\" : 2,\n\t\t\t\"expected_status\" : 1,\n\t\t\t\"gateway\" : \"\",\n\t\t\t\"ip\" : "
         "\"192.0.2.80\",\n\t\t\t\"mac\" : \"00:1a:2b:3c:4d:5e\",\n\t\t\t\"mask\" : \"255.255.255.0\"\n\t\t}\n\t]\n}\n"},
        {"DeleteVolume", R"({"control_type":4,"control_code":11})", {{"deleteSelectVolume", 6045}},
         {"deleteSelectVolume"}, "{\n\t\"control_code\" : 11,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6045\n}\n"},
        {"MountVolume", R"({"control_type":4,"control_code":12})", {}, {"mountSelectVolume"},
         "{\n\t\"control_code\" : 12,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n"},
        {"CheckVolume", R"({"control_type":4,"control_code":13})", {}, {"checkVolumeList"},
         "{\n\t\"control_code\" : 13,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n"},
    };
    // Returns the function-local static, which is built once and stays valid for as long as the
    // parameter generator reads it.
    return cases;
}

class QovAgentDispatch : public ::testing::TestWithParam<DispatchCase> {};

// Every case gets a new rig. Manager 0 holds one net record, which is what the status case's reply
// lists. Afterwards the periodic check must be enabled again, whatever the outcome of the request.
TEST_P(QovAgentDispatch, CallsThePartsAndRepliesAsWritten) {
    const DispatchCase& c = GetParam();
    bl::BlConsole::Capture quiet;
    Rig rig;
    rig.managers[0]->WriteNet({"00:1a:2b:3c:4d:5e", "192.0.2.80", "255.255.255.0", "", 1, 2});
    for (const auto& answer : c.answers) Apply(rig, answer);
    std::string reply;
    const std::string text = c.request;
    // The size passed counts the terminating NUL, text.size() + 1; every request in this file is
    // sent that way.
    ASSERT_EQ(rig.handler->ctlMsgHandler(text.c_str(), static_cast<int>(text.size() + 1), reply), 0);
    EXPECT_EQ(rig.journal.Calls(), c.calls);
    EXPECT_EQ(reply, c.reply);
    EXPECT_TRUE(rig.handler->IsCheckEnabled());
}

// The generator returns each case's name, so a failure is reported under names such as
// EveryCode/QovAgentDispatch.StartIscsiFirst.
INSTANTIATE_TEST_SUITE_P(EveryCode, QovAgentDispatch, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<DispatchCase>& info) { return info.param.name; });

TEST(QovAgentDispatchText, UnreadableTextsGiveNoReply) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    // The texts are malformed JSON, a top-level array, a string control_type, a number outside the
    // int range, and an empty text. Each returns -1 and leaves the reply empty.
    for (const char* text : {"{", "[1]", "{\"control_type\":\"4\"}", "{\"control_type\":4.5e20}", ""}) {
        std::string reply = "untouched";
        reply.clear();
        const int size = static_cast<int>(std::string(text).size() + 1);
        EXPECT_EQ(rig.handler->ctlMsgHandler(text, size, reply), -1) << text;
        EXPECT_EQ(reply, "") << text;
    }
    std::string reply;
    // A size of 0 is refused even for text that parses, and no rejected request reaches any part.
    EXPECT_EQ(rig.handler->ctlMsgHandler("{}", 0, reply), -1);
    EXPECT_TRUE(rig.journal.Calls().empty());
}

// Client information calls scanAllRes on managers 0 to 3 in order. The reply carries the master
// and slave addresses and the os_type, with error_code 0 before them.
TEST(QovAgentDispatchText, ClientInformationCarriesTheLinkAddressesAndScansEveryManager) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    std::string reply;
    const std::string text = R"({"control_type":4,"control_code":1})";
    ASSERT_EQ(rig.handler->ctlMsgHandler(text.c_str(), static_cast<int>(text.size() + 1), reply), 0);
    EXPECT_EQ(rig.journal.Calls(), (Calls{"scanAllRes(0)", "scanAllRes(1)", "scanAllRes(2)", "scanAllRes(3)"}));
    EXPECT_NE(reply.find("\t\"master_ip\" : \"10.0.0.1\",\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\t\"slave_ip\" : \"0.0.0.0\"\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\t\"error_code\" : 0,\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\t\"os_type\" : "), std::string::npos) << reply;
}

// A failed add or delete empties every task list, and says so in a warning line; a successful one does not.
TEST(QovAgentDispatchText, FailedAddOrDeleteEmptiesEveryListWithAWarning) {
    struct Row {
        const char* request;
        const char* failing;  // "<op>(<index>)" answering 250, or null
        const char* warning;
    } rows[] = {
        {R"({"control_type":4,"control_code":5})", "addTaskRes(1)",
         "every task list is emptied after the failed add, ret = 250"},
        {R"({"control_type":4,"control_code":6})", "delTaskRes(0)",
         "every task list is emptied after the failed delete, ret = 250"},
        {R"({"control_type":4,"control_code":5})", nullptr, nullptr},
        {R"({"control_type":4,"control_code":6})", nullptr, nullptr},
    };
    for (const Row& row : rows) {
        // A capture per row, so the log holds only this row's output. Standard error and standard
        // output are joined, so the warning is found on either stream.
        bl::BlConsole::Capture console;
        Rig rig;
        if (row.failing) Apply(rig, {row.failing, 250});
        std::string reply;
        const std::string text = row.request;
        ASSERT_EQ(rig.handler->ctlMsgHandler(text.c_str(), static_cast<int>(text.size() + 1), reply), 0);
        const Calls calls = rig.journal.Calls();
        // Counts the journal entries that start with "clearTaskRes(", whichever manager they name.
        const size_t clears = static_cast<size_t>(std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
            return c.rfind("clearTaskRes(", 0) == 0;
        }));
        const std::string log = console.Err() + console.Out();
        if (row.warning) {
            // Four clears, one per manager, even when the failing manager is manager 0 or manager
            // 1.
            EXPECT_EQ(clears, 4u) << row.request;
            EXPECT_NE(log.find(row.warning), std::string::npos) << row.request << "\n" << log;
        } else {
            EXPECT_EQ(clears, 0u) << row.request;
            EXPECT_EQ(log.find("every task list is emptied"), std::string::npos) << row.request << "\n" << log;
        }
    }
}

// stopAllTask returns the first nonzero code and calls no manager after the one that failed: here
// 0, 1 and 2, but never 3.
TEST(QovAgentDispatchText, StopAllStopsAtTheFirstFailure) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    rig.managers[2]->Answer("stopAllRes", 6045);
    EXPECT_EQ(rig.handler->stopAllTask(), 6045);
    EXPECT_EQ(rig.journal.Calls(), (Calls{"stopAllRes(0)", "stopAllRes(1)", "stopAllRes(2)"}));
}

// Init with a null client returns false at the first manager whose initRes answers nonzero, and
// the later managers are never initialised.
TEST(QovAgentDispatchText, InitStopsAtTheFirstManagerThatFails) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    rig.managers[1]->Answer("initRes", 1);
    EXPECT_FALSE(rig.handler->Init(static_cast<fw::BfClient*>(nullptr)));
    EXPECT_EQ(rig.journal.Calls(), (Calls{"initRes(0)", "initRes(1)"}));
}

// Without the real parts the handler answers with the stand-ins: managers accept, the quorum disk finds no
// disk, volumes find nothing to do.
TEST(QovAgentDispatchText, StandInsAnswerAsMissingParts) {
    // Built from empty parts. The quorum check and the add answer 6048, a mount with an empty
    // storage array answers 0, and a volume check whose storage is an object answers 250.
    bl::BlConsole::Capture quiet;
    qov_test::TestHandler handler(qov::QovAgentParts{}, false);
    struct Row {
        const char* request;
        int error_code;
    } rows[] = {
        {R"({"control_type":4,"control_code":9,"net":[{"ip":"192.0.2.80"}]})", 0},
        {R"({"control_type":4,"control_code":2,"serial_id":"S"})", 6048},
        {R"({"control_type":4,"control_code":3,"serial_id":"S","offset":"512"})", 6048},
        {R"({"control_type":4,"control_code":4})", 0},
        {R"({"control_type":4,"control_code":12,"storage":[]})", 0},
        {R"({"control_type":4,"control_code":13,"storage":{}})", 250},
    };
    for (const Row& row : rows) {
        std::string reply;
        const std::string text = row.request;
        ASSERT_EQ(handler.ctlMsgHandler(text.c_str(), static_cast<int>(text.size() + 1), reply), 0);
        // The error code must be followed directly by a line break, so it has to be the reply's
        // last field.
        EXPECT_NE(reply.find("\t\"error_code\" : " + std::to_string(row.error_code) + "\n"), std::string::npos)
            << row.request << "\n" << reply;
    }
}

}  // namespace
