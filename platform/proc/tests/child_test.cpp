/*
 * Starts real child processes through Child::spawn and runCommand and checks how they ended, what
 * they wrote, and which descriptors, signals, environment, folder and identity they got. Most
 * tests run the helper program at kChild, whose first argument picks its behaviour: childOptions
 * fills in the options, and the test adds pipes, a poster or a handler. An ending reaches a test
 * in two ways, through the blocking waitForExit and through the handler, which Report turns into a
 * future and a call count. With pipes the order of calls matters: a read to end of file returns
 * only after the write ends are closed.
 */
#include "aegiron_build_paths.h"
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/proc/Child.h"
#include "platform/proc/Command.h"
#include "platform/proc/Signals.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace platform::proc {
namespace {

const std::string kChild = AG_TEST_CHILD;

// The path decides what runs, so argv[0] is only a label and the helper finds its mode in argv[1]:
// {"exit", "3"} becomes testchild, exit, 3.
SpawnOptions childOptions(std::vector<std::string> args) {
  SpawnOptions o;
  o.path = kChild;
  o.argv = {"testchild"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  return o;
}

// Blocks until the last write end of the pipe is closed, so a copy still open in this process
// would hang the test.
std::string readToEnd(int fd) {
  std::string out;
  EXPECT_EQ(fs::readAll(fd, out), 0);
  return out;
}

// Counts the handler's calls and hands the first termination to the test.
struct Report {
  std::promise<Termination> promise;
  // Atomic because the handler may run on a thread other than the test's.
  std::atomic<int> calls{0};
  // The handler keeps a pointer to this Report, which must therefore outlive the last call; the
  // tests wait for the result before they let it go.
  TerminationHandler handler() {
    return [this](const Termination& t) {
      // fetch_add returns the count before this call, so only the first sets the promise; setting
      // it twice would throw. A second call still shows in the count.
      if (calls.fetch_add(1) == 0) promise.set_value(t);
    };
  }
};

// A child's environment with one variable set: that variable once, last and with the new value;
// every other entry as this process has it, one whose name only begins alike included.
TEST(ProcChild, TheEnvironmentWithOneVariableSetKeepsEveryOtherOne) {
  ::setenv("AG_ENV_TEST_X", "old", 1);
  ::setenv("AG_ENV_TEST_XY", "kept", 1);
  struct Case {
    const char* what;
    const char* name;
    const char* value;
  } cases[] = {
      {"a variable this process has", "AG_ENV_TEST_X", "new"},
      {"one it does not have", "AG_ENV_TEST_NONE", "v"},
      {"an empty value", "AG_ENV_TEST_X", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto env = environmentWith(c.name, c.value);
    // Stops here on an empty list, since back() below needs an element.
    ASSERT_FALSE(env.empty());
    EXPECT_EQ(env.back(), std::string(c.name) + "=" + c.value);
    // The "=" belongs to the prefix: without it AG_ENV_TEST_XY would count as AG_ENV_TEST_X.
    const std::string prefix = std::string(c.name) + "=";
    EXPECT_EQ(std::count_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }), 1);
    EXPECT_NE(std::find(env.begin(), env.end(), "AG_ENV_TEST_XY=kept"), env.end());
    size_t others = 0;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).rfind(prefix, 0) != 0) ++others;
    // Replacing a variable leaves the number of entries as it was, and adding AG_ENV_TEST_NONE
    // makes it one more; both equal the others plus one.
    EXPECT_EQ(env.size(), others + 1);
  }
  ::unsetenv("AG_ENV_TEST_X");
  ::unsetenv("AG_ENV_TEST_XY");
}

