// The launchctl helpers against a launchctl of the test root that records what it was given.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "Tools/AGDaemon/AGDaemon/Common/AGCmdHelper.h"

using platform::testing::TempDir;

namespace {

// A root whose bin/launchctl writes each argument on a line of <root>/args and exits with the
// status found in <root>/status (0 when none), or kills itself when that says "kill".
class FakeLaunchctlRoot {
 public:
  // Installs the script under the scoped root, where AGLaunchctlPath finds it before trying PATH.
  // The script learns its folder from AG_TEST_ROOT, which reaches it because launchctlEnvironment
  // copies this process's environment.
  FakeLaunchctlRoot() : scoped_(dir_.path()) {
    const std::string launchctl = platform::root::path("/bin/launchctl");
    EXPECT_TRUE(platform::fs::createDirectories(launchctl.substr(0, launchctl.rfind('/'))).ok());
    // The script empties args at each start, so the file describes the last call only. For "kill"
    // it sends itself signal 9, which gives an end without an exit status. Mode 0755 matters:
    // without the execute bit the helper would fall back to PATH.
    platform::testing::writeFile(launchctl,
                                     "#!/bin/sh\n"
                                     ": > \"$AG_TEST_ROOT/args\"\n"
                                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$AG_TEST_ROOT/args\"; done\n"
                                     "s=$(cat \"$AG_TEST_ROOT/status\" 2>/dev/null || echo 0)\n"
                                     "[ \"$s\" = kill ] && kill -9 $$\n"
                                     "exit $s\n",
                                     0755);
    ::setenv("AG_TEST_ROOT", dir_.path().c_str(), 1);
  }
  // The status stays in force for later calls until it is written again.
  void setStatus(const std::string& s) { platform::testing::writeFile(dir_ / "status", s); }
  std::vector<std::string> args() const {
    // One line is one argument, so an argument split at a space would show up as an extra element.
    std::ifstream in(dir_ / "args");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::string path(const std::string& rel) const { return dir_ / rel; }

 private:
  // Declared before scoped_, which is built from its path; destruction runs the other way, so the
  // scoped root ends while the folder still exists.
  TempDir dir_;
  platform::root::ScopedRoot scoped_;
};

}  // namespace

// Checks both what the script received and the two log lines. No status file is written, so each
// call exits with 0.
TEST(CmdHelper, EveryCallReachesLaunchctlAsOneArgumentVector) {
  FakeLaunchctlRoot root;
  // Spaces, a semicolon, a command substitution and quotes would all be altered or acted on if a
  // shell ever parsed this path.
  const std::string spaced = "/Library/Launch Daemons/a;b $(x) 'q'.plist";
  struct Case {
    std::function<int()> call;
    std::vector<std::string> args;
    std::string line;
  };
  // The restartJob case also shows that success causes no load: a second call would have replaced
  // the recorded kickstart arguments.
  const Case cases[] = {
      {[&] { return loadPlist(spaced); }, {"load", "-w", spaced}, "launchctl load -w " + spaced},
      {[&] { return unloadPlist(spaced); }, {"unload", spaced}, "launchctl unload " + spaced},
      {[] { return unloadPlistByLable("com.x | rm -rf /"); }, {"remove", "com.x | rm -rf /"},
       "launchctl remove com.x | rm -rf /"},
      {[&] { return unloadAgentPlist(spaced, 501); }, {"asuser", "501", "launchctl", "unload", spaced},
       "launchctl asuser 501 launchctl unload " + spaced},
      {[] { return unloadAgentPlistByLabel("com.y", 0); }, {"asuser", "0", "launchctl", "remove", "com.y"},
       "launchctl asuser 0 launchctl remove com.y"},
      {[&] { return restartJob(spaced, "com.z"); }, {"kickstart", "-k", "system/com.z"},
       "launchctl kickstart -k system/com.z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new capture for each case keeps the line count below at two.
    platform::log::Capture capture;
    EXPECT_EQ(c.call(), 0);
    EXPECT_EQ(root.args(), c.args);
    auto lines = capture.lines();
    // ASSERT rather than EXPECT, since the lines are indexed next and a short vector must stop the
    // test.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "execlaunchctlCmd: " + c.line + " status:0x0");
    EXPECT_EQ(lines[1], "execlaunchctlCmd: " + c.line + ", run successfully and exit with return value:0, successed");
  }
}

TEST(CmdHelper, ExitStatusesAndTheirTexts) {
  FakeLaunchctlRoot root;
  struct Case {
    std::string status;
    int result;
    std::string last;
  };
  // 37 stands for the statuses without a text of their own, and "kill" for an end by signal, which
  // becomes -1. Status 3 comes back unchanged here, as only restartJob treats it specially.
  const Case cases[] = {
      {"1", 1, "run successfully and exit with return value:1, Operation not permitted"},
      {"2", 2, "run successfully and exit with return value:2, No such file or directory"},
      {"3", 3, "run successfully and exit with return value:3, No such process"},
      {"37", 37, "run successfully and exit with return value:37, unknown error number"},
      {"kill", -1, "run error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    root.setStatus(c.status);
    platform::log::Capture capture;
    EXPECT_EQ(loadPlist("/x.plist"), c.result);
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "execlaunchctlCmd: launchctl load -w /x.plist, " + c.last);
  }
  root.setStatus("kill");
  platform::log::Capture capture;
  loadPlist("/x.plist");
  // The raw wait status of a killed process is the bare signal number, 9, while an exit status
  // would sit one byte higher.
  EXPECT_EQ(capture.lines()[0], "execlaunchctlCmd: launchctl load -w /x.plist status:0x9");
}

// The root has no bin/launchctl and PATH names an empty folder, so neither place offers a program
// and the spawn itself fails.
TEST(CmdHelper, ALaunchctlThatCannotRunGivesMinusOne) {
  TempDir empty;
  platform::root::ScopedRoot scoped(empty.path());
  // Copied into a string because the pointer from getenv may not outlive the setenv that follows.
  std::string path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", empty.path().c_str(), 1);
  platform::log::Capture capture;
  int result = loadPlist("/x.plist");
  ::setenv("PATH", path.c_str(), 1);
  // The checks come after PATH is put back, so a failed ASSERT cannot leave the later tests with
  // the empty folder.
  EXPECT_EQ(result, -1);
  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The -1 is printed with %x, hence eight f digits for a 32-bit int.
  EXPECT_EQ(lines[0], "execlaunchctlCmd: launchctl load -w /x.plist status:0xffffffff");
  // Only the start is compared, because the error code after 0x depends on the system.
  EXPECT_EQ(lines[1].rfind("execlaunchctlCmd: launchctl load -w /x.plist, system error: 0x", 0), 0u) << lines[1];
}

TEST(CmdHelper, ErrorTexts) {
  EXPECT_EQ(getErrorStr(0), "successed");
  EXPECT_EQ(getErrorStr(1), "Operation not permitted");
  EXPECT_EQ(getErrorStr(2), "No such file or directory");
  EXPECT_EQ(getErrorStr(3), "No such process");
  // -1 is also what execlaunchctlCmd returns without an exit status; it has no text of its own.
  EXPECT_EQ(getErrorStr(-1), "unknown error number");
  EXPECT_EQ(getErrorStr(4), "unknown error number");
}

TEST(CmdHelper, ShellCommandOutput) {
  platform::log::Capture capture;
  // The final newline is kept, so callers that want a bare value must strip it.
  EXPECT_EQ(executeCmdAndGetResult("printf 'a b\\n'; echo c"), "a b\nc\n");
  EXPECT_TRUE(capture.contains("executeCmdAndGetResult, Task succeeded."));
  capture.clear();
  // A failing command still hands over what it printed before exit 3; the failure shows only in
  // the log.
  EXPECT_EQ(executeCmdAndGetResult("echo partial; exit 3"), "partial\n");
  EXPECT_TRUE(capture.contains("executeCmdAndGetResult, Task failed."));
}
