#include "winhost/wh_signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace winhost {
namespace {

// Room for a crash handler that formats a file name and a few lines in buffers on its stack and walks the
// crashed thread's frames.
constexpr size_t kStackSize = 64 * 1024;

// The alternate stack this thread took, given up and unmapped when the thread ends. Below the stack lies a
// page without access, so that a handler outgrowing it faults instead of writing into other memory.
class ThreadSignalStack {
  public:
    ~ThreadSignalStack() {
        if (base_ == nullptr) return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
        munmap(base_, length_);
    }

    void Ensure() {
        if (base_ != nullptr) return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) == 0) return;
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t size = kStackSize > static_cast<size_t>(MINSIGSTKSZ) ? kStackSize : MINSIGSTKSZ;
        const size_t length = page + (size + page - 1) / page * page;
        void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return;
        mprotect(base, page, PROT_NONE);
        stack_t alternate{};
        alternate.ss_sp = static_cast<char*>(base) + page;
        alternate.ss_size = length - page;
        if (sigaltstack(&alternate, nullptr) != 0) {
            munmap(base, length);
            return;
        }
        base_ = base;
        length_ = length;
    }

  private:
    void* base_ = nullptr;
    size_t length_ = 0;
};

thread_local ThreadSignalStack t_signal_stack;

}  // namespace

void EnsureSignalStack() {
    t_signal_stack.Ensure();
}

}  // namespace winhost
