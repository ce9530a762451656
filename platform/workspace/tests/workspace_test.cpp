/*
 * Runs bundle reading, process listing and launching against real bundle folders in a temporary
 * directory. The listing test pairs those folders with a fake process table, while the launch test
 * starts a real process through the shared workspace and reads /proc, so it needs Linux.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/plist/Plist.h"
#include "platform/proc/FakeProcesses.h"
#include "platform/workspace/Workspace.h"

using namespace platform;
using namespace platform::workspace;
namespace stdfs = std::filesystem;

namespace {

class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps test processes running at the same time apart; the removal below clears what
    // an earlier run with the same pid may have left.
    dir = stdfs::temp_directory_path() / ("workspace-test-" + std::to_string(getpid()));
    stdfs::remove_all(dir);
    app = makeBundle("Aegiron.app", "com.veltrano.Aegiron", "Aegiron");
  }
  void TearDown() override { stdfs::remove_all(dir); }
  std::string makeBundle(const std::string& name, const std::string& id, const std::string& exe) {
    stdfs::path b = dir / name;
    stdfs::create_directories(b / "Contents/MacOS");
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_TRUE(plist::writeFile((b / "Contents/Info.plist").string(),
                                 Value(Dictionary{{"CFBundleIdentifier", id},
                                                  {"CFBundleExecutable", exe},
                                                  {"CFBundleShortVersionString", "1.2.3"}}),
                                 plist::Format::Xml)
                    .ok());
    // The executable: a copy of sleep, so the process runs from inside the bundle.
    stdfs::copy_file("/bin/sleep", b / "Contents/MacOS" / exe);
    return b.string();
  }
  stdfs::path dir;
  std::string app;
};

TEST_F(WorkspaceTest, BundlesAreReadFromTheirInfoPlist) {
  // The added slash must be stripped, or the executable path compared below would contain a double
  // slash.
  auto b = Bundle::atPath(app + "/");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->bundleIdentifier(), "com.veltrano.Aegiron");
  EXPECT_EQ(b->executablePath(), app + "/Contents/MacOS/Aegiron");
  EXPECT_EQ(b->shortVersion(), "1.2.3");
  EXPECT_FALSE(Bundle::atPath((dir / "missing.app").string()).ok());
  EXPECT_EQ(Bundle::bundlePathOfExecutable("/A/X.app/Contents/MacOS/x"), std::optional<std::string>("/A/X.app"));
  EXPECT_EQ(Bundle::bundlePathOfExecutable("/usr/bin/x"), std::nullopt);
  EXPECT_EQ(Bundle::bundlePathOfExecutable("/A/X.app/Contents/MacOS/sub/x"), std::nullopt);
}

TEST_F(WorkspaceTest, RunningApplicationsComeFromTheProcessTable) {
  auto monitor = makeBundle("AGMonitor.app", "com.veltrano.Aegiron.monitor", "AGMonitor");
  auto fake = std::make_shared<proc::FakeProcesses>();
  proc::ProcessRecord a;
  a.pid = 100;
  a.name = "Aegiron";
  a.path = app + "/Contents/MacOS/Aegiron";
  proc::ProcessRecord m = a;
  m.pid = 200;
  m.name = "AGMonitor";
  m.path = monitor + "/Contents/MacOS/AGMonitor";
  proc::ProcessRecord other = a;
  other.pid = 300;
  // Outside any bundle, so of the three records only two count as applications below.
  other.path = "/usr/bin/bash";
  fake->add(a);
  fake->add(m);
  fake->add(other);
  Workspace ws(fake);
  auto running = ws.runningApplicationsWithBundleIdentifier("com.veltrano.Aegiron.monitor");
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].pid, 200);
  EXPECT_EQ(ws.runningApplications().size(), 2u);
  // The fake drops a terminated process from its table, which is why the next lookup finds
  // nothing.
  EXPECT_TRUE(ws.terminate(200).ok());
  EXPECT_TRUE(ws.runningApplicationsWithBundleIdentifier("com.veltrano.Aegiron.monitor").empty());
}

TEST_F(WorkspaceTest, LaunchedApplicationsRunDetachedWithTheirArguments) {
  Workspace& ws = Workspace::shared();
  // The executable is a copy of sleep, so "30" keeps it alive long enough to be inspected and lets
  // it end by itself if the test stops early.
  auto pid = ws.launchApplication(app, {.arguments = {"30"}});
  ASSERT_TRUE(pid.ok()) << pid.error().localizedDescription();
  // The application is found by its bundle identifier while it runs, with its arguments.
  bool found = false;
  // Matched by pid, since another process with the same identifier could be listed too.
  for (auto& r : ws.runningApplicationsWithBundleIdentifier("com.veltrano.Aegiron")) found |= r.pid == *pid;
  EXPECT_TRUE(found);
  std::ifstream cmdline("/proc/" + std::to_string(*pid) + "/cmdline");
  std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  // The kernel ends each argument with a NUL byte. The one-character strings are needed because
  // appending the literal "\0" would add nothing.
  EXPECT_EQ(args, app + "/Contents/MacOS/Aegiron" + std::string(1, '\0') + "30" + std::string(1, '\0'));
  EXPECT_EQ(getsid(*pid), *pid);  // a session of its own
  EXPECT_TRUE(ws.forceTerminate(*pid).ok());
}

}  // namespace
