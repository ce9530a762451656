// The watchdog on the virtual clock, with the main run loop turned by the test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "platform/log/Log.h"
#include "platform/runloop/RunLoop.h"
#include "Tools/AGDaemon/AGDaemon/MainService/Task/AGTimingTask.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"
#include "platform/root/Root.h"
#include "platform/testing/ExpectEachFieldRequired.h"

namespace stdfs = std::filesystem;
using platform::clock::seconds;
using platform::runloop::RunLoop;

namespace {

// Passed with each message sent straight to the task; the tests build the task without a service,
// so no message table stands between them and didReceiveMessageId.
const AGPeerIdentity kRootSender = AGPeerIdentity::ofUser(0, 0);


// Counts lines that contain the text, not occurrences, and matches anywhere in a line. A short
// text therefore also counts longer messages that include it, which the many-threads test has to
// subtract.
size_t count(const std::vector<std::string>& lines, const std::string& text) {
  return size_t(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(text) != std::string::npos; }));
}

class TimingTaskTest : public ::testing::Test {
 protected:
  // Each test gets its own root folder with a home, an enrolment file and a notification centre
  // inside it, so nothing is read from or removed in the real home.
  void SetUp() override {
    dir = platform::testing::makeTempFolder("agtiming");
    home = platform::root::under(dir, "/Users/alice");
    stdfs::create_directories(platform::root::inHome(home, "Library/Application Support/Aegiron"));
    std::ofstream(codeTxt()) << "CODE";
    center = std::make_unique<platform::notify::DistributedNotificationCenter>(dir + "/distnote");
  }
  void TearDown() override {
    // The task goes before the folder is removed, because the centre it observes works in a
    // subfolder of it.
    task.reset();
    stdfs::remove_all(dir);
  }
  std::string codeTxt() const { return platform::root::inHome(home, "Library/Application Support/Aegiron/code.txt"); }

  AGTimingTaskEnvironment environment() {
    AGTimingTaskEnvironment env;
    env.isUserInfoExist = [this] { return userInfo.load(); };
    env.deleteUserInfo = [this] {
      userInfo = false;
      ++deletions;
    };
    // An empty optional stands for a daemon that has stored no home folder.
    env.userHomeDir = [this]() -> std::optional<std::string> {
      if (!homeKnown) return std::nullopt;
      return home;
    };
    env.isMonitorRunning = [this] { return monitorRunning.load(); };
    // Counts attempts, failed ones included. A successful launch also marks the monitor as
    // running, so the next check finds it and launches nothing until a test clears the flag.
    env.launchMonitor = [this]() -> platform::Status {
      ++launches;
      if (launchFails) return platform::Error::withDescription("test", 1, "cannot launch");
      monitorRunning = true;
      return {};
    };
    // Trust is decided by uid alone here, so a test switches its own process between trusted and
    // untrusted by changing trustedUid.
    env.mayDeleteDevice = [this](pid_t, uid_t uid) { return uid == trustedUid; };
    env.runLoop = &RunLoop::main();
    env.notificationCenter = center.get();
    return env;
  }
  void make() { task = std::make_unique<AGTimingTask>(environment(), nullptr); }
  // One turn of the main run loop: posted blocks and due timers run.
  void turn() { RunLoop::main().runUntil([] { return true; }); }
  // Turns the loop until pred holds (the shared wait's real-time deadline ends a failing test).
  bool turnUntil(const std::function<bool()>& pred) {
    // The condition is tested before and after the turn, so one that holds already costs no turn
    // and one met by the turn is seen at once.
    return platform::testing::eventually([&] {
      if (pred()) return true;
      turn();
      return pred();
    });
  }
  // Advancing the virtual clock only makes the timer due; its callback runs in the turn that
  // follows, on the test's own thread.
  void tick(double s) {
    vc->advance(seconds(s));
    turn();
  }

  // Declared before the task, so the clock outlives it: members are destroyed in reverse order.
  std::shared_ptr<platform::clock::VirtualClock> vc = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped{vc};
  platform::log::Capture log;
  std::string dir, home;
  // The defaults describe a registered user with no monitor running, the state in which a check
  // launches.
  std::atomic<bool> userInfo{true}, monitorRunning{false}, launchFails{false}, homeKnown{true};
  std::atomic<int> launches{0}, deletions{0};
  uid_t trustedUid = 4321;
  std::unique_ptr<platform::notify::DistributedNotificationCenter> center;
  std::unique_ptr<AGTimingTask> task;  // after the centre it observes, so that it goes first
};

