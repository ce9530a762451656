// The deletion guard: the reason each state gives, the move back from the trash and what may be
// moved back, the notification, and the uninstall branch.
#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/Monitor/AGAppDeleteGuard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "Tools/AGDaemon/AGDaemon/MainService/AntiVirus/ScanService/tests/TestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"
#include "platform/testing/ExpectEachFieldRequired.h"

namespace {

namespace fsys = std::filesystem;
using scantest::TempDir;

// One row of the reason table. The expected value is a sum of bits: 2 for user info, 4 for a
// quarantine that holds files or cannot be counted, so user info with 3 files gives 6. Parental
// control gives a plain 1 and the other two inputs add nothing to it. A 0 means there is nothing
// to keep.
struct ReasonCase {
  bool pcm, user;
  std::optional<uint64_t> count;
  uint64_t reason;
};

TEST(AGAppDeleteGuard, TheReasonOfEachState) {
  const ReasonCase cases[] = {
      {true, true, 5, 1},  {true, false, 0, 1},  {false, true, 0, 2},  {false, false, 3, 4}, {false, true, 3, 6},
      {false, false, 0, 0},
      // A count that cannot be told never reads as an empty quarantine.
      {false, false, std::nullopt, 4}, {false, true, std::nullopt, 6},
  };
  // The failing row is named by its inputs run together, with "none" for a missing count, as the
  // loop gives no other hint of which one it was.
  for (const auto& c : cases)
    EXPECT_EQ(AGAppDeleteGuard::reasonFor(c.pcm, c.user, c.count), c.reason)
        << c.pcm << c.user << (c.count ? std::to_string(*c.count) : "none");
}

class GuardTest : public ::testing::Test {
 protected:
  GuardTest() {
    app_ = platform::root::under(dir_.path(), "/Applications/Aegiron.app");
    users_ = platform::root::under(dir_.path(), "/Users");
    home_ = users_ + "/alice";
    // The Applications folder exists but the bundle in it does not, which is the state after the
    // user dragged it away. A test that wants the bundle present or in the trash makes it itself.
    fsys::create_directories(platform::root::under(dir_.path(), "/Applications"));
    fsys::create_directories(platform::root::inHome(home_, ".trash"));
    env_.appBundlePath = app_;
    env_.usersDir = users_;
    env_.isParentalControlEnabled = [this] { return pcm_; };
    env_.isUserInfoExist = [this] { return user_; };
    env_.countOfRecords = [this] { return count_; };
    env_.userHomeDir = [this] { return home_known_ ? std::optional<std::string>(home_) : std::nullopt; };
    env_.trashFolder = [] { return std::string("/.trash"); };
    env_.isMonitorAppRunning = [this] { return monitorRunning_; };
    env_.launchMonitorApp = [this] { ++launches_; return true; };
    env_.reportButtonClick = [this](int64_t id) { reported_.push_back(id); };
    env_.uninstallApp = [this] { ++uninstalls_; };
    env_.postNotification = [this](const platform::Dictionary& info) { posted_.push_back(info); };
    // Pauses are noted instead of slept, so the tests stay fast and can compare the exact
    // durations.
    env_.wait = [this](platform::clock::Duration d) { waits_.push_back(d); };
    // Notes the status and returns, so the test process lives on to check the uninstall branch.
    env_.exitProcess = [this](int status) { exitStatus_ = status; };
    // The bundles made by trashBundle() belong to the user running the tests, so by default the
    // owner matches.
    env_.ownerUid = ::geteuid();
  }
  // The bundle as the user dragged it to the trash.
  std::string trashBundle(mode_t mode = 0755) {
    // The mode is set by chmod after the folders are made, because creation is subject to the
    // umask: under 022 a new folder comes out as 0755, and the case of a group-writable 0775
    // bundle would test nothing.
    std::string b = platform::root::inHome(home_, ".trash") + "/Aegiron.app";
    fsys::create_directories(b + "/Contents");
    ::chmod(b.c_str(), mode);
    return b;
  }
  // A new guard is built for each run, so a change made to env_ between two runs takes effect.
  void run() { AGAppDeleteGuard(env_).checkAppExist(); }
  // at() throws when nothing was posted, which fails the test instead of reading past the end.
  uint64_t postedReason(size_t i = 0) const { return posted_.at(i)[kAGAppDeleteInterruptedReasonKey].uint64Value(); }

