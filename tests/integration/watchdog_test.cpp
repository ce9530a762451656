// The monitor watchdog of the real daemon: a killed monitor comes back within one period (10 s of
// the system clock, so the first test takes about that long), as the console user; the device
// deletion is taken only from root.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "platform/plist/Plist.h"
#include "platform/proc/ProcFs.h"
#include "tests/integration/DaemonFixture.h"
#include "tests/integration/SystemTestSupport.h"
#include "platform/root/Root.h"

using integration::ClientSpec;
using integration::DaemonFixture;
using platform::Value;
using namespace integration::system;

namespace {

constexpr std::chrono::seconds kPeriod{10};

class Watchdog : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(fx.root().c_str(), 0755);
    home = fx.path("/Users/alice");
    mkdirAs(fx.path("/Users"));
    mkdirAs(home, kAlice);
    writeAs(codeTxt(), "ENROLMENT", kAlice);
    setConsoleUser(fx, kAlice);
    // A team user is registered.
    stdfs::create_directories(stdfs::path(userInfo()).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(userInfo(), Value(platform::Dictionary{{"userName", "team"}}),
                                           platform::plist::Format::Xml)
                    .ok());
    // The monitor login item: its stand-in, signed as the monitor.
    monitorExe = fx.path("/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app/Contents/MacOS/AGMonitor");
    const std::string monitor = fx.path("/Applications/Aegiron.app/Contents/Library/LoginItems/AGMonitor.app");
    stdfs::create_directories(monitor + "/Contents");
    ASSERT_TRUE(platform::plist::writeFile(monitor + "/Contents/Info.plist",
                                           Value(platform::Dictionary{{"CFBundleIdentifier", "com.veltrano.Aegiron.monitor"},
                                                                      {"CFBundleExecutable", "AGMonitor"}}),
                                           platform::plist::Format::Xml)
                    .ok());
    copyProgram(monitorStandin(), monitorExe);
    signAsMaker(monitorExe, "com.veltrano.Aegiron.monitor");
    // The poster of the device deletion: the probe signed as the application.
    poster = fx.path("/opt/poster/Aegiron");
    copyProgram(probeExecutable(), poster);
    signAsMaker(poster, "com.veltrano.Aegiron");
    unsignedPoster = fx.path("/opt/unsigned/Aegiron");
    copyProgram(probeExecutable(), unsignedPoster);
  }
  void TearDown() override {
    // The daemon first, so that it starts no monitor after the last one is gone.
    fx.stopDaemon();
    for (auto& [pid, uid] : monitors()) ::kill(pid, SIGKILL);
  }
  std::string codeTxt() const { return platform::root::inHome(home, "Library/Application Support/Aegiron/code.txt"); }
  std::string userInfo() const { return fx.path("/Library/Application Support/Aegiron/AGCommon/userinfo.plist"); }
  // The monitors running from the bundle, by pid, with the uid each runs as.
  std::map<pid_t, uid_t> monitors() {
    std::map<pid_t, uid_t> out;
    for (const auto& p : platform::proc::ProcFs().list())
      if (p.path == monitorExe) out[p.pid] = p.uid;
    return out;
  }
  // Posts "DeleteDeviceNotify" from program run as uid and waits until the daemon has written
  // daemonLine once more (none: only until it was posted).
  void postDeletion(const std::string& program, uid_t uid, const std::string& daemonLine) {
    size_t before = daemonLine.empty() ? 0 : count(daemonLine);
    auto child = spawn(fx.root(), program, {"post", "DeleteDeviceNotify"}, uid);
    ASSERT_TRUE(child);
    ASSERT_EQ(firstLine(*child), "posted");
    if (!daemonLine.empty()) {
      EXPECT_TRUE(fx.daemonLog().waitFor([&](auto&) { return count(daemonLine) > before; })) << daemonLine;
    }
    child->closeStdin();
    child->waitForExit();
  }
  // The daemon's log lines that mention text, for a failure's message.
  std::string said(const std::string& text) {
    std::string out;
    for (auto& l : fx.daemonLog().messages())
      if (l.find(text) != std::string::npos) out += l + "\n";
    return out;
  }
  size_t count(const std::string& text) {
    size_t n = 0;
    for (auto& l : fx.daemonLog().messages()) n += l.find(text) != std::string::npos;
    return n;
  }

  DaemonFixture fx;
  std::string home, monitorExe, poster, unsignedPoster;
};