// The advances add up: 9.9 s gives no check, 0.1 s more reaches 10 s and launches, the check at 20
// s finds the monitor running, and the one at 30 s finds it gone and launches again, which makes
// 2.
TEST_F(TimingTaskTest, WatchesEveryTenSecondsFromTheStart) {
  make();
  task->start();
  EXPECT_TRUE(task->hasTimer());
  EXPECT_TRUE(task->isStarted());
  EXPECT_TRUE(log.contains("start monitor app"));
  struct Step {
    double advance;
    bool monitorExits;
    int launches;
  } steps[] = {
      {9.9, false, 0},  // the first check is 10 s after the start
      {0.1, false, 1},  // not running: launched
      {10, false, 1},   // running: nothing
      {10, true, 2},    // gone again: launched at the next tick
  };
  for (const auto& s : steps) {
    // Cleared before the tick, so that this step's check already sees the monitor gone.
    if (s.monitorExits) monitorRunning = false;
    tick(s.advance);
    EXPECT_EQ(launches, s.launches) << "after " << s.advance << " s";
  }
  auto lines = log.lines();
  EXPECT_EQ(count(lines, "monitor not running"), 2u);
  EXPECT_EQ(count(lines, "open monitor"), 2u) << "a tick with the monitor running logs nothing";
}

TEST_F(TimingTaskTest, MessagesFromManyThreadsAtOnceMakeOneTimer) {
  make();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([this] { task->didReceiveMessageId(kAGMsgStartWatchMonitor, platform::Value("x"), 9, kRootSender); });
  for (auto& t : threads) t.join();
  // Starts posted from the other threads wait on the main queue until this turn runs them one
  // after another.
  turn();
  auto lines = log.lines();
  EXPECT_EQ(count(lines, "recevied msg, start monitor app"), 8u);
  // The 8 "recevied msg" lines contain this text too, so 9 matches less 8 leave the single line
  // written when the timer was made.
  EXPECT_EQ(count(lines, "start monitor app") - 8, 1u) << "one start";
  // Of 8 starts the first makes the timer and the other 7 find it.
  EXPECT_EQ(count(lines, "timer has started..."), 7u);
  tick(10);
  EXPECT_EQ(launches, 1) << "a second timer would have launched again";

  task->didReceiveMessageId(kAGMsgStopWatchMonitor, platform::Value(), 9, kRootSender);
  // No turn comes between the message and this check: the stop has to be complete when the call
  // returns.
  EXPECT_FALSE(task->hasTimer());
  monitorRunning = false;
  tick(10);
  EXPECT_EQ(launches, 1) << "no timer is left after the stop";
}

TEST_F(TimingTaskTest, WithoutATeamUserTheWatchStaysIdleUntilAStartAfterRegistration) {
  userInfo = false;
  make();
  task->start();
  EXPECT_FALSE(task->hasTimer());
  EXPECT_FALSE(task->isStarted());
  // Three intervals pass, so a timer made in spite of the missing user would have had time to
  // launch.
  tick(30);
  EXPECT_EQ(launches, 0);
  userInfo = true;
  task->didReceiveMessageId(kAGMsgStartWatchMonitor, platform::Value(), 2, kRootSender);
  EXPECT_TRUE(task->hasTimer());
  // A team user that disappears leaves the timer ticking without effect.
  userInfo = false;
  // The user is looked up at each check, not only at the start, so this due check does nothing
  // though the monitor is not running.
  tick(10);
  EXPECT_TRUE(task->hasTimer());
  EXPECT_EQ(launches, 0);
}

TEST_F(TimingTaskTest, DeviceDeletedForgetsTheUserRemovesTheEnrolmentFileAndStops) {
  struct Case {
    const char* name;
    bool watching;
    bool homeKnown;
    bool fileRemoved;
  } cases[] = {
      {"watching", true, true, true},
      {"idle", false, true, true},
      {"no stored home", true, false, false},
  };
  for (const auto& c : cases) {
    // Written again for each case, since the case before may have removed it; the user is restored
    // for the same reason.
    std::ofstream(codeTxt()) << "CODE";
    userInfo = true;
    homeKnown = c.homeKnown;
    deletions = 0;
    make();
    if (c.watching) task->start();
    task->didReceiveMessageId(kAGMsgDeviceDeleted, platform::Value(), 5, kRootSender);
    EXPECT_EQ(deletions, 1) << c.name;
    EXPECT_FALSE(task->hasTimer()) << c.name;
    EXPECT_FALSE(task->isStarted()) << c.name;
    // Without a stored home the file cannot be located and stays, yet the user is forgotten and
    // the watch ends all the same.
    EXPECT_EQ(!stdfs::exists(codeTxt()), c.fileRemoved) << c.name;
    EXPECT_EQ(log.contains("remove code txt: " + codeTxt()), c.fileRemoved) << c.name;
    // Lines left from this case would otherwise satisfy the log check of the next.
    log.clear();
    task.reset();
  }
}

