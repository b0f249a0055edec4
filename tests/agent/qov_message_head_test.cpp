// The message container: head, reply root, rendering, logging and the byte-exact handling of code page 936.
#include <gtest/gtest.h>

#include <string>

#include "agent/messages/qov_json.h"
#include "agent/messages/qov_message.h"
#include "basic/bl_console.h"
#include "tests/agent/qov_record_equal.h"

namespace {

// Builds an object whose member "a" holds depth nested arrays. For example, Nested(2) is
// {"a":[[]]}, and the outer object adds one more level.
std::string Nested(int depth) {
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// One head text, with the control_type and control_code expected after parsing.
struct HeadCase {
    const char* text;
    int type;
    int code;
};

TEST(QovMessageHead, ReadsIntegersTheLibraryWay) {
    // Each case gives the values the library's asInt gives. Booleans become 1 and 0, null becomes
    // 0, and both int32 bounds are accepted.
    const HeadCase cases[] = {
        {"{}", 0, 0},
        {"{\"control_type\":4,\"control_code\":9}", 4, 9},
        {"{\"control_type\":4.0,\"control_code\":9.9}", 4, 9},  // reals are truncated
        {"{\"control_type\":true,\"control_code\":false}", 1, 0},
        {"{\"control_type\":null,\"control_code\":-3}", 0, -3},
        {"{\"control_type\":2147483647,\"control_code\":-2147483648}", 2147483647, -2147483647 - 1},
        {"// comment\n{\"control_type\":4 /* inline */,\"control_code\":1}", 4, 1},
        {"{\"control_type\":4,\"control_code\":1} {\"control_type\":9}", 4, 1},  // only the first value
        {"{\"control_type\":1,\"control_type\":4}", 4, 0},                       // the later key wins
    };
    for (const HeadCase& c : cases) {
        SCOPED_TRACE(c.text);
        QovMessage msg;
        ASSERT_EQ(msg.setMessage(c.text), 0);
        ASSERT_EQ(msg.praseCtrlMsgHead(), 0);
        EXPECT_EQ(msg.getCtrlMsgHead()->control_type, c.type);
        EXPECT_EQ(msg.getCtrlMsgHead()->control_code, c.code);
        // qovagentInitMsg copies the parsed head into write_root, so the reply must carry the same
        // two numbers.
        ASSERT_EQ(msg.qovagentInitMsg(), 0);
        EXPECT_EQ(msg.write_root["control_type"].asInt(), c.type);
        EXPECT_EQ(msg.write_root["control_code"].asInt(), c.code);
    }
}

// Texts that must not become a head: the head stays as it was and the reply root stays empty.
TEST(QovMessageHead, RejectsMalformedTextWithoutThrowing) {
    // These texts are refused: empty or unterminated text, roots that are not objects, a string,
    // array or object where an integer is expected, numbers outside int32 even when whole, and
    // nesting deeper than the reader's limit.
    const std::string cases[] = {
        "",
        "{",
        "nonsense",
        "[1]",
        "4",
        "null",
        "\"text\"",
        "{\"control_type\":\"4\"}",
        "{\"control_type\":[4]}",
        "{\"control_code\":{}}",
        "{\"control_type\":2147483648}",
        "{\"control_code\":-2147483649}",
        "{\"control_type\":1e10}",
        "{\"control_type\":4294967295}",
        Nested(1001),
        Nested(qov::kQovJsonStackLimit + 1),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 60));
        QovMessage msg;
        // The head is preset to 7 and 8, so a failed parse that still wrote into it would show.
        msg.getCtrlMsgHead()->control_type = 7;
        msg.getCtrlMsgHead()->control_code = 8;
        msg.setCtrlMsgHead(1, 0);  // something in the reply root, to see it emptied
        msg.setMessage(text);
        // 250 is the code both head readers return for a text they refuse.
        EXPECT_EQ(msg.praseCtrlMsgHead(), 250);
        EXPECT_EQ(msg.getCtrlMsgHead()->control_type, 7);
        EXPECT_EQ(msg.getCtrlMsgHead()->control_code, 8);
        // other starts at 5 and 6 and must keep 5, so praseCtrlMsgHeadInfo writes into the
        // caller's struct only after a successful parse.
        QovCtrlMsgHead other{5, 6};
        EXPECT_EQ(msg.praseCtrlMsgHeadInfo(&other), 250);
        EXPECT_EQ(other.control_type, 5);
        // Besides returning -1, qovagentInitMsg empties write_root, which drops the head that
        // setCtrlMsgHead put there above.
        EXPECT_EQ(msg.qovagentInitMsg(), -1);
        EXPECT_TRUE(msg.write_root.isNull());
    }
}

