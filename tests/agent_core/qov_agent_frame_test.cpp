// The application frame on the agent's side: replies, the empty reply to anything that is not a readable
// request, the handshake and what a connection or a loss of the link does. Expected bytes are written out.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "basic/bl_console.h"
#include "tests/agent_core/qov_agent_test_parts.h"

namespace {

using qov_test::Rig;
using Calls = std::vector<std::string>;

class FakeTask : public fw::IClientTask {
  public:
    FakeTask(std::string body, uint64_t id) : body_(std::move(body)), id_(id) {}
    const void* GetData() override { return body_.data(); }
    int GetDataLen() override { return static_cast<int>(body_.size()); }
    uint64_t GetPacketId() override { return id_; }
    int GetErrorCode() override { return 0; }
    uint64_t GetConnectTime() override { return 0; }

  private:
    std::string body_;
    uint64_t id_;
};

std::string Le32(uint32_t v) {
    std::string out(4, '\0');
    // Each shift brings the next byte down, and the char cast keeps only its low 8 bits. For
    // example, Le32(0x13) gives 13 00 00 00.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}

// A request frame as a server writes it: source 1, class 7.7, kind, text size and the text bytes.
std::string Frame(uint32_t kind, uint32_t text_size, const std::string& text) {
    // The fixed part is 32 bytes: 4 for the source, 2 for the class, 14 zeros, then the length,
    // kind and text size. The length counts the kind and size fields (8 bytes) plus the text. The
    // text size is passed separately, so a row can give a size that disagrees with the bytes that
    // actually follow.
    return Le32(1) + std::string("\x07\x07", 2) + std::string(14, '\0') + Le32(text_size + 8) + Le32(kind) +
           Le32(text_size) + text;
}

// The empty reply: 33 bytes.
const std::string kEmptyReply = std::string("\x01\x00\x00\x00\x07\x06", 6) + std::string(14, '\0') +
                                std::string("\x09\x00\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00", 13);

// Every row gets a fresh Rig, so nothing carries over between rows. The reply must echo packet id
// 77 and be exactly the 33 bytes: class 7.6, length 9, kind 3, text size 1 and one NUL. The
// journal must stay empty, meaning no part was called. The 31-byte row is one short of the 32-byte
// fixed part. The size 0x80000000 row is negative when read as a signed 32-bit value.
TEST(QovAgentFrame, MalformedFramesGetTheEmptyReply) {
    bl::BlConsole::Capture quiet;
    const std::string json = R"({"control_type":4,"control_code":4})";
    struct Row {
        const char* name;
        std::string body;
    } rows[] = {
        {"empty body", ""},
        {"10 bytes", std::string(10, '\x02')},
        {"31 bytes", Frame(2, 1, "").substr(0, 31)},
        {"kind 1", Frame(1, json.size() + 1, json + '\0')},
        {"kind 3", Frame(3, json.size() + 1, json + '\0')},
        {"kind 99", Frame(99, json.size() + 1, json + '\0')},
        {"text size 0", Frame(2, 0, json + '\0')},
        {"text size negative", Frame(2, 0x80000000u, json + '\0')},
        {"no NUL in the body", Frame(2, json.size() + 1, json)},
        {"no NUL, size beyond the body", Frame(2, 4096, json)},
        {"head not readable", Frame(2, 2, std::string("{\0", 2))},
    };
    for (const Row& row : rows) {
        Rig rig;
        FakeTask task(row.body, 77);
        rig.handler->OnGetData(&task);
        const auto sent = rig.handler->Sent();
        ASSERT_EQ(sent.size(), 1u) << row.name;
        EXPECT_EQ(sent[0].id, 77u) << row.name;
        EXPECT_EQ(sent[0].bytes, kEmptyReply) << row.name;
        EXPECT_TRUE(rig.journal.Calls().empty()) << row.name;
    }
}

// The id is wider than 32 bits, so it checks that the whole 64-bit packet id reaches SendFrame.
// The reply text is the request read back with sorted keys, tab indents and error_code 0 added,
// with its NUL counted in both size fields. Control type 4, code 4 comes out as a single delQdisk
// call.
TEST(QovAgentFrame, ReplyCarriesTheFullRequestIdAndTheTextWithItsNul) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    const std::string json = R"({"control_type":4,"control_code":4})";
    FakeTask task(Frame(2, json.size() + 1, json + '\0'), 0x1234567890ull);
    rig.handler->OnGetData(&task);
    const auto sent = rig.handler->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].id, 0x1234567890ull);
    const std::string text = "{\n\t\"control_code\" : 4,\n\t\"control_type\" : 4,\n\t\"error_code\" : 0\n}\n";
    const std::string expected = std::string("\x01\x00\x00\x00\x07\x06", 6) + std::string(14, '\0') +
                                 Le32(text.size() + 1 + 8) + Le32(3) + Le32(text.size() + 1) + text + '\0';
    EXPECT_EQ(sent[0].bytes, expected);
    EXPECT_EQ(rig.journal.Calls(), (Calls{"delQdisk"}));
}

TEST(QovAgentFrame, TenByteTextGivesTheDocumentedFrame) {
    Rig rig;
    // Here 11 is the text length including its NUL. The length field is therefore 11 + 8 = 0x13,
    // the size field is 0x0B, and the frame is 32 + 11 = 43 bytes.
    rig.handler->sendBuf(5, 3, "0123456789", 11);
    const auto sent = rig.handler->Sent();
    ASSERT_EQ(sent.size(), 1u);
    const unsigned char header[32] = {0x01, 0, 0, 0, 0x07, 0x06, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0,
                                      0,    0, 0, 0, 0x13, 0,    0, 0, 3, 0, 0, 0, 0x0B, 0, 0, 0};
    ASSERT_EQ(sent[0].bytes.size(), 43u);
    EXPECT_EQ(std::memcmp(sent[0].bytes.data(), header, 32), 0);
    EXPECT_EQ(sent[0].bytes.substr(32), std::string("0123456789\0", 11));
}