  TempDir dir_;
  std::string app_, users_, home_;
  AGAppDeleteGuardEnvironment env_;
  // With these defaults and a count of 0 the reason is 0, so a missing bundle leads to the
  // uninstall; a test changes what it needs to leave that branch.
  bool pcm_ = false, user_ = false, monitorRunning_ = true, home_known_ = true;
  std::optional<uint64_t> count_ = 0;
  int launches_ = 0, uninstalls_ = 0;
  // Stays empty until exitProcess is called, which keeps "never exited" apart from an exit with
  // status 0.
  std::optional<int> exitStatus_;
  std::vector<int64_t> reported_;
  std::vector<platform::Dictionary> posted_;
  std::vector<platform::clock::Duration> waits_;
};

TEST_F(GuardTest, NothingHappensWhileTheBundleIsThere) {
  fsys::create_directories(app_);
  // With an empty quarantine and no other reason this state would uninstall, so the presence of
  // the bundle is the one thing that prevents it here.
  count_ = 0;
  run();
  EXPECT_TRUE(posted_.empty());
  EXPECT_EQ(uninstalls_, 0);
}

TEST_F(GuardTest, QuarantinedFilesBringTheBundleBackAndLaunchTheMonitor) {
  trashBundle();
  // Two files give reason 4, not 2: the count decides whether the bit is set and does not enter
  // the value.
  count_ = 2;
  monitorRunning_ = false;
  platform::log::Capture log;
  run();
  EXPECT_TRUE(fsys::is_directory(app_ + "/Contents"));
  EXPECT_FALSE(fsys::exists(platform::root::inHome(home_, ".trash") + "/Aegiron.app"));
  EXPECT_EQ(launches_, 1);
  // The order counts as well as the durations, since the vector holds the waits as they were made.
  EXPECT_EQ(waits_, (std::vector<platform::clock::Duration>{std::chrono::milliseconds(100), std::chrono::seconds(1)}));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_EQ(postedReason(), 4u);
  // postedReason() reads through uint64Value(), so the stored kind is checked on its own.
  EXPECT_EQ(posted_[0][kAGAppDeleteInterruptedReasonKey].kind(), platform::Value::Kind::UInt64);
  // The error key is null after a move back that worked; the failing cases below expect a value
  // there.
  EXPECT_TRUE(posted_[0][kAGAppRestoreErrorKey].isNull());
  EXPECT_TRUE(log.contains("quarantine file count = 2"));
  EXPECT_TRUE(log.contains("reason = 4"));
  EXPECT_TRUE(log.contains("monitor not exist, launch monitor"));
  EXPECT_TRUE(log.contains("restore app, trashPath = " + platform::root::inHome(home_, ".trash") + "/Aegiron.app"));
  EXPECT_EQ(uninstalls_, 0);
}

TEST_F(GuardTest, ParentalControlModeGivesReasonOneWhateverElse) {
  trashBundle();
  pcm_ = true;
  // An unknown count would give 4 by itself, so a posted 1 shows that parental control wins.
  count_ = std::nullopt;
  run();
  EXPECT_EQ(postedReason(), 1u);
  EXPECT_EQ(launches_, 0) << "the monitor runs";
}

TEST_F(GuardTest, NothingToKeepUninstallsAndEndsTheDaemon) {
  trashBundle();
  platform::log::Capture log;
  run();
  EXPECT_EQ(reported_, (std::vector<int64_t>{kAGReportUninstall}));
  EXPECT_EQ(uninstalls_, 1);
  EXPECT_EQ(exitStatus_, 0);
  EXPECT_TRUE(posted_.empty());
  EXPECT_TRUE(log.contains("exit daemon."));
  // The bundle lies in the trash and could have been moved back, but the uninstall branch leaves
  // it there.
  EXPECT_FALSE(fsys::exists(app_));
}

TEST_F(GuardTest, AnUnreadableQuarantineNeverUninstalls) {
  trashBundle();
  count_ = std::nullopt;
  run();
  EXPECT_EQ(uninstalls_, 0);
  // Tests that the optional is empty; a recorded status of 0 would fail here too.
  EXPECT_FALSE(exitStatus_);
  EXPECT_EQ(postedReason(), 4u);
  EXPECT_TRUE(fsys::exists(app_));
}

TEST_F(GuardTest, AFailedMoveBackIsSaidInTheNotification) {
  count_ = 1;
  user_ = true;
  platform::log::Capture log;
  run();  // nothing in the trash
  ASSERT_EQ(posted_.size(), 1u);
  // The reason is still 2 + 4 although nothing could be restored: the failed move adds an error
  // and does not replace the reason.
  EXPECT_EQ(postedReason(), 6u);
  EXPECT_FALSE(posted_[0][kAGAppRestoreErrorKey].isNull());
  EXPECT_TRUE(log.contains("error = "));
}

TEST_F(GuardTest, OnlyTheDaemonsOwnBundleIsMovedBack) {
  count_ = 1;
  trashBundle(0775);  // writable by the group: anybody of it could have changed what would run
  run();
  EXPECT_FALSE(fsys::exists(app_));
  ASSERT_EQ(posted_.size(), 1u);
  EXPECT_FALSE(posted_[0][kAGAppRestoreErrorKey].isNull());

  // Cleared so that at(0) below reads the second run's notification and not the first one's.
  posted_.clear();
  fsys::remove_all(platform::root::inHome(home_, ".trash") + "/Aegiron.app");
  trashBundle();
  // The expected owner is changed instead of the bundle's, as giving a folder to another user
  // would need root. The mode is back to 0755, so the owner alone is wrong.
  env_.ownerUid = ::geteuid() + 1;  // made by another user
  run();
  EXPECT_FALSE(fsys::exists(app_));
  EXPECT_FALSE(posted_.at(0)[kAGAppRestoreErrorKey].isNull());
}

TEST_F(GuardTest, WithoutAKnownHomeTheOneTrashHoldingTheBundleIsUsed) {
  home_known_ = false;
  // A second user with an empty trash: the guard has to pick the folder that holds the bundle, not
  // just the first trash it meets.
  fsys::create_directories(users_ + "/bob/.trash");
  trashBundle();
  count_ = 1;
  run();
  EXPECT_TRUE(fsys::exists(app_));
  EXPECT_TRUE(posted_.at(0)[kAGAppRestoreErrorKey].isNull());
}

TEST_F(GuardTest, AMissingCollaboratorFailsTheBuildNamingIt) {
  using Env = AGAppDeleteGuardEnvironment;
  // Each entry empties one field, by clear() for a path and nullptr for a function, next to the
  // name the failure has to give. A new required field needs its own entry here.
  const std::vector<std::pair<const char*, std::function<void(Env&)>>> cases = {
      {"appBundlePath", [](Env& e) { e.appBundlePath.clear(); }},
      {"usersDir", [](Env& e) { e.usersDir.clear(); }},
      {"isParentalControlEnabled", [](Env& e) { e.isParentalControlEnabled = nullptr; }},
      {"isUserInfoExist", [](Env& e) { e.isUserInfoExist = nullptr; }},
      {"countOfRecords", [](Env& e) { e.countOfRecords = nullptr; }},
      {"userHomeDir", [](Env& e) { e.userHomeDir = nullptr; }},
      {"trashFolder", [](Env& e) { e.trashFolder = nullptr; }},
      {"isMonitorAppRunning", [](Env& e) { e.isMonitorAppRunning = nullptr; }},
      {"launchMonitorApp", [](Env& e) { e.launchMonitorApp = nullptr; }},
      {"reportButtonClick", [](Env& e) { e.reportButtonClick = nullptr; }},
      {"uninstallApp", [](Env& e) { e.uninstallApp = nullptr; }},
      {"postNotification", [](Env& e) { e.postNotification = nullptr; }},
      {"wait", [](Env& e) { e.wait = nullptr; }},
      {"exitProcess", [](Env& e) { e.exitProcess = nullptr; }},
  };
  platform::testing::expectEachFieldRequired<AGAppDeleteGuard>(env_, cases);
}

TEST(AGAppDeleteGuardSetting, TheTrashFolderComesFromTheDaemonsDefaults) {
  TempDir root;
  platform::root::ScopedRoot scoped(root.path());
  // Read before anything is stored, so this is the built-in default.
  EXPECT_EQ(AGAppDeleteGuard::trashFolderSetting(), "/.trash");
  auto defaults = platform::defaults::UserDefaults::forDaemon(kAGDaemonDefaultsId);
  // An accepted value is absolute, has no ".." and no empty component, and is more than "/". The
  // good value comes first, so the bad one after it shows that the fallback is the default and not
  // the last good setting.
  const std::pair<const char*, const char*> cases[] = {
      {"/.local/share/Trash/files", "/.local/share/Trash/files"},
      {"/../../etc", "/.trash"},
      {"relative", "/.trash"},
      {"/a//b", "/.trash"},
      {"/", "/.trash"},
  };
  for (auto [value, expected] : cases) {
    ASSERT_TRUE(defaults->set(kAGTrashFolderKey, platform::Value(value)).ok());
    EXPECT_EQ(AGAppDeleteGuard::trashFolderSetting(), expected) << value;
  }
}

}  // namespace
