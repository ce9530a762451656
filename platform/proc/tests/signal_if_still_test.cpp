#include <errno.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <utility>

#include "platform/proc/FakeProcesses.h"
#include "platform/proc/Processes.h"

namespace platform::proc {
namespace {

// Makes pidfd_open fail with ENOSYS in this process from now on, as on a kernel (or in a sandbox)
// without process descriptors.
bool refuseProcessDescriptors() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A child that waits for a signal.
pid_t startTarget() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

// How the target ended once the test sent it SIGTERM itself: SIGKILL when signalIfStill's SIGKILL
// reached it first (the kernel decides a fatal signal's outcome when it is sent).
int endTarget(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
}

enum class Target { Running, Gone, NoProcess };
// The caller's exit status when it could not become what the case needs (no errno is this large).
constexpr int kCannotSetUp = 250;
enum class Caller { Daemon, OtherUser, WithoutProcessDescriptors };

TEST(ProcSignalIfStill, SignalsOnlyTheProcessThatWasChecked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  struct Case {
    const char* what;
    Target target;
    uint64_t startTimeShift;  // added to the target's real start time
    Caller caller;
    int error;                // what signalIfStill answers (0: sent)
    bool reached;
  } cases[] = {
      {"still the same process", Target::Running, 0, Caller::Daemon, 0, true},
      {"gone", Target::Gone, 0, Caller::Daemon, ESRCH, false},
      {"pid reused by a process started later", Target::Running, 1, Caller::Daemon, ESRCH, false},
      {"another user's process", Target::Running, 0, Caller::OtherUser, EPERM, false},
      {"no process descriptors, same process", Target::Running, 0, Caller::WithoutProcessDescriptors, 0, true},
      {"no process descriptors, pid reused", Target::Running, 1, Caller::WithoutProcessDescriptors, ESRCH, false},
      {"no process descriptors, pid 0", Target::NoProcess, 0, Caller::WithoutProcessDescriptors, EINVAL, false},
  };
  SystemProcesses processes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t target = 0;
    uint64_t startTime = 0;
    if (c.target != Target::NoProcess) {
      target = startTarget();
      ASSERT_GT(target, 0);
      auto started = processes.startTime(target);
      ASSERT_TRUE(started);
      startTime = *started + c.startTimeShift;
      if (c.target == Target::Gone) {
        ::kill(target, SIGKILL);
        ASSERT_EQ(::waitpid(target, nullptr, 0), target);
      }
    }
    // The caller is a child of its own, in a process group of its own, so that nothing it does
    // (its user, its filter, a stray signal to a group) touches the test.
    pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      ::setpgid(0, 0);
      if (c.caller == Caller::OtherUser && ::setresuid(65534, 65534, 65534) != 0) ::_exit(kCannotSetUp);
      if (c.caller == Caller::WithoutProcessDescriptors && !refuseProcessDescriptors()) ::_exit(kCannotSetUp);
      Status sent = SystemProcesses().signalIfStill(target, startTime, SIGKILL);
      ::_exit(sent.ok() ? 0 : int(sent.error().code));
    }
    int status = 0;
    const bool waited = ::waitpid(caller, &status, 0) == caller;
    // The target is ended before anything is asserted, so that no case leaves it behind.
    const int endedBy = c.target == Target::Running ? endTarget(target) : 0;
    ASSERT_TRUE(waited);
    ASSERT_TRUE(WIFEXITED(status)) << "the caller was ended by signal " << WTERMSIG(status);
    ASSERT_NE(WEXITSTATUS(status), kCannotSetUp) << "the caller could not change its user or install its filter";
    EXPECT_EQ(WEXITSTATUS(status), c.error);
    if (c.target == Target::Running) {
      EXPECT_EQ(endedBy == SIGKILL, c.reached);
    }
  }
}

TEST(ProcSignalIfStill, TheFakeRecordsAndChecksTheStartTime) {
  FakeProcesses fake(100);
  for (auto [pid, startTime] : {std::pair<pid_t, uint64_t>{200, 70}, {300, 80}}) {
    ProcessRecord record;
    record.pid = pid;
    record.name = "AGMonitor";
    record.startTime = startTime;
    fake.add(record);
  }
  EXPECT_EQ(fake.signalIfStill(200, 71, SIGKILL).error().code, ESRCH);  // taken over
  EXPECT_EQ(fake.signalIfStill(400, 70, SIGKILL).error().code, ESRCH);  // gone
  EXPECT_EQ(fake.signalIfStill(0, 70, SIGKILL).error().code, EINVAL);
  EXPECT_TRUE(fake.signalIfStill(300, 80, SIGKILL).ok());
  EXPECT_TRUE(fake.kill(200, SIGTERM).ok());
  EXPECT_EQ(fake.signalsSent(), (std::vector<FakeProcesses::Signal>{{200, SIGKILL, 71},
                                                                     {400, SIGKILL, 70},
                                                                     {0, SIGKILL, 70},
                                                                     {300, SIGKILL, 80},
                                                                     {200, SIGTERM}}));
  EXPECT_TRUE(fake.list().empty());
}

}  // namespace
}  // namespace platform::proc