TEST_F(TimingTaskTest, TheEnrolmentFileIsNotReachedThroughALink) {
  // The user swaps a folder on the way for a link to another place holding a "code.txt".
  std::string elsewhere = dir + "/elsewhere";
  stdfs::create_directories(elsewhere + "/Aegiron");
  std::ofstream(elsewhere + "/Aegiron/code.txt") << "NOT THE USER'S";
  stdfs::remove_all(platform::root::inHome(home, "Library/Application Support"));
  // The link replaces a folder in the middle of the path, so the last parts, "Aegiron/code.txt",
  // still exist behind it and a removal that followed links would succeed.
  stdfs::create_directory_symlink(elsewhere, platform::root::inHome(home, "Library/Application Support"));
  make();
  task->deleteDevice();
  EXPECT_TRUE(stdfs::exists(elsewhere + "/Aegiron/code.txt"));
  EXPECT_TRUE(log.contains("error = "));
  // The failed removal does not keep the team user registered.
  EXPECT_EQ(deletions, 1);
}

TEST_F(TimingTaskTest, ALaunchErrorIsLogged) {
  launchFails = true;
  make();
  // Called directly, without a timer or a check, so the log holds only what the launch itself
  // writes; "open monitor" is expected even after the error.
  task->launchMonitor();
  auto lines = log.lines();
  EXPECT_EQ(count(lines, "error = "), 1u);
  EXPECT_EQ(count(lines, "cannot launch"), 1u);
  EXPECT_EQ(count(lines, "open monitor"), 1u);
}

TEST_F(TimingTaskTest, DeleteDeviceNotifyIsObeyedOnlyFromATrustedSender) {
  make();
  task->start();
  // One more than the real uid can never equal it, whoever runs the test.
  trustedUid = ::getuid() + 1;  // this process is not trusted
  ASSERT_TRUE(center->post(kAGDeleteDeviceNotify).ok());
  // Waiting for the "ignored" line proves that the notification arrived; without it the checks
  // below would pass merely because nothing had been delivered yet.
  ASSERT_TRUE(turnUntil([&] { return log.contains("ignored"); }));
  EXPECT_EQ(deletions, 0);
  EXPECT_TRUE(stdfs::exists(codeTxt()));
  EXPECT_TRUE(task->hasTimer());

  trustedUid = ::getuid();
  ASSERT_TRUE(center->post(kAGDeleteDeviceNotify).ok());
  ASSERT_TRUE(turnUntil([&] { return deletions.load() == 1; }));
  // The count rises inside deleteUserInfo, which need not be the last step, so one more turn runs
  // whatever is still posted before the file and timer are checked.
  turn();
  EXPECT_FALSE(stdfs::exists(codeTxt()));
  EXPECT_FALSE(task->hasTimer());
}

// A collaborator left out is refused when the task is built, naming it, instead of the watch
// quietly doing without (never starting, never launching, never hearing "DeleteDeviceNotify").
TEST_F(TimingTaskTest, AnEnvironmentWithoutACollaboratorIsRefused) {
  // Each case clears one field of an otherwise complete environment, so a refusal can only come
  // from that field, and its name is what the error has to mention.
  const std::vector<std::pair<const char*, std::function<void(AGTimingTaskEnvironment&)>>> cases = {
      {"isUserInfoExist", [](AGTimingTaskEnvironment& e) { e.isUserInfoExist = nullptr; }},
      {"deleteUserInfo", [](AGTimingTaskEnvironment& e) { e.deleteUserInfo = nullptr; }},
      {"userHomeDir", [](AGTimingTaskEnvironment& e) { e.userHomeDir = nullptr; }},
      {"isMonitorRunning", [](AGTimingTaskEnvironment& e) { e.isMonitorRunning = nullptr; }},
      {"launchMonitor", [](AGTimingTaskEnvironment& e) { e.launchMonitor = nullptr; }},
      {"mayDeleteDevice", [](AGTimingTaskEnvironment& e) { e.mayDeleteDevice = nullptr; }},
      {"runLoop", [](AGTimingTaskEnvironment& e) { e.runLoop = nullptr; }},
      {"notificationCenter", [](AGTimingTaskEnvironment& e) { e.notificationCenter = nullptr; }},
  };
  platform::testing::expectEachFieldRequired<AGTimingTaskEnvironment>(
      environment(), cases, [](AGTimingTaskEnvironment env) { AGTimingTask refused(std::move(env), nullptr); });
}

}  // namespace