TEST_F(Watchdog, RelaunchesAKilledMonitorAsTheUserAndHonoursOnlyRootsDeletion) {
  ASSERT_TRUE(fx.startDaemon());
  auto app = fx.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");
  app->send(kAGMsgUserHomePath, Value(home));
  ASSERT_TRUE(fx.daemonLog().waitForLine("start monitor app"));
  // Another user names her own home: refused, and the monitor is still started as the console user.
  const std::string bobHome = fx.path("/Users/bob");
  mkdirAs(bobHome, kBob);
  ClientSpec bobsApp = ClientSpec::app();
  bobsApp.uid = kBob;
  auto bob = fx.startClient(bobsApp);
  ASSERT_EQ(bob->test(), "OK");
  bob->send(kAGMsgUserHomePath, Value(bobHome));
  ASSERT_TRUE(fx.daemonLog().waitForLine("refused: message 620 from user " + std::to_string(kBob)));

  // A monitor that runs and is killed: the next check, at most one period later, starts one again,
  // as the console user, though another user runs one of his own.
  auto bobsMonitor = spawn(fx.root(), monitorExe, {}, kBob);
  auto monitor = spawn(fx.root(), monitorExe, {});
  ASSERT_TRUE(monitor && bobsMonitor);
  ASSERT_TRUE(waitUntil([&] { return monitors().size() == 2; }));
  monitor->kill();
  monitor->waitForExit();
  auto alices = [&] {
    std::vector<pid_t> pids;
    for (auto& [pid, uid] : monitors())
      if (uid == kAlice) pids.push_back(pid);
    return pids;
  };
  ASSERT_TRUE(waitUntil([&] { return alices().size() == 1; }, kPeriod + std::chrono::seconds(15)))
      << "started again within one period as the console user; the daemon said:\n" << said("monitor");
  EXPECT_NE(alices()[0], monitor->pid());
  EXPECT_EQ(monitors().count(bobsMonitor->pid()), 1u);
  EXPECT_TRUE(fx.daemonLog().waitForLine("monitor not running"));
  EXPECT_TRUE(fx.daemonLog().waitForLine("open monitor"));

  // Not root: another user's process, a program that is not the product's, or even the console
  // user's own application. Each user's first is logged, the rest of the minute only counted; the
  // daemon takes them in order, so Alice's line comes after Bob's second.
  const std::string ignored = "is not root's: ignored";
  postDeletion(unsignedPoster, kBob, "(uid " + std::to_string(kBob) + ") " + ignored);
  postDeletion(poster, kBob, "");
  postDeletion(poster, kAlice, "(uid " + std::to_string(kAlice) + ") " + ignored);
  EXPECT_EQ(count(ignored), 2u);
  EXPECT_TRUE(stdfs::exists(codeTxt()));
  EXPECT_TRUE(stdfs::exists(userInfo()));

  // Root: the team user and the enrolment file are gone. The line comes just before the removal.
  postDeletion(poster, 0, "remove code txt: " + codeTxt());
  EXPECT_TRUE(waitUntil([&] { return !stdfs::exists(codeTxt()); }));
  EXPECT_FALSE(stdfs::exists(userInfo()));
}

TEST_F(Watchdog, TheDeviceDeletedMessageForgetsTheUserAndTheEnrolmentFile) {
  ASSERT_TRUE(fx.startDaemon());
  auto app = fx.startClient(ClientSpec::app());
  ASSERT_EQ(app->test(), "OK");
  app->send(kAGMsgUserHomePath, Value(home));
  ASSERT_TRUE(fx.daemonLog().waitForLine("home path: " + home));
  auto monitor = fx.startClient(ClientSpec::monitor());
  ASSERT_EQ(monitor->test(), "OK");
  monitor->send(kAGMsgDeviceDeleted, Value(kAGEmptyMessage));
  ASSERT_TRUE(fx.daemonLog().waitForLine("recevied msg, device delete"));
  ASSERT_TRUE(fx.daemonLog().waitForLine("remove code txt: " + codeTxt()));
  EXPECT_TRUE(waitUntil([&] { return !stdfs::exists(codeTxt()); }));
  EXPECT_FALSE(stdfs::exists(userInfo()));
}

}  // namespace
