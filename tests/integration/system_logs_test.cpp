// The real daemon's log as the machine's users meet it: for root and the log readers' group only,
// and not grown by a user who connects to the daemon again and again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "frameworks/AGCommon/AGLogUtil.h"
#include "frameworks/AGCommon/AGXpcInterface.h"
#include "platform/root/Root.h"
#include "platform/xpc/Connection.h"
#include "tests/integration/DaemonFixture.h"
#include "tests/integration/SystemTestSupport.h"

using integration::ClientSpec;
using integration::DaemonFixture;
using namespace integration::system;

namespace {

class SystemLogs : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(fx.root().c_str(), 0755); }
  size_t count(const std::string& text) {
    size_t n = 0;
    for (auto& l : fx.daemonLog().messages()) n += l.find(text) != std::string::npos;
    return n;
  }
  static struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }
  DaemonFixture fx;
};

TEST_F(SystemLogs, TheDaemonsLogIsForRootAndTheLogReadersOnly) {
  // An older version left its folder and file open to all.
  const std::string folder = platform::root::path("/Library/Logs/Aegiron");
  mkdirAs(folder, 0, 0755);
  writeAs(fx.daemonLogPath(), "an older line\n", 0, 0644);
  ASSERT_TRUE(fx.startDaemon());
  struct stat file = statOf(fx.daemonLogPath()), dir = statOf(folder);
  EXPECT_EQ(file.st_mode & 07777, 0640u);
  EXPECT_EQ(file.st_gid, AGLogReadersGroup());
  EXPECT_EQ(file.st_uid, 0u);
  EXPECT_EQ(dir.st_mode & 07777, 0750u);
  EXPECT_EQ(dir.st_gid, AGLogReadersGroup());
  // An ordinary user cannot read it.
  auto reader = spawn(fx.root(), "/bin/cat", {fx.daemonLogPath()}, kBob);
  ASSERT_TRUE(reader);
  EXPECT_EQ(firstLine(*reader), "");
  auto ended = reader->waitForExit();
  EXPECT_FALSE(ended.exited() && ended.status == 0);
}

TEST_F(SystemLogs, ConnectingAgainAndAgainIsLoggedOnceForEachUser) {
  ASSERT_TRUE(fx.startDaemon());
  const std::string refusal = "xpc SecTaskValidateForRequirement error";
  const size_t before = count(refusal);
  const auto sizeBefore = stdfs::file_size(fx.daemonLogPath());
  const std::string socket = platform::xpc::socketPathForService(kAGDaemonServiceName);
  constexpr int kTimes = 200;
  auto bob = spawn(fx.root(), probeExecutable(), {"connect-unix", socket, std::to_string(kTimes)}, kBob);
  ASSERT_TRUE(bob);
  EXPECT_EQ(firstLine(*bob), "closed " + std::to_string(kTimes));
  bob->waitForExit();
  // Another user's first refusal has its lines: it comes after all of Bob's.
  auto alice = spawn(fx.root(), probeExecutable(), {"connect-unix", socket, "1"}, kAlice);
  ASSERT_TRUE(alice);
  EXPECT_EQ(firstLine(*alice), "closed 1");
  alice->waitForExit();
  ASSERT_TRUE(fx.daemonLog().waitFor([&](auto&) { return count(refusal) >= before + 2; }));
  EXPECT_EQ(count(refusal), before + 2);
  EXPECT_EQ(count("pid is " + std::to_string(bob->pid())), 1u);
  EXPECT_EQ(count("pid is " + std::to_string(alice->pid())), 1u);
  // Two refusals' lines, not two hundred (each refusal writes about 1 KiB).
  EXPECT_LT(stdfs::file_size(fx.daemonLogPath()) - sizeBefore, 16u * 1024);
  // A signed client is still admitted, and its lines are written.
  auto app = fx.startClient(ClientSpec::app());
  EXPECT_EQ(app->test(), "OK");
}

// A fatal signal leaves a report naming the daemon's functions in the log folder, for root and
// the log readers only; the daemon still ends by that signal.
TEST_F(SystemLogs, ADaemonKilledByAFatalSignalLeavesItsStackInTheLogFolder) {
  const std::string folder = platform::root::path("/Library/Logs/Aegiron");
  for (int signo : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(signo);
    const size_t starts = count("AGDaemonMain start...");
    ASSERT_TRUE(fx.startDaemon());
    // Once it says it starts, its crash capture is in.
    ASSERT_TRUE(fx.daemonLog().waitFor([&](auto&) { return count("AGDaemonMain start...") > starts; }));
    const pid_t pid = fx.daemonPid();
    ASSERT_EQ(::kill(pid, signo), 0);
    auto ended = fx.waitForDaemonExit();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->signaled() && ended->status == signo);
    // The next start writes the report of the scene the crash left.
    ASSERT_TRUE(fx.startDaemon());
    const std::string line = "the daemon (pid " + std::to_string(pid) + ") crashed with signal " + std::to_string(signo);
    ASSERT_TRUE(fx.daemonLog().waitForLine(line)) << [&] {
      std::string all;
      for (auto& l : fx.daemonLog().messages())
        if (l.find("crash") != std::string::npos) all += l + "\n";
      return all;
    }();
    std::string report;
    for (const auto& e : stdfs::directory_iterator(folder))
      if (e.path().filename().string().rfind("AGDaemon_" + std::to_string(pid) + "_", 0) == 0) report = e.path();
    ASSERT_FALSE(report.empty());
    struct stat st = statOf(report);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, AGLogReadersGroup());
    const std::string text = readFile(report);
    EXPECT_NE(text.find(signo == SIGSEGV ? "SIGSEGV" : "SIGABRT"), std::string::npos) << text;
    EXPECT_NE(text.find("Thread 0"), std::string::npos) << text;
    // The main thread is in the daemon's main, named as its source names it.
    EXPECT_NE(text.find("AGDaemonMain(int, char**)"), std::string::npos) << text;
    fx.stopDaemon();
  }
}

}  // namespace