TEST(ProcChild, ExitAndSignalAreReportedWithTheirReasons) {
  struct Case {
    std::vector<std::string> args;
    Termination expected;
  } cases[] = {
      {{"exit", "0"}, {Termination::Reason::Exit, 0}},
      {{"exit", "3"}, {Termination::Reason::Exit, 3}},
      {{"exit", "255"}, {Termination::Reason::Exit, 255}},
      {{"signal", "9"}, {Termination::Reason::UncaughtSignal, SIGKILL}},
      {{"signal", "15"}, {Termination::Reason::UncaughtSignal, SIGTERM}},
      {{"signal", "11"}, {Termination::Reason::UncaughtSignal, SIGSEGV}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Report report;
    auto future = report.promise.get_future();
    auto child = Child::spawn(childOptions(c.args), report.handler());
    ASSERT_TRUE(child.ok()) << child.error().description();
    Termination reported = future.get();
    EXPECT_EQ(reported, c.expected);
    // Pins the numeric values of the reasons, 1 for an exit and 2 for a signal, which the
    // comparison by name above would not notice changing.
    EXPECT_EQ(int(reported.reason), c.expected.signaled() ? 2 : 1);
    // The handler has already reported by now, so the result must still be there for a caller who
    // asks after the child was reaped.
    EXPECT_EQ((*child)->waitForExit(), c.expected);
    EXPECT_FALSE((*child)->isRunning());
    EXPECT_EQ(report.calls.load(), 1);
  }
}

TEST(ProcChild, TerminateAndKillEndTheChildAndNothingIsSentAfterTheReap) {
  struct Case {
    const char* name;
    // A pointer to the member under test, so that both ways of stopping go through the same
    // checks.
    int (Child::*stop)();
    int signal;
  } cases[] = {{"terminate", &Child::terminate, SIGTERM}, {"kill", &Child::kill, SIGKILL}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = Child::spawn(childOptions({"hang"}));
    ASSERT_TRUE(child.ok());
    EXPECT_TRUE((*child)->isRunning());
    EXPECT_EQ(((**child).*c.stop)(), 0);
    EXPECT_EQ((*child)->waitForExit(), (Termination{Termination::Reason::UncaughtSignal, c.signal}));
    // Once the child is reaped the kernel may give its pid to another process, so a late kill must
    // answer ESRCH.
    EXPECT_EQ((*child)->kill(), ESRCH);
  }
}

TEST(ProcChild, PipesCarryStdinAndStdout) {
  SpawnOptions o = childOptions({"echo"});
  o.stdinMode = Stdio::Pipe;
  o.stdoutMode = Stdio::Pipe;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child.ok());
  ASSERT_GE((*child)->stdinFd(), 0);
  ASSERT_GE((*child)->stdoutFd(), 0);
  // A stream that was not asked for as a pipe has no descriptor here.
  EXPECT_EQ((*child)->stderrFd(), -1);
  std::string request = "/path/with spaces/file.exe\n";
  ASSERT_EQ(fs::writeAll((*child)->stdinFd(), request), 0);
  (*child)->closeStdin();
  // Ends only because stdin was closed just before: echo copies until end of file, then exits,
  // which closes its stdout.
  EXPECT_EQ(readToEnd((*child)->stdoutFd()), request);
  EXPECT_EQ((*child)->waitForExit(), (Termination{Termination::Reason::Exit, 0}));
}

// Descriptors handed to the child arrive as 3, 4, ... in the order given, whatever their numbers
// here (one of them may be 3 already); nothing else of this process reaches it.
TEST(ProcChild, InheritedDescriptorsArriveInOrderAndNothingElse) {
  int a[2], b[2];
  // Close-on-exec keeps these four out of the child unless they are handed over by name.
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  fs::UniqueFd aRead(a[0]), aWrite(a[1]), bRead(b[0]), bWrite(b[1]);
  fs::UniqueFd stray(::open("/dev/null", O_RDONLY));  // not close-on-exec, and not handed over
  SpawnOptions o;
  o.path = "/bin/sh";
  // The shell closes 3 and 4 after using them and then lists its own descriptors, so a number
  // above 2 in the output would be one that leaked, such as stray.
  o.argv = {"sh", "-c", "echo first >&3; echo second >&4; exec 3>&- 4>&-; ls /proc/$$/fd"};
  o.stdoutMode = Stdio::Pipe;
  // b goes first although a was opened first: bWrite must arrive as 3 and aWrite as 4, which a
  // mapping sorted by number could get wrong.
  o.inheritedFds = {bWrite.get(), aWrite.get()};
  auto child = Child::spawn(o);
  ASSERT_TRUE(child.ok());
  // Our own write ends have to go before the reads below, or those would never see end of file.
  aWrite.reset();
  bWrite.reset();
  EXPECT_EQ(readToEnd(bRead.get()), "first\n");
  EXPECT_EQ(readToEnd(aRead.get()), "second\n");
  EXPECT_EQ(readToEnd((*child)->stdoutFd()), "0\n1\n2\n");
  EXPECT_EQ((*child)->waitForExit(), (Termination{Termination::Reason::Exit, 0}));
}

