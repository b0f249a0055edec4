/*
 * Routes console texts either to the real stdout/stderr or, while at least one Capture lives, into
 * two shared in-memory buffers. Out and Err hand Write a pointer to the buffer member they own,
 * and Write decides under one mutex whether to append or to write and flush. Captures nest by
 * count: only a capture opened while none lives clears the buffers. After the last one ends, the
 * buffers keep their text until the next such capture or a Clear.
 */
#include "basic/bl_console.h"

#include <cstdio>
#include <mutex>

namespace bl {
namespace {

struct ConsoleState {
    std::mutex lock;
    int captures = 0;
    std::string out;
    std::string err;
};

ConsoleState& State() {
    static ConsoleState* state = new ConsoleState();  // outlives every thread that may still print
    return *state;
}

// buffer is a pointer to member that selects out or err, so one body serves both streams.
bool Write(std::FILE* stream, std::string ConsoleState::*buffer, const std::string& text) {
    ConsoleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.captures > 0) {
        (s.*buffer) += text;
        return true;
    }
    // Each write is judged on its own: an error of an earlier one does not stick to the next.
    std::clearerr(stream);
    size_t written = std::fwrite(text.data(), 1, text.size(), stream);
    // The flush result is checked as well, so a failure that surfaces only while flushing still
    // makes the write report false.
    bool flushed = std::fflush(stream) == 0;
    return written == text.size() && flushed && !std::ferror(stream);
}

}  // namespace

bool BlConsole::Out(const std::string& text) {
    return Write(stdout, &ConsoleState::out, text);
}
bool BlConsole::Err(const std::string& text) {
    return Write(stderr, &ConsoleState::err, text);
}

BlConsole::Capture::Capture() {
    ConsoleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    // A nested capture leaves the buffers alone, so it also sees the text already captured by the
    // capture that encloses it.
    if (s.captures++ == 0) {
        s.out.clear();
        s.err.clear();
    }
}

BlConsole::Capture::~Capture() {
    ConsoleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    --s.captures;
}

std::string BlConsole::Capture::Out() const {
    ConsoleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.out;
}

std::string BlConsole::Capture::Err() const {
    ConsoleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.err;
}

void BlConsole::Capture::Clear() {
    ConsoleState& s = State();
    std::lock_guard<std::mutex> guard(s.lock);
    s.out.clear();
    s.err.clear();
}

}  // namespace bl
