/*
 * Installs, checks, chains and removes the crash handlers, and judges them by reading back what
 * the system then holds: signal actions, alternate stacks, the uncaught-exception handler and the
 * terminate output. Most of that is shared by the whole process, so the signal fixture uninstalls
 * after each test, and tests that set actions of their own put the defaults back. What needs a
 * process without earlier installs, or ends the process, runs in a death-test child that answers
 * by exit code and standard error. The folder for raw dumps is set before the first test, because
 * an install already prepares the dump.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include "crashreport/crash/handlers/FNCCrashHandler.h"
#include "crashreport/rawdump/SafeIO.h"
#include "platform/dispatch/ThreadHook.h"
#include "components/Uvex/wire/ObjectException.h"
#include "crashreport/throwhook/ThrowHook.h"
#include "platform/exception/Exception.h"
#include "platform/testing/TempFolder.h"

namespace fennic {
namespace {

// These stand in for handlers of other libraries. They only count, so a test can tell which of
// them a forwarded signal reached.
std::atomic<int> gReplacerCalls{0};
void replacer(int, siginfo_t*, void*) { ++gReplacerCalls; }
std::atomic<int> gPlainCalls{0};
void plainHandler(int) { ++gPlainCalls; }

// With no new action given, sigaction only reports the current one and changes nothing.
struct sigaction actionOf(int signal) {
  struct sigaction a {};
  sigaction(signal, nullptr, &a);
  return a;
}

// The flag is tested first because the two handler fields may share storage: sa_sigaction has a
// meaning only when SA_SIGINFO is set.
bool ours(int signal) {
  struct sigaction a = actionOf(signal);
  return (a.sa_flags & SA_SIGINFO) && a.sa_sigaction == FNCBSDSignalHandlerCallback;
}

// Installing a kind prepares the raw dump: into a folder of the test's own.
class DumpFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    folder_ = platform::testing::makeTempFolder("fnc-handlers");
    FNCSetRawDumpFolder(folder_);
  }
  void TearDown() override { std::system(("rm -rf '" + folder_ + "'").c_str()); }

 private:
  std::string folder_;
};
// Registered during static initialization, so that it is in place before the tests run. GoogleTest
// takes ownership of the object and deletes it.
[[maybe_unused]] auto* const gDumpFolder = ::testing::AddGlobalTestEnvironment(new DumpFolder);

// The uninstall is in TearDown so that it also happens when an ASSERT leaves a test early;
// otherwise the next test would find the handlers still installed.
class SignalKind : public ::testing::Test {
 protected:
  void TearDown() override { FNCCrashSignalHandler::sharedHandler().uninstallHandler(); }
};

TEST_F(SignalKind, InstallsOnceWithItsStackAndPutsBackWhatItReplaced) {
  // SIG_IGN is set before the install so that the original differs from the default: an uninstall
  // that merely reset each signal to SIG_DFL would fail the check below.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGTRAP, &ignore, nullptr);
  auto& kind = FNCCrashSignalHandler::sharedHandler();
  ASSERT_TRUE(kind.installHandler());
  stack_t first{};
  sigaltstack(nullptr, &first);
  EXPECT_FALSE(first.ss_flags & SS_DISABLE);
  EXPECT_GE(first.ss_size, kFNCSignalStackSize);
  EXPECT_TRUE(kind.installHandler());  // installed already: nothing changes
  stack_t second{};
  sigaltstack(nullptr, &second);
  EXPECT_EQ(second.ss_sp, first.ss_sp);
  for (int s : g_FNCFatalSignals) {
    EXPECT_TRUE(ours(s)) << s;
    // Without SA_ONSTACK the handler would run on the stack of the faulting thread, which has no
    // room left after a stack overflow.
    EXPECT_TRUE(actionOf(s).sa_flags & SA_ONSTACK);
  }
  EXPECT_EQ(g_FNCFatalSignals[2], SIGBUS);
  kind.uninstallHandler();
  EXPECT_EQ(actionOf(SIGTRAP).sa_handler, SIG_IGN);  // the original, not the default
  EXPECT_EQ(actionOf(SIGSEGV).sa_handler, SIG_DFL);
  sigaction(SIGTRAP, nullptr, nullptr);
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGTRAP, &fallback, nullptr);
}

// Two foreign handlers come in at different times: plainHandler before the install, as an
// original, and replacer after it, as a replacement. The check has to take back SIGABRT and save
// replacer, and leave the saved handlers of the other signals alone.
TEST_F(SignalKind, ACheckChainsToAReplacementAndKeepsTheOtherOriginals) {
  auto& kind = FNCCrashSignalHandler::sharedHandler();
  struct sigaction plain {};
  plain.sa_handler = plainHandler;
  sigaction(SIGFPE, &plain, nullptr);
  ASSERT_TRUE(kind.installHandler());
  struct sigaction other {};
  other.sa_sigaction = replacer;
  other.sa_flags = SA_SIGINFO;
  sigaction(SIGABRT, &other, nullptr);  // another library takes SIGABRT
  kind.checkHandler();
  for (int s : g_FNCFatalSignals) EXPECT_TRUE(ours(s)) << s;
  EXPECT_EQ(FNCPreviousSignalHandlerForSignal(SIGABRT)->sa_sigaction, replacer);
  // This signal was still ours when checked. Had the check saved the current action for it too,
  // our handler would be its own predecessor and a forward would lead back into it.
  EXPECT_EQ(FNCPreviousSignalHandlerForSignal(SIGFPE)->sa_handler, plainHandler);  // not our own handler
  EXPECT_EQ(FNCPreviousSignalHandlerForSignal(SIGSEGV)->sa_handler, SIG_DFL);
  // A signal outside the fatal list has no saved action, which is reported as a null pointer.
  EXPECT_EQ(FNCPreviousSignalHandlerForSignal(SIGUSR1), nullptr);

  siginfo_t info{};
  gReplacerCalls = 0;
  gPlainCalls = 0;
  // The forward is called directly, without raising a signal, so the test survives it. SIGSEGV's
  // saved action is SIG_DFL, which is a marker and not a function that could be called.
  FNCBSDSignalHandlerForward(SIGABRT, &info, nullptr);
  FNCBSDSignalHandlerForward(SIGFPE, &info, nullptr);
  FNCBSDSignalHandlerForward(SIGSEGV, &info, nullptr);  // the default action is not called
  EXPECT_EQ(gReplacerCalls, 1);
  EXPECT_EQ(gPlainCalls, 1);

  kind.uninstallHandler();
  EXPECT_EQ(actionOf(SIGABRT).sa_sigaction, replacer);
  EXPECT_EQ(actionOf(SIGFPE).sa_handler, plainHandler);
  // The uninstall has just put this test's own handlers back, so the defaults have to be restored
  // by hand.
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigaction(SIGABRT, &fallback, nullptr);
  sigaction(SIGFPE, &fallback, nullptr);
}

TEST_F(SignalKind, ThePlatformsThreadsGetAStackWithAGuardPage) {
  ASSERT_TRUE(FNCCrashSignalHandler::sharedHandler().installHandler());
  EXPECT_EQ(platform::dispatch::threadStartHook(), FNCInstallThreadSignalStack);
  stack_t seen{};
  bool guarded = false, repeated = false;
  std::thread([&] {
    // A plain std::thread does not come from the platform's dispatch, so the hook is run by hand.
    // The results are read only after the join.
    platform::dispatch::runThreadStartHook();
    sigaltstack(nullptr, &seen);
    char below;
    // Tries to copy the byte just below the stack. A non-zero result means the byte could not be
    // read, as expected of a guard page, where an overflow of the signal stack faults instead of
    // overwriting other memory.
    guarded = fnc_mach_memcpy(static_cast<char*>(seen.ss_sp) - 1, &below, 1) != 0;
    stack_t again{};
    // A second call on the same thread has to keep the stack it already has.
    FNCInstallThreadSignalStack();
    sigaltstack(nullptr, &again);
    repeated = again.ss_sp == seen.ss_sp;
  }).join();
  EXPECT_FALSE(seen.ss_flags & SS_DISABLE);
  EXPECT_EQ(seen.ss_size, kFNCSignalStackSize);
  EXPECT_TRUE(guarded);
  EXPECT_TRUE(repeated);
}

// A word from one thread to another through a pipe: the waiting thread blocks in the C library
// (in poll) until the word comes or its deadline passes; a signal taken meanwhile does not end the
// wait.
class PipeSignal {
 public:
  // When the pipe can't be made, the object stays usable: notify() does nothing and wait() returns
  // false at once, so the helpers below report a failure instead of hanging.
  PipeSignal() { open_ = ::pipe2(fds_, O_CLOEXEC) == 0; }
  ~PipeSignal() {
    if (!open_) return;
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  PipeSignal(const PipeSignal&) = delete;
  PipeSignal& operator=(const PipeSignal&) = delete;

  void notify() {
    const char word = 1;
    // Repeated when a signal interrupts the write before the byte is out; otherwise the other
    // thread would wait until its deadline.
    while (open_ && ::write(fds_[1], &word, 1) < 0 && errno == EINTR) {
    }
  }
  // True when the word came before the deadline.
  bool wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!open_) return false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The remaining time is computed anew in each round, so interruptions don't extend the wait:
      // with a limit of 10 s and a signal after 3 s, the next poll gets about 7000 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      struct pollfd p {fds_[0], POLLIN, 0};
      int n = ::poll(&p, 1, int(left.count()));
      // The byte is left in the pipe, so once the word has come, each later wait on the same
      // object succeeds immediately.
      if (n > 0) return true;
      if (n == 0 || errno != EINTR) return false;
    }
  }

 private:
  int fds_[2] = {-1, -1};
  bool open_ = false;
};

// A thread of the program's own, started before the hooks, waits in the C library while the
// signal kind is installed: 0 when it has an alternate stack afterwards and had none before.
int stackOfABystander() {
  // The order is fixed by the two pipes: the bystander records its first state, then the install
  // runs, then the bystander looks again.
  PipeSignal ready, check;
  bool checked = false;
  stack_t before{};
  stack_t after{};
  std::thread bystander([&] {
    sigaltstack(nullptr, &before);
    ready.notify();
    checked = check.wait();
    sigaltstack(nullptr, &after);
  });
  bool started = ready.wait();
  bool installed = started && FNCCrashSignalHandler::sharedHandler().installHandler();
  // Sent even when the install failed, or the join below would have to sit out the bystander's 10
  // s deadline.
  check.notify();
  bystander.join();
  return started && checked && installed && (before.ss_flags & SS_DISABLE) && !(after.ss_flags & SS_DISABLE) &&
                 after.ss_size >= kFNCSignalStackSize
             ? 0
             : 1;
}

TEST(SignalStackDeathTest, ThreadsThatRanBeforeTheInstallAreGivenOne) {
  // This style runs the test program afresh for the child, so installs made by earlier tests do
  // not exist there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(stackOfABystander()), ::testing::ExitedWithCode(0), "");
}

// A thread that waits with every signal blocked (as a watchdog does) cannot take the offer: it is
// not sent the signal, so the install does not wait out the offer's limit on it. 0 when nothing
// is pending on it afterwards and it still has no alternate stack.
int offerToABlockingBystander() {
  PipeSignal ready, check;
  bool checked = false;
  sigset_t pending;
  sigemptyset(&pending);
  stack_t after{};
  std::thread bystander([&] {
    sigset_t all;
    sigfillset(&all);
    // Blocked before ready is sent, so the mask is in force by the time the install looks at the
    // threads.
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    ready.notify();
    checked = check.wait();
    // A signal sent to a thread that blocks it stays pending, so this shows afterwards whether the
    // thread was sent one.
    sigpending(&pending);
    sigaltstack(nullptr, &after);
  });
  bool started = ready.wait();
  bool installed = started && FNCCrashSignalHandler::sharedHandler().installHandler();
  check.notify();
  bystander.join();
  bool asked = false;
  // Goes through the whole real-time range, so the test does not depend on which of these signals
  // the offer uses.
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) asked = asked || sigismember(&pending, s) == 1;
  return started && checked && installed && !asked && (after.ss_flags & SS_DISABLE) ? 0 : 1;
}

TEST(SignalStackDeathTest, AThreadThatBlocksEverySignalIsNotAsked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(offerToABlockingBystander()), ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalKind, TheMaskInstallsEveryKind) {
  EXPECT_EQ(FNCCrashHandler::installHandlerWithCrashType(FNCCrashTypeAll), static_cast<unsigned long>(FNCCrashTypeAll));
  EXPECT_TRUE(FNCCrashUncaughtExceptionHandler::sharedHandler().isInstalled());
  EXPECT_TRUE(crashreport::isNativeExceptionCaptureInstalled());
  EXPECT_EQ(platform::getUncaughtExceptionHandler(), FNCUncaughtExceptionHandlerCallback);
  // Neither bit leads to an installed kind, so the returned mask is empty.
  EXPECT_EQ(FNCCrashHandler::installHandlerWithCrashType(8 | 32), 0u);
  FNCCrashHandler::uninstallHandlerByCrashType(FNCCrashTypeAll);
  EXPECT_FALSE(FNCCrashSignalHandler::sharedHandler().isInstalled());
  EXPECT_FALSE(crashreport::isNativeExceptionCaptureInstalled());
  EXPECT_EQ(platform::getUncaughtExceptionHandler(), nullptr);
}

// Two distinct functions that are never called; only their addresses are compared.
void otherUncaught(const platform::Exception&) {}
void replacingUncaught(const platform::Exception&) {}

TEST(UncaughtKind, KeepsTheHandlerItReplacedAndReinstallsOverAReplacement) {
  platform::setUncaughtExceptionHandler(otherUncaught);
  auto& kind = FNCCrashUncaughtExceptionHandler::sharedHandler();
  ASSERT_TRUE(kind.installHandler());
  EXPECT_EQ(platform::getUncaughtExceptionHandler(), FNCUncaughtExceptionHandlerCallback);
  EXPECT_TRUE(kind.installHandler());  // again: the saved handler is not our own
  // Had the second install saved the current handler, the uninstall would put our own callback
  // back instead of otherUncaught.
  kind.uninstallHandler();
  EXPECT_EQ(platform::getUncaughtExceptionHandler(), otherUncaught);
  ASSERT_TRUE(kind.installHandler());
  platform::setUncaughtExceptionHandler(replacingUncaught);
  kind.checkHandler();  // chains to the replacement
  EXPECT_EQ(platform::getUncaughtExceptionHandler(), FNCUncaughtExceptionHandlerCallback);
  kind.uninstallHandler();
  EXPECT_EQ(platform::getUncaughtExceptionHandler(), replacingUncaught);
  // This test has no fixture to clean up after it, and the handler is shared by the whole process.
  platform::setUncaughtExceptionHandler(nullptr);
}

// ---- the terminate handler, in a child each: the callback prints what it was given ----

void printInfo(const FNCCrashUncaughtCXXExceptionInfo* info) {
  std::fprintf(stderr, "NAME=%s MESSAGE=%s LENGTH=%zu FRAMES=%d\n", info->name ? info->name : "(none)",
               info->message ? info->message : "(none)", info->message ? std::strlen(info->message) : 0,
               info->frameCount);
  // Exit code 7 stands for "the callback was given the exception" and 8, below, for "passed on to
  // the previous handler". The callback ends the process itself, so one run can't give both.
  std::_Exit(7);
}

[[noreturn]] void previousTerminate() {
  std::fprintf(stderr, "PREVIOUS TERMINATE\n");
  std::_Exit(8);
}

struct Plain {
  int v;
};

[[gnu::noinline]] void throwRuntime() { throw std::runtime_error("why"); }

[[noreturn]] void terminateWith(int which) {
  // Set before the install, so that it is the handler the capture finds and passes on to.
  std::set_terminate(previousTerminate);
  fnc_installCPPExceptionHandler(printInfo);
  static char text[1500];
  // The buffer is static and so starts zeroed; leaving out the last byte keeps the terminator. The
  // text is thus 1499 characters, longer than the 999 the message is cut to.
  std::memset(text, 'a', sizeof text - 1);
  try {
    switch (which) {
      case 0: throwRuntime(); break;
      case 1: throw 42;
      case 2: throw static_cast<unsigned char>(200);
      case 3: throw static_cast<char*>(text);
      case 4: throw "literal";
      case 5: throw Plain{1};
      case 6: throw platform::Exception("N", "R");
      case 7: throw 2.5;
      case 8: {
        // The thread's record is of another throw: no stack rather than the wrong one.
        try {
          throw 1;
        } catch (int) {
        }
        std::rethrow_exception(std::make_exception_ptr(std::logic_error("moved")));
      }
      case 10: throw uvex::ObjectException("KezSerializableException", "reason text");
      default: std::terminate();
    }
  } catch (...) {
    // Called while the exception is still being handled, so the terminate handler can find it as
    // the current one. The default case above terminates with no exception at all, which goes to
    // the previous handler.
    std::terminate();
  }
  std::terminate();
}

TEST(TerminateHandlerDeathTest, ReportsEachKindOfThrownValue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The output is matched as a regular expression. Number 9 has no case of its own and takes the
  // default. In number 8 the line break after FRAMES=0 pins the whole number.
  struct Case {
    int which;
    int code;
    const char* output;
  } cases[] = {
      {0, 7, "NAME=std::runtime_error MESSAGE=why LENGTH=3 FRAMES=[1-9]"},
      {1, 7, "NAME=int MESSAGE=42 "},
      {2, 7, "NAME=unsigned char MESSAGE=200 "},
      {3, 7, "NAME=char\\* MESSAGE=a+ LENGTH=999 "},
      {4, 7, "NAME=char const\\* MESSAGE=\\(none\\)"},
      {5, 7, "NAME=fennic::\\(anonymous namespace\\)::Plain MESSAGE=\\(none\\)"},
      {6, 8, "PREVIOUS TERMINATE"},
      {7, 7, "NAME=double MESSAGE=2.500000 "},
      {8, 7, "NAME=std::logic_error MESSAGE=moved LENGTH=5 FRAMES=0\n"},
      {9, 8, "PREVIOUS TERMINATE"},
      // The codec's object exceptions are not the platform's: reported as C++ exceptions.
      {10, 7, "NAME=uvex::ObjectException MESSAGE=reason text "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.which);
    EXPECT_EXIT(terminateWith(c.which), ::testing::ExitedWithCode(c.code), c.output);
  }
}

}  // namespace
}  // namespace fennic