TEST(ProcChild, CloseStdinAndWaitEndsTheChildOrKillsItAfterTheGrace) {
  struct Case {
    const char* mode;
    Termination ended;
  } cases[] = {{"wait", {Termination::Reason::Exit, 0}}, {"hang", {Termination::Reason::UncaughtSignal, SIGKILL}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SpawnOptions o = childOptions({c.mode});
    o.stdinMode = Stdio::Pipe;
    auto child = Child::spawn(o);
    ASSERT_TRUE(child.ok());
    // "wait" exits by itself at end of file, so its 20 seconds are only a bound for a slow
    // machine; "hang" ignores stdin, so its 50 ms run out and it is killed.
    EXPECT_EQ((*child)->closeStdinAndWait(std::chrono::milliseconds(c.ended.exited() ? 20000 : 50)), c.ended);
    EXPECT_EQ((*child)->stdinFd(), -1);
  }
}

TEST(ProcChild, WritingToAChildThatIsGoneFailsWithEpipe) {
  // With the default action, SIGPIPE would end the test process before writeAll could return
  // EPIPE.
  ignoreSigpipe();
  SpawnOptions o = childOptions({"exit", "0"});
  o.stdinMode = Stdio::Pipe;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child.ok());
  (*child)->waitForExit();
  // The child has been waited for, so the reading end it held is closed and the write finds no
  // reader.
  EXPECT_EQ(fs::writeAll((*child)->stdinFd(), std::string(1 << 16, 'x')), EPIPE);
}

TEST(ProcChild, HandlerRunsThroughThePoster) {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  // Only queues the call, as an event loop would; this test takes it out and runs it itself.
  Poster poster = [&](std::function<void()> fn) {
    std::lock_guard lock(mutex);
    queue.push_back(std::move(fn));
    cv.notify_all();
  };
  std::thread::id ranOn;
  std::optional<Termination> got;
  SpawnOptions o = childOptions({"exit", "4"});
  o.poster = poster;
  auto child = Child::spawn(o, [&](const Termination& t) {
    ranOn = std::this_thread::get_id();
    got = t;
  });
  ASSERT_TRUE(child.ok());
  std::function<void()> job;
  {
    std::unique_lock lock(mutex);
    // The predicate covers a job posted before the wait began, whose notification would otherwise
    // be missed.
    cv.wait(lock, [&] { return !queue.empty(); });
    job = std::move(queue.front());
    queue.pop_front();
  }
  job();
  // The handler must have run inside job(), on this thread. That is also why ranOn and got need no
  // lock.
  EXPECT_EQ(ranOn, std::this_thread::get_id());
  EXPECT_EQ(got, (Termination{Termination::Reason::Exit, 4}));
}

TEST(ProcChild, ReportArrivesAfterTheChildObjectIsGone) {
  Report report;
  auto future = report.promise.get_future();
  {
    // This child lives until its stdin ends, so it is still running when the block below drops the
    // Child object.
    SpawnOptions o = childOptions({"wait"});
    o.stdinMode = Stdio::Pipe;
    auto child = Child::spawn(o, report.handler());
    ASSERT_TRUE(child.ok());
  }  // our end of stdin closes: the child reads end of file and exits
  EXPECT_EQ(future.get(), (Termination{Termination::Reason::Exit, 0}));
}

TEST(ProcChild, FailedStartsAreErrorsAndReportNothing) {
  platform::testing::TempDir tmp;
  // Mode 0644 has no execute bit at all, so even root is refused with EACCES.
  platform::testing::writeFile(tmp / "not-executable", "#!/bin/sh\n", 0644);
  struct Case {
    const char* name;
    SpawnOptions options;
    int error;
  } cases[] = {
      {"missing program", [] { auto o = childOptions({}); o.path = "/nonexistent/program"; return o; }(), ENOENT},
      {"not executable", [&] { auto o = childOptions({}); o.path = tmp / "not-executable"; return o; }(), EACCES},
      {"not in PATH", [] { SpawnOptions o; o.argv = {"no-such-program-anywhere"}; return o; }(), ENOENT},
      {"bad folder", [] { auto o = childOptions({"pwd"}); o.workingDirectory = "/nonexistent"; return o; }(), ENOENT},
      {"empty argv", [] { SpawnOptions o; o.path = kChild; return o; }(), EINVAL},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> calls{0};
    auto child = Child::spawn(c.options, [&](const Termination&) { ++calls; });
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error().domain, fs::kPosixErrorDomain);
    EXPECT_EQ(child.error().code, c.error);
    // A failed start is told by the returned error alone; the handler is for children that ran.
    EXPECT_EQ(calls.load(), 0);
  }
}

