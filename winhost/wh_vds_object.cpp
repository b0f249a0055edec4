// What every object of the disk service stands on: the counters of live objects and references, task memory
// and the texts handed out in it.
#include <cstdlib>

#include "winhost/wh_vds_internal.h"

namespace winhost {

namespace {

std::atomic<int64_t> g_task_blocks{0};

}  // namespace

namespace vds {

std::atomic<int64_t> g_live_objects{0};
std::atomic<int64_t> g_live_references{0};

// ---------------------------------------------------------------- text helpers

// The UTF-8 text made of `parts` one after the other, as wide text in task memory.
LPWSTR TaskString(std::initializer_list<std::string_view> parts) {
    size_t size = 0;
    bool ascii = true;
    for (std::string_view part : parts) {
        size += part.size();
        ascii = ascii && std::all_of(part.begin(), part.end(),
                                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    }
    if (ascii) {
        // Plain ASCII (nearly every name): widened straight into the task memory.
        auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((size + 1) * sizeof(WCHAR)));
        if (!p) return nullptr;
        WCHAR* at = p;
        for (std::string_view part : parts)
            for (char c : part) *at++ = static_cast<WCHAR>(c);
        *at = 0;
        return p;
    }
    std::string utf8;
    utf8.reserve(size);
    for (std::string_view part : parts) utf8.append(part.data(), part.size());
    std::u16string w = Utf8ToUtf16(utf8);
    auto* p = static_cast<WCHAR*>(CoTaskMemAlloc((w.size() + 1) * sizeof(WCHAR)));
    if (!p) return nullptr;
    std::memcpy(p, w.data(), w.size() * sizeof(WCHAR));
    p[w.size()] = 0;
    return p;
}

LPWSTR TaskString(const std::string& utf8) {
    return TaskString({std::string_view(utf8)});
}

char* TaskNarrow(const std::string& text) {
    auto* p = static_cast<char*>(CoTaskMemAlloc(text.size() + 1));
    if (!p) return nullptr;
    std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

std::string FromWide(const WCHAR* text) {
    if (!text) return "";
    std::u16string w;
    for (size_t i = 0; text[i] && i < 32768; ++i) w += text[i];
    return Utf16ToUtf8(w);
}

GUID NewGuid() {
    GUID g{};
    CoCreateGuid(&g);
    return g;
}

}  // namespace vds

// ---------------------------------------------------------------- COM runtime

void* CoTaskMemAlloc(size_t cb) {
    if (cb == 0) return nullptr;
    void* p = std::malloc(cb);
    if (p) ++g_task_blocks;
    return p;
}

void CoTaskMemFree(void* pv) {
    if (!pv) return;
    --g_task_blocks;
    std::free(pv);
}

// ---------------------------------------------------------------- test support

int64_t VdsLiveObjects() {
    return vds::g_live_objects.load();
}
int64_t VdsLiveReferences() {
    return vds::g_live_references.load();
}
int64_t CoTaskMemOutstanding() {
    return g_task_blocks.load();
}

}  // namespace winhost
