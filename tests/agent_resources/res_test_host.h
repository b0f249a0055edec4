#pragma once
// Shared fixture of the resource-manager tests: a fresh default host, time sped up so that the 2000 ms
// service polls take microseconds, the console (and with it the log lines) captured, and the host tool run
// as a separate process.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "agent/messages/qov_message.h"
#include "basic/bl_clock.h"
#include "basic/bl_console.h"
#include "tests/winhost/host_tool_run.h"
#include "winhost/wh_host.h"
#include "winhost/wh_state.h"

namespace restest {

using wh_test::RunTool;

// A received request of the given text.
inline QovMessage Request(const std::string& text) {
    QovMessage msg;
    msg.setMessage(text);
    return msg;
}

// Compact text of a JSON value; numbers print the same whether stored signed or unsigned.
inline std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// The compact form of a hand-written JSON text.
inline std::string CompactText(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors))
        return "unparsable: " + errors;
    return Compact(value);
}

inline size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class HostTest : public ::testing::Test {
  protected:
    HostTest() : scale_(bl::BlClock::GetScale()) { bl::BlClock::SetScale(1e6); }
    ~HostTest() override { bl::BlClock::SetScale(scale_); }

    winhost::DWORD State(const std::string& service) {
        winhost::HostState s = host_.State();
        winhost::SvcRecord* svc = s.FindService(service);
        return svc ? svc->state : 0;
    }
    void SetState(const std::string& service, winhost::DWORD state) {
        host_.Update([&](winhost::HostState& s) {
            if (winhost::SvcRecord* svc = s.FindService(service)) svc->state = state;
        });
    }
    int Tool(std::vector<std::string> args) { return RunTool(host_.Dir(), std::move(args)); }
    // Log lines and the library's console texts.
    std::string Log() const { return console_.Err() + console_.Out(); }

    double scale_;
    winhost::ScopedHost host_;
    bl::BlConsole::Capture console_;
};

}  // namespace restest