TEST(ProcChild, ArgumentsEnvironmentFolderAndPathLookup) {
  // Spaces, a command substitution, separators, quotes and an empty argument: a shell in between
  // would change or drop them.
  std::vector<std::string> args = {"a b", "$(touch /tmp/x)", ";", "|", "'\"", ""};
  std::vector<std::string> withMode = {"args"};
  withMode.insert(withMode.end(), args.begin(), args.end());
  auto r = runCommand([&] {
    std::vector<std::string> argv = {kChild};
    argv.insert(argv.end(), withMode.begin(), withMode.end());
    return argv;
  }());
  ASSERT_TRUE(r.ok());
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(r->standardOutput, expected);  // no shell saw them

  CommandOptions env;
  // This list is the child's whole environment, and its PATH holds only the helper's folder.
  env.environment = std::vector<std::string>{"AG_VALUE=with space", "PATH=" + fs::deletingLastPathComponent(kChild)};
  auto e = runCommand({fs::lastPathComponent(kChild), "env", "AG_VALUE"}, env);  // found through PATH
  ASSERT_TRUE(e.ok()) << e.error().description();
  EXPECT_EQ(e->standardOutput, "with space");

  platform::testing::TempDir tmp;
  CommandOptions folder;
  folder.workingDirectory = tmp.path();
  auto p = runCommand({kChild, "pwd"}, folder);
  ASSERT_TRUE(p.ok());
  // getcwd in the child gives a path without symbolic links, so the expected one is resolved too.
  EXPECT_EQ(p->standardOutput, *fs::canonicalPath(tmp.path()));

  // A relative program path means relative to our folder, whatever folder the child gets.
  char* cwd = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(fs::deletingLastPathComponent(kChild).c_str()), 0);
  // At this moment "./" is the helper's folder, while the child starts in the empty temporary one;
  // looking the program up after the change of folder would not find it.
  auto relative = runCommand({"./" + fs::lastPathComponent(kChild), "exit", "5"}, folder);
  // The current folder belongs to the whole process, so it is put back before the result is
  // checked and the test can leave early.
  ASSERT_EQ(::chdir(cwd), 0);
  ::free(cwd);
  ASSERT_TRUE(relative.ok()) << relative.error().description();
  EXPECT_EQ(relative->termination, (Termination{Termination::Reason::Exit, 5}));
}

TEST(ProcChild, OnlyTheStandardStreamsAreInherited) {
  // A descriptor of ours without close-on-exec, as a careless library might leave one.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto r = runCommand({kChild, "fds"});
  ::close(leaked);
  ASSERT_TRUE(r.ok());
  std::string line = std::to_string(leaked) + "\n";
  EXPECT_EQ(r->standardOutput.find(line), std::string::npos) << r->standardOutput;
}

TEST(ProcChild, NewSessionAndDefaultSignals) {
  // An ignored signal stays ignored across exec, unlike one with a handler, so the "sigpipe" check
  // below needs this to prove anything.
  ignoreSigpipe();
  SpawnOptions o = childOptions({"ids"});
  o.stdoutMode = Stdio::Pipe;
  // The leader of a new session also leads a new process group, hence three equal numbers in the
  // output.
  o.newSession = true;
  auto child = Child::spawn(o);
  ASSERT_TRUE(child.ok());
  pid_t pid = (*child)->pid();
  EXPECT_EQ(readToEnd((*child)->stdoutFd()),
            "sid=" + std::to_string(pid) + " pgid=" + std::to_string(pid) + " pid=" + std::to_string(pid));
  (*child)->waitForExit();

  auto r = runCommand({kChild, "sigpipe"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->standardOutput, "default");  // our ignored SIGPIPE is not passed on
}

TEST(ProcChild, SwitchesIdentityWithoutKeepingRootsGroups) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change identity";
  struct Case {
    const char* name;
    std::optional<std::vector<gid_t>> groups;
    const char* expected;
  } cases[] = {
      {"no groups named", std::nullopt, "uid=65534,65534 gid=65534,65534 groups=0"},
      {"groups named", std::vector<gid_t>{65534, 100}, "uid=65534,65534 gid=65534,65534 groups=2"},
  };
  // The build folder may be closed to nobody: what the child runs is copied where it can read it.
  const std::string folder = platform::testing::makeTempFolder("proc-identity", "/tmp"), program = folder + "/testchild";
  ASSERT_FALSE(folder.empty());
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  {
    // The block closes both streams before the program runs: buffered bytes must reach the file,
    // and Linux refuses to execute a file that is open for writing.
    std::ifstream in(kChild, std::ios::binary);
    std::ofstream out(program, std::ios::binary);
    out << in.rdbuf();
  }
  // Copying the contents does not copy the execute permission.
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpawnOptions o = childOptions({"creds"});
    o.path = program;
    o.stdoutMode = Stdio::Pipe;
    o.uid = 65534;
    o.gid = 65534;
    // With no list the child must end up with no supplementary groups rather than root's; with
    // {65534, 100} it reports two.
    o.supplementaryGroups = c.groups;
    auto child = Child::spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().description();
    EXPECT_EQ(readToEnd((*child)->stdoutFd()), c.expected);
    EXPECT_EQ((*child)->waitForExit(), (Termination{Termination::Reason::Exit, 0}));
  }
  ::unlink(program.c_str());
  ::rmdir(folder.c_str());
}

