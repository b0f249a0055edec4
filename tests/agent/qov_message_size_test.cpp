// Large control messages: a request text up to the bound is read within a modest address space, a longer
// one is refused, and running out of memory inside a reader gives the reader's failure code instead of
// ending the process.
//
// The readings run in a child process (fork) whose address space is limited with setrlimit(RLIMIT_AS), so
// the test program itself stays unlimited. They are skipped under the sanitizers, which reserve far more
// address space than any such limit allows.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "agent/messages/qov_json.h"
#include "agent/messages/qov_message.h"
#include "client/jx_error_code.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr size_t kBound = size_t{1} << 20;

// {"<key>":[{},{},...,{}]   } of exactly `size` bytes: as many of the smallest elements as fit, then blanks.
std::string ListOfEmptyObjects(const std::string& key, size_t size, size_t* elements) {
    std::string text = "{\"" + key + "\":[{}";
    *elements = 1;
    while (text.size() + 3 + 2 <= size) {
        text += ",{}";
        ++*elements;
    }
    text += "]";
    text.append(size - 1 - text.size(), ' ');
    text += "}";
    return text;
}

// The current size of this process's address space in bytes.
size_t AddressSpaceBytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm != nullptr) {
        if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// Runs `body` in a child whose address space is limited to `limit` bytes (0: current size plus `headroom`);
// the child's exit status is what body returns (0 for success), 100 when the limit could not be set, 150
// when an exception escaped.
int RunLimited(size_t limit, size_t headroom, const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        rlimit bounds{};
        bounds.rlim_cur = bounds.rlim_max = limit != 0 ? limit : AddressSpaceBytes() + headroom;
        if (setrlimit(RLIMIT_AS, &bounds) != 0) _exit(100);
        int code = 150;  // an exception that escaped the reader: the process would have ended
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

struct ListReader {
    const char* key;
    // Reads the message; the reader's result, with the number of records it appended in *count.
    std::function<int(QovMessage&, size_t*)> read;
};

template <typename T>
std::function<int(QovMessage&, size_t*)> Section(int (QovMessage::*reader)(std::vector<T>&)) {
    return [reader](QovMessage& msg, size_t* count) {
        std::vector<T> out;
        int result = (msg.*reader)(out);
        *count = out.size();
        return result;
    };
}

const std::vector<ListReader>& Readers() {
    static const std::vector<ListReader> readers = {
        {"net", Section(&QovMessage::praseAddIpInfo)},
        {"storage", Section(&QovMessage::praseStorageInfo)},
        {"task_client_list",
         [](QovMessage& msg, size_t* count) {
             std::vector<QovTaskClientInfo> out;
             int result = msg.praseWebTaskClientInfo(false, out);
             *count = out.size();
             return result;
         }},
    };
    return readers;
}

// The bound as the readers apply it: a request text of exactly 1 MiB (1048576 bytes) is read, one byte more
// is refused. A small request padded with blanks keeps the reading cheap, so this runs under the sanitizers
// too.
TEST(QovMessageSize, TheBoundIsOneMebibyte) {
    const std::string request = "{\"control_type\":4,\"control_code\":1}";
    for (size_t size : {size_t{1048576} - 1, size_t{1048576}, size_t{1048577}}) {
        SCOPED_TRACE(size);
        QovMessage msg;
        msg.setMessage(request + std::string(size - request.size(), ' '));
        QovCtrlMsgHead head{7, 8};
        if (size <= 1048576) {
            EXPECT_EQ(msg.praseCtrlMsgHeadInfo(&head), 0);
            EXPECT_EQ(head.control_type, 4);
            EXPECT_EQ(head.control_code, 1);
        } else {
            EXPECT_EQ(msg.praseCtrlMsgHeadInfo(&head), QovMessage::kParseError);
            EXPECT_EQ(head.control_type, 7);
        }
    }
}

TEST(QovMessageSize, ARequestOfTheBoundIsReadInAModestAddressSpace) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
    for (const ListReader& reader : Readers()) {
        SCOPED_TRACE(reader.key);
        size_t elements = 0;
        const std::string text = ListOfEmptyObjects(reader.key, kBound, &elements);
        ASSERT_EQ(text.size(), kBound);
        int status = RunLimited(size_t{256} << 20, 0, [&] {
            QovMessage msg;
            msg.setMessage(text);
            size_t count = 0;
            if (reader.read(msg, &count) != 0) return 1;
            return count == elements ? 0 : 2;
        });
        EXPECT_EQ(status, 0) << elements << " elements";
    }
}

TEST(QovMessageSize, OneByteMoreIsRefusedWithTheFailureCode) {
    for (const ListReader& reader : Readers()) {
        SCOPED_TRACE(reader.key);
        size_t elements = 0;
        QovMessage msg;
        msg.setMessage(ListOfEmptyObjects(reader.key, kBound + 1, &elements));
        size_t count = 1;
        EXPECT_EQ(reader.read(msg, &count), kErrParameter);
        EXPECT_EQ(count, 0u);
    }
    QovMessage msg;
    msg.setMessage("{\"control_type\":4,\"control_code\":1}" + std::string(kBound, ' '));
    QovCtrlMsgHead head{7, 8};
    EXPECT_EQ(msg.praseCtrlMsgHeadInfo(&head), kErrParameter);
    EXPECT_EQ(head.control_type, 7);
    std::string serial = "kept";
    EXPECT_EQ(msg.praseQdiskSerial(serial), kErrClientParseMessage);
    EXPECT_EQ(msg.qovagentInitMsg(), -1);
    int id = 3;
    EXPECT_FALSE(msg.praseClusterId(id));
}

// With too little memory left for the parsed document, the reader fails with its code and the process
// goes on (it may read a small message afterwards).
TEST(QovMessageSize, RunningOutOfMemoryGivesTheFailureCode) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
    for (const ListReader& reader : Readers()) {
        SCOPED_TRACE(reader.key);
        size_t elements = 0;
        const std::string text = ListOfEmptyObjects(reader.key, kBound, &elements);
        int status = RunLimited(0, size_t{16} << 20, [&] {
            QovMessage msg;
            msg.setMessage(text);
            size_t count = 1;
            if (reader.read(msg, &count) != kErrParameter) return 1;
            if (count != 0) return 2;
            msg.setMessage("{\"" + std::string(reader.key) + "\":[{}]}");
            if (reader.read(msg, &count) != 0 || count != 1) return 3;
            return 0;
        });
        EXPECT_EQ(status, 0);
    }
}

}  // namespace
