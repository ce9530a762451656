/*
 * Exercises UtilApp against a temporary root folder and a fake process table, so launches can be
 * judged by what was requested. The fixture fills one environment in SetUp, and app() builds a new
 * UtilApp from it at each call, so a test can change the environment or the console user between
 * calls. Bundles written under the temporary root are what a launch may find, and records added to
 * the fake are what counts as running. The command test swaps in the real process layer and starts
 * actual programs.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Util/UtilApp.h"
#include "platform/plist/Plist.h"
#include "platform/proc/FakeProcesses.h"
#include "platform/root/Root.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/ExpectEachFieldRequired.h"

namespace stdfs = std::filesystem;
using platform::proc::FakeProcesses;

namespace {

class UtilAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = platform::testing::makeTempFolder("agutilapp");
    scoped = std::make_unique<platform::root::ScopedRoot>(dir);
    processes = std::make_shared<FakeProcesses>();
    // Each spawn is recorded and then refused with an error, so even a correctly requested launch
    // returns false; tests read spawnsRequested() to tell a refused name from a failed start.
    processes->setSpawnHandler([](platform::proc::SpawnOptions, platform::proc::TerminationHandler) {
      return platform::Result<std::shared_ptr<platform::proc::Child>>(platform::Error("test", 1));
    });
    env.processes = processes;
    // Shares the fake with env.processes, so a record added there is also seen by the workspace's
    // lookups.
    env.workspace = std::make_shared<platform::workspace::Workspace>(processes);
    env.runningAsRoot = true;
    // Reads the fixture's user at call time, so user.reset() takes effect without setting the
    // environment up again.
    env.consoleUser = [this] { return user; };
  }
  void TearDown() override {
    // The root override ends before its folder is deleted, so the root never points at a folder
    // that is gone.
    scoped.reset();
    stdfs::remove_all(dir);
  }
  std::string makeSuiteApp(const std::string& name, const std::string& id) {
    stdfs::path b = platform::root::under(dir, "/Applications/Halvera") + "/" + name + ".app";
    // Only the folder is made; the executable exists just as a name in Info.plist, which is enough
    // because the fake starts nothing.
    stdfs::create_directories(b / "Contents/MacOS");
    EXPECT_TRUE(platform::plist::writeFile((b / "Contents/Info.plist").string(),
                                           platform::Value(platform::Dictionary{{"CFBundleIdentifier", id},
                                                                                {"CFBundleExecutable", name}}),
                                           platform::plist::Format::Xml)
                    .ok());
    return b.string();
  }

  // The routines with the environment as it stands.
  UtilApp app() const { return UtilApp(env); }

  std::string dir;
  std::unique_ptr<platform::root::ScopedRoot> scoped;
  std::shared_ptr<FakeProcesses> processes;
  UtilAppEnvironment env;
  std::optional<AGConsoleUser> user = AGConsoleUser{1234, 1234, "alice", "/home/alice"};
};

TEST_F(UtilAppTest, TheMainAppIsNeverLaunched) {
  EXPECT_FALSE(app().launchMainApp(false));
  EXPECT_FALSE(app().launchAndHideMainApp());
  EXPECT_FALSE(app().launchAndActiveMainApp());
}

TEST_F(UtilAppTest, LaunchAppStartsOnlyASuiteBundleAsTheConsoleUser) {
  std::string bundle = makeSuiteApp("Tools", "com.veltrano.Halvera.tools");
  // A real folder one level above the suite's, so "../Elsewhere" would reach something if the name
  // were simply joined to the path.
  stdfs::create_directories(platform::root::under(dir, "/Applications/Elsewhere.app/Contents/MacOS"));
  for (const char* name : {"", ".", "..", "../Elsewhere", "Tools/..", "Missing"}) {
    EXPECT_FALSE(app().launchApp(name, false)) << name;
  }
  // The false results alone prove nothing with a handler that fails each spawn; the empty list
  // shows the names were turned down earlier.
  EXPECT_TRUE(processes->spawnsRequested().empty());

  // The fake refuses to start it; what counts is how it was asked.
  EXPECT_FALSE(app().launchApp("Tools", true));
  auto spawns = processes->spawnsRequested();
  ASSERT_EQ(spawns.size(), 1u);
  EXPECT_EQ(spawns[0].argv, std::vector<std::string>{bundle + "/Contents/MacOS/Tools"});
  EXPECT_EQ(spawns[0].uid, uid_t(1234));
  EXPECT_EQ(spawns[0].gid, gid_t(1234));
  ASSERT_TRUE(spawns[0].environment);
  EXPECT_NE(std::find(spawns[0].environment->begin(), spawns[0].environment->end(), "HOME=/home/alice"),
            spawns[0].environment->end());

  user.reset();
  EXPECT_FALSE(app().launchApp("Tools", false)) << "a root daemon with no console user starts nothing";
  // Still the one request from before.
  EXPECT_EQ(processes->spawnsRequested().size(), 1u);
}

TEST_F(UtilAppTest, HideAndActivateNeedARunningApplication) {
  std::string bundle = makeSuiteApp("Tools", "com.veltrano.Halvera.tools");
  EXPECT_FALSE(app().hideApp("com.veltrano.Halvera.tools"));
  EXPECT_FALSE(app().activeApp("com.veltrano.Halvera.tools"));
  platform::proc::ProcessRecord r;
  r.pid = 321;
  // The executable's path inside the bundle ties pid 321 to the bundle's identifier.
  r.path = bundle + "/Contents/MacOS/Tools";
  r.name = "Tools";
  processes->add(r);
  EXPECT_TRUE(app().hideApp("com.veltrano.Halvera.tools"));
  EXPECT_TRUE(app().activeApp("com.veltrano.Halvera.tools"));
  EXPECT_FALSE(app().activeApp("com.veltrano.Halvera.other"));
}

TEST_F(UtilAppTest, ExecuteCommandRunsAnArgumentVectorWithoutAShell) {
  env.processes = std::make_shared<platform::proc::SystemProcesses>();
  struct Case {
    std::vector<std::string> argv;
    bool ok;
  } cases[] = {
      {{"/bin/true"}, true},
      {{"/bin/false"}, false},
      {{}, false},
      {{"/no/such/program"}, false},
      // Shell text arrives as plain arguments: "test" compares them as they are.
      {{"test", "a; rm -rf /tmp/x $(id) `id`", "=", "a; rm -rf /tmp/x $(id) `id`"}, true},
      {{"test", "*", "=", "*"}, true},
  };
  for (const auto& c : cases) {
    std::string line;
    for (auto& a : c.argv) line += a + " ";
    EXPECT_EQ(app().executeCommand(c.argv), c.ok) << line;
  }
}

// A collaborator left out is refused when UtilApp is built, naming it.
TEST_F(UtilAppTest, AnEnvironmentWithoutACollaboratorIsRefused) {
  // Each case clears one member of an otherwise complete environment, so a refusal can only come
  // from that member.
  const std::vector<std::pair<const char*, std::function<void(UtilAppEnvironment&)>>> cases = {
      {"workspace", [](UtilAppEnvironment& e) { e.workspace = nullptr; }},
      {"processes", [](UtilAppEnvironment& e) { e.processes = nullptr; }},
      {"consoleUser", [](UtilAppEnvironment& e) { e.consoleUser = nullptr; }},
  };
  platform::testing::expectEachFieldRequired<UtilApp>(env, cases);
}

}  // namespace
