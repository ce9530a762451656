// Every thread the platform starts has an alternate signal stack of its own above a guard page
// from its first block on, whether or not anything installed a start hook.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "platform/dispatch/Queue.h"
#include "platform/dispatch/ThreadHook.h"

namespace platform::dispatch {
namespace {

// True when the page just below p is not accessible.
bool guardedBelow(void* p) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  unsigned char state = 0;
  void* below = static_cast<char*>(p) - page;
  // mincore answers for mapped pages; the guard is mapped without access, which msync shows
  // (mapped) while a read through a pipe would fail with EFAULT.
  int fds[2];
  if (pipe(fds) != 0) return false;
  const bool unreadable = write(fds[1], below, 1) < 0;
  close(fds[0]);
  close(fds[1]);
  return unreadable && mincore(below, page, &state) == 0;
}

TEST(ThreadStart, PlatformThreadsHaveAnAlternateSignalStackWithAGuardPage) {
  ASSERT_EQ(threadStartHook(), nullptr);
  struct Seen {
    stack_t stack{};
    bool guarded = false;
  };
  std::promise<Seen> seen;
  Queue::global().async([&] {
    Seen s;
    sigaltstack(nullptr, &s.stack);
    s.guarded = !(s.stack.ss_flags & SS_DISABLE) && guardedBelow(s.stack.ss_sp);
    seen.set_value(s);
  });
  Seen s = seen.get_future().get();
  EXPECT_FALSE(s.stack.ss_flags & SS_DISABLE);
  EXPECT_GE(s.stack.ss_size, kThreadSignalStackSize);
  EXPECT_TRUE(s.guarded);
  // A thread that has one keeps it.
  EXPECT_TRUE(installThreadSignalStack());
}

}  // namespace
}  // namespace platform::dispatch
