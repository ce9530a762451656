/*
 * Gives the calling thread an alternate signal stack and then calls one process-wide hook. The
 * mapping is recorded in a thread-local object, whose destructor releases it at thread exit, while
 * the hook sits in an atomic that can be replaced at any time.
 */
#include "platform/dispatch/ThreadHook.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

namespace platform::dispatch {

namespace {

std::atomic<ThreadStartHook> gHook{nullptr};

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

bool hasLargeEnoughStack() {
  stack_t current{};
  return sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
         current.ss_size >= kThreadSignalStackSize;
}

// The thread's own stack, switched off and unmapped when the thread ends.
struct ThreadStack {
  void* mapping = nullptr;
  void* stack = nullptr;
  ~ThreadStack() {
    if (!mapping) return;
    stack_t current{};
    // Another stack may have been registered since, and that one must stay on.
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack && !(current.ss_flags & SS_ONSTACK)) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(mapping, kThreadSignalStackSize + pageSize());
  }
};
thread_local ThreadStack tThreadStack;

}  // namespace

void setThreadStartHook(ThreadStartHook hook) { gHook.store(hook, std::memory_order_release); }

ThreadStartHook threadStartHook() { return gHook.load(std::memory_order_acquire); }

bool installThreadSignalStack() {
  if (tThreadStack.mapping || hasLargeEnoughStack()) return true;
  const size_t page = pageSize();
  // With 4096-byte pages this maps 0x21000 bytes, and the usable 0x20000 start 0x1000 in.
  void* m = mmap(nullptr, kThreadSignalStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK,
                 -1, 0);
  if (m == MAP_FAILED) return false;
  mprotect(m, page, PROT_NONE);  // the stack grows down into this page and faults there
  stack_t s{};
  s.ss_sp = static_cast<char*>(m) + page;
  s.ss_size = kThreadSignalStackSize;
  if (sigaltstack(&s, nullptr) != 0) {
    munmap(m, kThreadSignalStackSize + page);
    return false;
  }
  // Recorded only once the stack is registered, so a failed attempt leaves the destructor nothing
  // to undo.
  tThreadStack.mapping = m;
  tThreadStack.stack = s.ss_sp;
  return true;
}

void runThreadStartHook() {
  installThreadSignalStack();
  // Runs even if no signal stack could be installed.
  if (ThreadStartHook h = threadStartHook()) h();
}

}  // namespace platform::dispatch
