// The desktop facade sees only the applications of its own root.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/app/AppWorkspace.h"
#include "platform/testing/TempFolder.h"
#include "platform/plist/Plist.h"
#include "platform/proc/FakeProcesses.h"
#include "platform/root/Root.h"

using namespace platform;

namespace {

// Makes the least a bundle needs here: its folders and an Info.plist with identifier and
// executable name. The executable itself is not created; the tests only name its path in process
// records.
void makeBundle(const std::string& path, const std::string& id) {
  std::filesystem::create_directories(path + "/Contents/MacOS");
  ASSERT_TRUE(plist::writeFile(path + "/Contents/Info.plist",
                               Value(Dictionary{{"CFBundleIdentifier", id}, {"CFBundleExecutable", "AGMonitor"}}),
                               plist::Format::Xml));
}

}  // namespace

// Two roots hold the same bundle with the same identifier, so the process path is what tells their
// applications apart.
TEST(SystemAppWorkspace, ApplicationsOfAnotherRootAreNotSeen) {
  platform::testing::TempDir mine, other;
  const std::string rel = "/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app";
  makeBundle(mine.path() + rel, "com.veltrano.Aegiron.monitor");
  makeBundle(other.path() + rel, "com.veltrano.Aegiron.monitor");
  auto processes = std::make_shared<proc::FakeProcesses>();
  proc::ProcessRecord theirs;
  theirs.pid = 200;
  theirs.path = other.path() + rel + "/Contents/MacOS/AGMonitor";
  processes->add(theirs);
  app::SystemAppWorkspace workspace(processes);
  root::ScopedRoot scoped(mine.path());
  // Process 200 runs from the other root, so the identifier alone must not make it count.
  EXPECT_FALSE(workspace.isRunning("com.veltrano.Aegiron.monitor"));
  proc::ProcessRecord ours = theirs;
  ours.pid = 201;
  ours.path = mine.path() + rel + "/Contents/MacOS/AGMonitor";
  processes->add(ours);
  auto running = workspace.runningApplicationsWithBundleIdentifier("com.veltrano.Aegiron.monitor");
  // Both processes are listed now, and only 201, whose path is below the scoped root, is returned.
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].pid, 201);
}