TEST(QovMessageHead, NestingWithinTheLimitStillParses) {
    QovMessage msg;
    // 100 levels of arrays under an unrelated key still parse. So nesting alone, past the depth
    // the refused cases reach, is what turns a text away.
    msg.setMessage("{\"control_type\":4,\"x\":" + std::string(100, '[') + std::string(100, ']') + "}");
    ASSERT_EQ(msg.praseCtrlMsgHead(), 0);
    EXPECT_EQ(msg.getCtrlMsgHead()->control_type, 4);
}

TEST(QovMessageHead, EmptyTextIsStoredAndRefused) {
    QovMessage msg;
    // A new message starts with a zero head.
    EXPECT_EQ(msg.getCtrlMsgHead()->control_type, 0);
    EXPECT_EQ(msg.getCtrlMsgHead()->control_code, 0);
    msg.setMessage("{}");
    // setMessage("") returns 250 but still replaces the stored text, so the earlier "{}" is no
    // longer what the readers see.
    EXPECT_EQ(msg.setMessage(""), 250);
    EXPECT_EQ(msg.message, "");
    EXPECT_EQ(msg.praseCtrlMsgHead(), 250);
}

// The text is parsed once for all readers; a new text, whether given to setMessage or written into
// `message`, is what the next reader reads, and a text that stops parsing is refused at once.
TEST(QovMessageHead, EveryReaderReadsTheCurrentText) {
    QovMessage msg;
    ASSERT_EQ(msg.setMessage("{\"control_type\":4,\"control_code\":9,\"serial_id\":\"A\"}"), 0);
    std::string serial;
    ASSERT_EQ(msg.praseCtrlMsgHead(), 0);
    ASSERT_EQ(msg.praseQdiskSerial(serial), 0);
    EXPECT_EQ(serial, "A");
    EXPECT_EQ(msg.read_root["control_code"].asInt(), 9);

    // The text is assigned to the public member directly, without setMessage. The readers must
    // still pick it up rather than keep the parse of the previous text.
    msg.message = "{\"control_type\":1,\"control_code\":3,\"serial_id\":\"B\"}";
    ASSERT_EQ(msg.praseCtrlMsgHead(), 0);
    EXPECT_EQ(msg.getCtrlMsgHead()->control_type, 1);
    EXPECT_EQ(msg.getCtrlMsgHead()->control_code, 3);
    ASSERT_EQ(msg.praseQdiskSerial(serial), 0);
    EXPECT_EQ(serial, "B");

    // A truncated text makes the head reader fail and leaves the head at type 1. read_root is
    // emptied, so no reader can return the old serial B.
    msg.setMessage("{\"control_type\":");
    EXPECT_EQ(msg.praseCtrlMsgHead(), 250);
    EXPECT_EQ(msg.getCtrlMsgHead()->control_type, 1);  // unchanged
    EXPECT_NE(msg.praseQdiskSerial(serial), 0);
    EXPECT_TRUE(msg.read_root.isNull());

    // A later valid text without control_code gives code 0. It does not keep the 3 from before.
    msg.setMessage("{\"control_type\":2}");
    ASSERT_EQ(msg.praseCtrlMsgHead(), 0);
    EXPECT_EQ(msg.getCtrlMsgHead()->control_type, 2);
    EXPECT_EQ(msg.getCtrlMsgHead()->control_code, 0);
}

TEST(QovMessageReply, HeadThenErrorCodeRendersInKeyOrder) {
    QovMessage msg;
    msg.setMessage("{\"control_code\":9,\"control_type\":4,\"net\":[]}");
    ASSERT_EQ(msg.qovagentInitMsg(), 0);
    // Setting error_code twice keeps the last value, 6046. The request's net list is not carried
    // into the reply.
    msg.setErrorCode(0);
    msg.setErrorCode(6046);
    const std::string expected =
        "{\n\t\"control_code\" : 9,\n\t\"control_type\" : 4,\n\t\"error_code\" : 6046\n}\n";
    // Rendering twice gives the same text, which is also stored in write_message. Keys come out
    // sorted, so control_code comes before control_type whatever the request's order.
    EXPECT_EQ(msg.getWriteMessage(), expected);
    EXPECT_EQ(msg.getWriteMessage(), expected);
    EXPECT_EQ(msg.write_message, expected);
    // The layout is the library's own styled text.
    EXPECT_EQ(expected, msg.write_root.toStyledString());
}

