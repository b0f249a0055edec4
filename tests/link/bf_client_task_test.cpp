// Link events on the real worker pool: dispatch by type, what the task's end does for the client.
#include "link/bf_client_task.h"

#include <gtest/gtest.h>

#include <string>

#include "basic/bl_console.h"
#include "basic/bl_task_manager.h"
#include "link/bf_client.h"
#include "tests/link/link_test_util.h"

namespace {

using linktest::Eventually;

class BfClientTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int workers = 5;
        ASSERT_TRUE(bl::BlTaskManager::Instance().Init(&workers));
    }
    void TearDown() override { bl::BlTaskManager::Instance().UnInit(nullptr); }

    // The client's own posting of an event.
    class PostingClient : public fw::BfClient {
      public:
        using fw::BfClient::_PostTask;
    };

    void Post(uint32_t type, const std::string& payload, fw::IClientHandler* handler) {
        client_.SetHandler(handler);
        EXPECT_TRUE(client_._PostTask(type, payload.data(), static_cast<int>(payload.size())));
    }

    bl::BlConsole::Capture console_;
    PostingClient client_;
};

TEST_F(BfClientTaskTest, DispatchByEventType) {
    linktest::RecordingHandler handler;
    Post(fw::kBfEventData, std::string("\x05\x00\x00\x00rest", 8), &handler);
    ASSERT_TRUE(Eventually([&] { return handler.DataCount() == 1; }));
    EXPECT_EQ(handler.Data()[0].id, 0u);
    EXPECT_EQ(handler.Data()[0].connect_time, 0u);
    EXPECT_EQ(handler.Data()[0].body, std::string("\x05\x00\x00\x00rest", 8));

    Post(fw::kBfEventClose, "", &handler);
    Post(fw::kBfEventError, std::string("\x07\x01\x00\x00", 4), &handler);
    ASSERT_TRUE(Eventually([&] { return handler.closes.load() == 1 && handler.errors.load() == 1; }));
    // The task's end clears close pending and the count of tasks in flight.
    ASSERT_TRUE(Eventually([&] { return client_.GetTaskRef() == 0; }));
    EXPECT_FALSE(client_.IsClosePending());
    std::lock_guard<std::mutex> guard(handler.lock);
    EXPECT_EQ(handler.close_lengths.at(0), 0);
    EXPECT_EQ(handler.close_error_codes.at(0), 0);  // no payload: no word read
}

TEST_F(BfClientTaskTest, UnknownTypeAndMissingHandler) {
    linktest::RecordingHandler handler;
    fw::BfClientTask task;
    fw::BfSockEvent* event = fw::BfSockEvent::Alloc(3, nullptr, 0, 0, 0);
    ASSERT_TRUE(task.SetSockEvent(event));
    task.SetHandler(&handler);
    EXPECT_FALSE(task.HandleSockEvent(event));
    EXPECT_EQ(handler.DataCount() + handler.closes.load() + handler.errors.load(), 0u);

    // Without a handler: the message, and the task still ends so that close handling goes on.
    Post(fw::kBfEventClose, "", nullptr);
    ASSERT_TRUE(Eventually([&] { return client_.GetTaskRef() == 0; }));
    EXPECT_FALSE(client_.IsClosePending());
    EXPECT_NE(console_.Err().find("[BfClientTask::HandleSockEvent] no event handler found"),
              std::string::npos);
}

TEST_F(BfClientTaskTest, EventAccessors) {
    fw::BfClientTask empty;
    EXPECT_EQ(empty.GetData(), nullptr);
    EXPECT_EQ(empty.GetDataLen(), 0);
    EXPECT_EQ(empty.GetPacketId(), 0u);
    EXPECT_EQ(empty.GetErrorCode(), 0);
    EXPECT_EQ(empty.GetConnectTime(), 0u);

    fw::BfClientTask task;
    fw::BfSockEvent* first = fw::BfSockEvent::Alloc(fw::kBfEventError, "\x2A\x00\x00\x00", 4, 5, 6);
    fw::BfSockEvent* second = fw::BfSockEvent::Alloc(fw::kBfEventData, "xy", 2, 0, 0);
    EXPECT_TRUE(task.SetSockEvent(first));
    EXPECT_FALSE(task.SetSockEvent(second));  // the first event stays
    fw::BfSockEvent::Free(second);
    EXPECT_EQ(task.GetErrorCode(), 42);
    EXPECT_EQ(task.GetDataLen(), 4);
    EXPECT_EQ(task.GetPacketId(), 6u);
    EXPECT_EQ(task.GetConnectTime(), 5u);
    // A text payload always ends: one zero byte beyond the counted length.
    fw::BfSockEvent* text = fw::BfSockEvent::Alloc(fw::kBfEventData, "abc", 3, 0, 0);
    EXPECT_EQ(text->Payload()[3], 0);
    fw::BfSockEvent::Free(text);
}

TEST_F(BfClientTaskTest, ARefusedTaskIsDestroyed) {
    linktest::RecordingHandler handler;
    bl::BlTaskManager::Instance().UnInit(nullptr);  // the pool is stopped: every post is refused
    Post(fw::kBfEventClose, "", &handler);
    EXPECT_EQ(client_.GetTaskRef(), 0);
    EXPECT_FALSE(client_.IsClosePending());
    int workers = 5;
    ASSERT_TRUE(bl::BlTaskManager::Instance().Init(&workers));
}

}  // namespace