TEST(ProcCommand, CapturesMegabytesOnBothStreams) {
  // 5 MiB and 3 MiB are far more than a pipe holds, so both streams must be drained together:
  // reading one to its end first would leave the child blocked on the other.
  const size_t out = 5 << 20, err = 3 << 20;
  auto r = runCommand({kChild, "flood", std::to_string(out), std::to_string(err)});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->succeeded());
  ASSERT_EQ(r->standardOutput.size(), out);
  ASSERT_EQ(r->standardError.size(), err);
  EXPECT_EQ(std::count(r->standardOutput.begin(), r->standardOutput.end(), 'o'), long(out));
  EXPECT_EQ(std::count(r->standardError.begin(), r->standardError.end(), 'e'), long(err));
}

TEST(ProcCommand, StatusesTimeoutAndStartFailure) {
  auto failed = runCommand({kChild, "exit", "7"});
  // ok() says only that the program started and its ending is known; a status of 7 shows in
  // succeeded() and termination.
  ASSERT_TRUE(failed.ok());
  EXPECT_FALSE(failed->succeeded());
  EXPECT_EQ(failed->termination, (Termination{Termination::Reason::Exit, 7}));

  auto signaled = runCommand({kChild, "signal", "6"});
  ASSERT_TRUE(signaled.ok());
  EXPECT_EQ(signaled->termination, (Termination{Termination::Reason::UncaughtSignal, SIGABRT}));

  CommandOptions o;
  o.timeout = std::chrono::milliseconds(50);
  o.newSession = true;
  auto hung = runCommand({kChild, "hang"}, o);
  ASSERT_TRUE(hung.ok());
  EXPECT_TRUE(hung->timedOut);
  EXPECT_FALSE(hung->succeeded());
  EXPECT_EQ(hung->termination, (Termination{Termination::Reason::UncaughtSignal, SIGKILL}));

  auto quick = runCommand({kChild, "exit", "0"}, std::chrono::milliseconds(60000));
  ASSERT_TRUE(quick.ok());
  EXPECT_TRUE(quick->succeeded());
  EXPECT_FALSE(quick->timedOut);

  auto missing = runCommand({"/nonexistent/launchctl", "list"});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(ProcCommand, ManyChildrenAtOnceAreEachReportedOnce) {
  constexpr int kCount = 32;
  // Held by pointer because a Report cannot be moved (its atomic) and its handler keeps its
  // address, which must survive the vector's growth.
  std::vector<std::unique_ptr<Report>> reports;
  std::vector<std::shared_ptr<Child>> children;
  for (int i = 0; i < kCount; ++i) {
    reports.push_back(std::make_unique<Report>());
    auto child = Child::spawn(childOptions({"exit", std::to_string(i)}), reports.back()->handler());
    ASSERT_TRUE(child.ok());
    children.push_back(*child);
  }
  for (int i = 0; i < kCount; ++i) {
    // The status is the child's index, so a report delivered to the wrong handler would show.
    // Children may end in any order, since a future keeps its value until asked.
    EXPECT_EQ(reports[size_t(i)]->promise.get_future().get(), (Termination{Termination::Reason::Exit, i}));
    EXPECT_EQ(reports[size_t(i)]->calls.load(), 1);
  }
}

}  // namespace
}  // namespace platform::proc