TEST(QovMessageReply, SetCtrlMsgHeadStartsAFreshReply) {
    QovMessage msg;
    msg.setCtrlMsgHead(4, 10);
    msg.setNetInfo({QovNetInfo{}});
    msg.setErrorCode(250);
    // A second setCtrlMsgHead drops the net list and error code added before it and leaves only
    // the two head keys.
    msg.setCtrlMsgHead(2, 0);
    EXPECT_EQ(msg.getWriteMessage(), "{\n\t\"control_code\" : 0,\n\t\"control_type\" : 2\n}\n");
}

TEST(QovMessageText, CodePage936BytesPassThroughBothWays) {
    // The reader keeps raw bytes as they are; the trail byte 0x5C of the last character arrives escaped.
    QovMessage in;
    // The escaped pair at the end of the JSON string becomes one 0x5C byte as the name's last
    // byte. The reader must return every byte unchanged.
    in.setMessage("{\"serial_id\":\"\xCA\xFD\xBE\xDD\xBF\xE2\xD5\\\\\"}");
    std::string serial;
    ASSERT_EQ(in.praseQdiskSerial(serial), 0);
    EXPECT_EQ(serial, kGbkName);

    // The writer keeps them too: only the backslash is escaped.
    QovMessage out;
    out.setCtrlMsgHead(1, 0);
    out.setClientInfo(QovClientInfo{23, serial, ""});
    const std::string text = out.getWriteMessage();
    // The writer copies the high bytes raw and doubles only the final 0x5C byte into an escaped
    // backslash.
    EXPECT_NE(text.find("\"client_name\" : \"\xCA\xFD\xBE\xDD\xBF\xE2\xD5\\\\\""), std::string::npos) << text;
    // jsoncpp's own styled text would have re-encoded the bytes.
    EXPECT_NE(out.write_root.toStyledString(), text);

    QovMessage back = Received(out);
    QovClientInfo info;
    // Reading the written text back yields both the name bytes and the os_type unchanged.
    ASSERT_TRUE(back.praseOsTypeInfo(info));
    EXPECT_EQ(info.client_name, kGbkName);
    EXPECT_EQ(info.os_type, 23);
}

TEST(QovMessageText, ControlBytesAndNulSurviveARoundTrip) {
    // The explicit length 8 keeps the NUL and everything after it. The name mixes a quote, a tab,
    // 0x01, 0x7f and 0xff, so each kind of escape and raw byte must survive both writing and
    // reading.
    const std::string name("a\0b\x01\"\t\x7f\xff", 8);
    QovMessage out;
    out.setCheckQdiskMsg(name);
    QovMessage back = Received(out);
    std::string serial;
    ASSERT_EQ(back.praseQdiskSerial(serial), 0);
    EXPECT_EQ(serial, name);
}

TEST(QovMessageLog, ShowLogsBothTexts) {
    QovMessage msg;
    msg.setMessage("{\"control_type\":4}");
    msg.setCtrlMsgHead(4, 1);
    bl::BlConsole::Capture capture;
    msg.showMessage();
    msg.showWriteMessage();
    // The log is read from the captured error stream.
    const std::string log = capture.Err();
    // The request text appears as it was given, unformatted, between its markers.
    EXPECT_NE(log.find("  =show message begin  ===\n{\"control_type\":4}\n  =show message end  =====\n"),
              std::string::npos)
        << log;
    // The reply appears in styled form. Its own final line break is followed by one more before
    // the end marker.
    EXPECT_NE(
        log.find("  =show write message begin ====\n{\n\t\"control_code\" : 1,\n\t\"control_type\" : 4\n}\n\n"
                 "  =show write message end ======\n"),
        std::string::npos)
        << log;
    // showWriteMessage renders the reply for the log only. Unlike getWriteMessage, it leaves
    // write_message empty.
    EXPECT_TRUE(msg.write_message.empty());
}

}  // namespace