TEST(QovAgentFrame, ConnectForgetsEverythingThenSendsTheHandshake) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    rig.handler->OnConnect();
    // A connection first scans each manager's resources in index order, then drops the quorum
    // disk, clears each manager's tasks, and reports the link as recovered, in that order.
    EXPECT_EQ(rig.journal.Calls(),
              (Calls{"scanAllRes(0)", "scanAllRes(1)", "scanAllRes(2)", "scanAllRes(3)", "delQdisk", "clearTaskRes(0)",
                     "clearTaskRes(1)", "clearTaskRes(2)", "clearTaskRes(3)", "heatbeatRecoverProc"}));
    const auto sent = rig.handler->Sent();
    ASSERT_EQ(sent.size(), 1u);
    // The handshake is not a reply to any request, so it goes out with packet id 0.
    EXPECT_EQ(sent[0].id, 0u);
    const std::string& bytes = sent[0].bytes;
    ASSERT_GT(bytes.size(), 33u);
    // The text lies between the 32-byte fixed part and the trailing NUL. That is why the length is
    // its size + 9 (NUL plus 8) and the size field is its size + 1.
    const std::string text = bytes.substr(32, bytes.size() - 33);
    EXPECT_EQ(bytes.back(), '\0');
    EXPECT_EQ(bytes.substr(0, 20), std::string("\x01\x00\x00\x00\x07\x06", 6) + std::string(14, '\0'));
    EXPECT_EQ(bytes.substr(20, 12), Le32(text.size() + 9) + Le32(1) + Le32(text.size() + 1));
    // No client name is configured here; the rest is written by hand in key order.
    const std::string head = "{\n\t\"client_name\" : \"\",\n\t\"control_code\" : 0,\n\t\"control_type\" : 1,\n"
                             "\t\"master_ip\" : \"10.0.0.1\",\n\t\"os_type\" : ";
    // os_type sits between the checked head and tail because its value comes from the host's
    // facts.
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    // The expected tail is exactly 28 characters, running from the comma before slave_ip to the
    // final newline.
    EXPECT_EQ(text.substr(text.size() - 28), ",\n\t\"slave_ip\" : \"0.0.0.0\"\n}\n") << text;
    EXPECT_EQ(text.find("error_code"), std::string::npos);
}

TEST(QovAgentFrame, ClosedLinkStartsTheQuorumCommandWatch) {
    bl::BlConsole::Capture quiet;
    Rig rig;
    FakeTask task("", 0);
    // Close and error each count as a lost link, one heatbeatDownProc apiece, and neither sends a
    // frame.
    rig.handler->OnClose(&task);
    rig.handler->OnError(&task);
    EXPECT_EQ(rig.journal.Calls(), (Calls{"heatbeatDownProc", "heatbeatDownProc"}));
    EXPECT_TRUE(rig.handler->Sent().empty());
}

// A handler whose own frame sending runs unchanged; the result of each attempt is recorded.
class LinklessHandler : public qov::QOVAgentHandler {
  public:
    using QOVAgentHandler::QOVAgentHandler;
    // One entry per SendFrame attempt, in order, holding what the base class returned.
    std::vector<bool> results;

  protected:
    bool SendFrame(uint64_t packet_id, const std::string& frame) override {
        const bool sent = QOVAgentHandler::SendFrame(packet_id, frame);
        results.push_back(sent);
        return sent;
    }
    std::string MasterIP() override { return "10.0.0.1"; }
    std::string SlaveIP() override { return "0.0.0.0"; }
};

// Before the link is set every frame fails to go, and each failure is logged: a reply and the handshake.
TEST(QovAgentFrame, NothingIsSentWithoutALink) {
    bl::BlConsole::Capture console;
    // The host is built before the handler so that it outlives it.
    winhost::ScopedHost host;
    qov_test::Journal journal;
    qov::QovAgentParts parts;
    for (int i = 0; i < qov::kQovManagerCount; ++i) parts.managers[i].reset(new qov_test::TestManager(i, &journal));
    parts.volumes.reset(new qov_test::TestVolumes(&journal));
    parts.qdisk.reset(new qov_test::TestQdisk(&journal));
    LinklessHandler handler(std::move(parts), false);
    // A null client means no link is set, so the base SendFrame can only fail.
    ASSERT_TRUE(handler.Init(static_cast<fw::BfClient*>(nullptr)));

    handler.sendBuf(0, 4, "{}", 3);
    // The reply path logs the body of the frame it failed to send.
    EXPECT_EQ(handler.results, std::vector<bool>{false});
    EXPECT_NE((console.Err() + console.Out()).find("send data to server failed,the msg body is:{}"),
              std::string::npos);

    handler.OnConnect();
    // The handshake is attempted even though the earlier send failed, and that second failure is
    // recorded too.
    EXPECT_EQ(handler.results, (std::vector<bool>{false, false}));
    const std::string log = console.Err() + console.Out();
    EXPECT_NE(log.find("send handshak to server failed"), std::string::npos);
    EXPECT_EQ(log.find("send hand shak to server success"), std::string::npos);
}

}  // namespace
