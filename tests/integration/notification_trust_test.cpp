// Every distributed notification the daemon and the stand-ins of the monitor and the updater act
// on, posted by an ordinary user who is not the program's own: nothing stops, starts or changes.
// The daemon, the helper, the supervisor and the content filter observe no other name. The same
// posts from root (or, for the stand-ins' test commands, from the program's own user) are obeyed.
#include <gtest/gtest.h>

#include "peers/AGMonitor/support/PeerSupport.h"
#include "platform/plist/Plist.h"
#include "platform/root/Root.h"
#include "tests/integration/DaemonFixture.h"
#include "tests/integration/SystemTestSupport.h"

using integration::DaemonFixture;
using platform::Value;
using namespace integration::system;

namespace {

class NotificationTrust : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(fx.root().c_str(), 0755);
    mkdirAs(platform::root::path("/Users"));
    mkdirAs(platform::root::homeOf("alice"), kAlice);
    codeTxt = platform::root::homeOf("alice") + "/Library/Application Support/Aegiron/code.txt";
    writeAs(codeTxt, "ENROLMENT", kAlice);
    setConsoleUser(fx, kAlice);
    userInfo = platform::root::path("/Library/Application Support/Aegiron/AGCommon/userinfo.plist");
    stdfs::create_directories(stdfs::path(userInfo).parent_path());
    ASSERT_TRUE(platform::plist::writeFile(userInfo, Value(platform::Dictionary{{"userName", "team"}}),
                                           platform::plist::Format::Xml)
                    .ok());
    // The folder of the notifications' sockets, as the system's start makes it for every user.
    mkdirAs(platform::root::runPath("distnote"), 0, 01777);
    // The stand-ins of root and of Alice keep one record each program.
    for (const char* program : {"AGMonitor", "AGUpdate"}) {
      mkdirAs(peer::folderFor(program), 0, 01777);
      writeAs(peer::recordPathFor(program), "", 0, 0666);
    }
  }
  void TearDown() override {
    fx.stopDaemon();
    for (auto& p : programs)
      if (p && p->isRunning()) p->kill();
  }
  size_t recorded(const std::string& program, const std::string& line) {
    size_t n = 0;
    for (auto& l : peer::Recorder::lines(program)) n += l == line;
    return n;
  }
  size_t recordedStart(const std::string& program, const std::string& prefix) {
    size_t n = 0;
    for (auto& l : peer::Recorder::lines(program)) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  void post(uid_t uid, std::vector<std::string> args) {
    args.insert(args.begin(), "post");
    auto child = spawn(fx.root(), probeExecutable(), args, uid);
    ASSERT_TRUE(child);
    ASSERT_EQ(firstLine(*child), "posted");
    child->closeStdin();
    child->waitForExit();
  }

  DaemonFixture fx;
  std::string codeTxt, userInfo;
  std::vector<std::shared_ptr<platform::proc::Child>> programs;
};

TEST_F(NotificationTrust, AnOrdinaryUsersPostsStopAndChangeNothing) {
  ASSERT_TRUE(fx.startDaemon());
  auto rootsMonitor = spawn(fx.root(), monitorStandin(), {});
  auto alicesMonitor = spawn(fx.root(), monitorStandin(), {}, kAlice);
  auto alicesUpdater = spawn(fx.root(), binDir() + "/AGUpdate", {"AGUpdateAppRuningAppUpgrade"}, kAlice);
  programs = {rootsMonitor, alicesMonitor, alicesUpdater};
  ASSERT_TRUE(rootsMonitor && alicesMonitor && alicesUpdater);
  // Each observes before it greets the daemon (refused or not: these copies are not signed).
  ASSERT_TRUE(waitUntil([&] { return recordedStart("AGMonitor", "daemon") == 2 && recordedStart("AGUpdate", "daemon") == 1; }));

  const std::string fromBob = " from uid " + std::to_string(kBob);
  struct Case {
    std::vector<std::string> post;  // name, then user-info pairs
    std::string program;            // whose record says it was seen and ignored (none: not recorded)
  };
  const std::vector<Case> cases = {
      {{"AGMonitorTestCommand", "command=exit"}, ""},
      {{"AGUpdateTestCommand", "command=exit"}, ""},
      {{"DeleteDeviceNotify"}, ""},
      {{"MonitorNeedExitNotify"}, "AGMonitor"},
      {{"didScriptGrantingNotification"}, "AGMonitor"},
  };
  for (const auto& c : cases) post(kBob, c.post);

  // Each program takes its datagrams in order: once it has dealt with the last of Bob's, it has
  // dealt with all of them.
  EXPECT_TRUE(fx.daemonLog().waitForLine("DeleteDeviceNotify from pid"));
  EXPECT_TRUE(fx.daemonLog().waitForLine("(uid " + std::to_string(kBob) + ") is not root's: ignored"));
  for (const auto& c : cases) {
    if (c.program.empty()) continue;
    EXPECT_TRUE(waitUntil([&] { return recorded(c.program, "ignored " + c.post[0] + fromBob) == 2; })) << c.post[0];
  }
  post(kAlice, {"AGUpdateTestCommand", "command=hello"});  // the updater's own user: taken
  EXPECT_TRUE(waitUntil([&] { return recorded("AGUpdate", "command hello") == 1; }));

  EXPECT_TRUE(rootsMonitor->isRunning());
  EXPECT_TRUE(alicesMonitor->isRunning());
  EXPECT_TRUE(alicesUpdater->isRunning());
  EXPECT_EQ(recorded("AGMonitor", "notification didScriptGrantingNotification"), 0u);
  EXPECT_EQ(recordedStart("AGMonitor", "command"), 0u);
  EXPECT_EQ(recorded("AGUpdate", "command exit"), 0u);
  EXPECT_TRUE(stdfs::exists(codeTxt));
  EXPECT_TRUE(stdfs::exists(userInfo));

  // Root's word ends every user's monitor.
  post(0, {"MonitorNeedExitNotify"});
  EXPECT_TRUE(rootsMonitor->waitForExit(std::chrono::steady_clock::now() + integration::kWait));
  EXPECT_TRUE(alicesMonitor->waitForExit(std::chrono::steady_clock::now() + integration::kWait));
}

}  // namespace
