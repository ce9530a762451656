// The monitor's and the updater's stand-ins as separate programs, against a scripted daemon in the
// test's own root: what they answer, what they record and the commands they take.
#include "aegiron_build_paths.h"
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "App/Testing/FakeDaemon.h"
#include "App/Testing/NotificationWaiter.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/AGPCMCommonManager.h"
#include "peers/AGMonitor/support/PeerSupport.h"
#include "platform/app/ConsoleUser.h"
#include "platform/testing/TempFolder.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/proc/Child.h"
#include "platform/root/Root.h"

using platform::Dictionary;
using platform::Value;

namespace {

// Upper bound for waits that are expected to succeed; they return as soon as the awaited thing
// happens, so a passing run does not spend it. Checks that nothing arrives run to their full
// length and use 100 ms or 600 ms instead.
constexpr auto kWait = std::chrono::seconds(10);

class StandinTest : public ::testing::Test {
 protected:
  // The root and the console user are in place before the daemon is made, so the daemon starts
  // inside the test's own folder.
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    root = std::make_unique<platform::root::ScopedRoot>(tmp.path());
    user = std::make_unique<platform::app::ScopedConsoleUser>("demo");
    daemon = std::make_unique<FakeDaemon>();
    ASSERT_TRUE(daemon->listening());
  }
  // The program goes first, while the daemon it talks to still exists, and the rest is undone in
  // reverse order of SetUp. child is null in a test that never called start(), and a program that
  // already ended by itself is left alone.
  void TearDown() override {
    if (child && child->isRunning()) {
      child->terminate();
      child->waitForExit();
    }
    daemon.reset();
    user.reset();
    root.reset();
  }
  // An ASSERT that fails in here only leaves this helper; the calling test goes on with its next
  // line.
  void start(const char* program, std::vector<std::string> args) {
    platform::proc::SpawnOptions options;
    options.path = program;
    options.argv = {program};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    // The scoped root and user hold in this process only; the program is a separate one and gets
    // the same two settings through its environment.
    options.environment = std::vector<std::string>{"AEGIRON_ROOT=" + tmp.path(), "AEGIRON_CONSOLE_USER=demo"};
    options.stdinMode = platform::proc::Stdio::Null;
    auto spawned = platform::proc::Child::spawn(std::move(options));
    ASSERT_TRUE(spawned);
    child = spawned.value();
    ASSERT_TRUE(daemon->waitForTestCalls(1));  // its greeting
  }
  // Waits until the program recorded a line starting with prefix.
  bool recorded(const std::string& program, const std::string& prefix) {
    // The whole record is read again on each round, so a line written before the call counts too.
    // Nothing in the fixture notifies cv: the timed wait is just the pause of about 20 ms between
    // rounds.
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      for (auto& l : peer::Recorder::lines(program))
        if (l.rfind(prefix, 0) == 0) return true;
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    return false;
  }
  // Whether the program has recorded such a line by now.
  static bool hasRecorded(const std::string& program, const std::string& prefix) {
    // One look, without waiting. A false result proves that a line is absent only once the program
    // has ended.
    for (auto& l : peer::Recorder::lines(program))
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
  // after is how many envelopes with this id to pass over: 0 takes the first answer, 1 the second,
  // which a test needs when it sends the same message twice.
  std::optional<FakeEnvelope> answer(uint64_t id, size_t after = 0) { return daemon->waitForEnvelope(id, after, kWait); }
  // Returns once the notification is posted, not once the program has acted on it; callers wait
  // for the effect.
  void command(const std::string& program, Dictionary info) {
    ASSERT_TRUE(platform::notify::DistributedNotificationCenter::defaultCenter().post(
        peer::commandNotificationFor(program), {}, info));
  }

  platform::testing::TempDir tmp;
  std::unique_ptr<platform::root::ScopedRoot> root;
  std::unique_ptr<platform::app::ScopedConsoleUser> user;
  std::unique_ptr<FakeDaemon> daemon;
  std::shared_ptr<platform::proc::Child> child;
  std::mutex mu;
  std::condition_variable cv;
};

}  // namespace

TEST_F(StandinTest, TheMonitorAnswersTheBridgeFromItsScript) {
  start(AG_MONITOR_EXECUTABLE, {"AGAppRunningNormal"});
  EXPECT_TRUE(recorded("AGMonitor", "launch AGAppRunningNormal"));
  EXPECT_TRUE(recorded("AGMonitor", "daemon OK"));

  // Defaults: the switch is accepted and the status says it is on.
  ASSERT_TRUE(daemon->send(kAGMsgPCFilterSwitch, Value(true), kAGNodeMonitor));
  auto on = answer(kAGMsgPCFilterSwitch);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->fromNode, kAGNodeMonitor);
  EXPECT_EQ(on->msgData, Value("xpc_empty_message"));
  ASSERT_TRUE(daemon->send(kAGMsgPCFilterStatus, Value("xpc_empty_message"), kAGNodeMonitor));
  auto status = answer(kAGMsgPCFilterStatus);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->msgData, Value(Dictionary{{"isSupported", true}, {"isEnabled", true}, {"totalFilterCount", 0}}));

  // Scripted: an activation error, a usage dictionary, silence for 703.
  ASSERT_TRUE(peer::writeScript("AGMonitor", Dictionary{
      {"700", Value(Dictionary{{"error", Value(Dictionary{{"domain", "NEFilterErrorDomain"}, {"code", 5}})}})},
      {"702", Value(Dictionary{{"reply", Value(Dictionary{{"2024-05-13", 3600}})}})},
      {"silent", Value(platform::Array{Value(703)})}}));
  // The script was replaced while the monitor runs, and this message must already be answered from
  // the new one, without a restart.
  ASSERT_TRUE(daemon->send(kAGMsgPCFilterSwitch, Value(true), kAGNodeMonitor));
  auto refused = answer(kAGMsgPCFilterSwitch, 1);
  ASSERT_TRUE(refused);
  auto error = refused->msgData.objectAs<platform::ErrorObject>();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error.domain, "NEFilterErrorDomain");
  EXPECT_EQ(error->error.code, 5);
  // 703 is sent ahead of 702, so the monitor has had its chance to answer it by the time the usage
  // reply is in. That is why a short 100 ms wait is enough below to show the silence.
  ASSERT_TRUE(daemon->send(kAGMsgPCRestInterval, Value("xpc_empty_message"), kAGNodeMonitor));
  ASSERT_TRUE(daemon->send(kAGMsgPCComputerTime, Value("xpc_empty_message"), kAGNodeMonitor));
  auto usage = answer(kAGMsgPCComputerTime);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->msgData["2024-05-13"], Value(3600));
  EXPECT_FALSE(daemon->waitForEnvelope(kAGMsgPCRestInterval, 0, std::chrono::milliseconds(100)));
  ASSERT_TRUE(daemon->send(kAGMsgScanTaskVirusList, Value(platform::Array{}), kAGNodeMonitor));
  EXPECT_TRUE(recorded("AGMonitor", "msg 166"));
}

TEST_F(StandinTest, TheMonitorsBindingPollAnswersOnceUnlessTurnedOff) {
  ASSERT_TRUE(peer::writeScript("AGMonitor", Dictionary{{"704", Value(Dictionary{{"after", 0.05}, {"reply", true}})}}));
  start(AG_MONITOR_EXECUTABLE, {});
  ASSERT_TRUE(daemon->send(kAGMsgPCBindPoll, Value(true), kAGNodeMonitor));
  auto bound = answer(kAGMsgPCBindPoll);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->msgData, Value(true));
  // Turned off before the delay is over: no answer.
  ASSERT_TRUE(peer::writeScript("AGMonitor", Dictionary{{"704", Value(Dictionary{{"after", 0.3}, {"reply", false}})}}));
  ASSERT_TRUE(daemon->send(kAGMsgPCBindPoll, Value(true), kAGNodeMonitor));
  ASSERT_TRUE(daemon->send(kAGMsgPCBindPoll, Value(false), kAGNodeMonitor));
  // The last field is the payload, so the 0 tells the NO from the YES sent just before it; waiting
  // for this line makes sure the NO has arrived.
  EXPECT_TRUE(recorded("AGMonitor", "msg 704 4 0"));
  // The first answer, from the earlier poll, is passed over. 600 ms is twice the scripted delay of
  // 0.3 s, so a poll still pending would have answered within it.
  EXPECT_FALSE(daemon->waitForEnvelope(kAGMsgPCBindPoll, 1, std::chrono::milliseconds(600)));
}

TEST_F(StandinTest, TheMonitorChangesTheBindingAndEndsWhenAsked) {
  start(AG_MONITOR_EXECUTABLE, {});
  // Listening starts before the command is posted, or the notification could go by unheard.
  NotificationWaiter notifications;
  ASSERT_TRUE(notifications.ok());
  command("AGMonitor", Dictionary{{"command", "bind"},
                                  {"bindInfo", Value(AGPCMBindInfo{"u1", "小明", "", "妈妈", ""}.dictionary())}});
  ASSERT_TRUE(notifications.waitFor(kAGPCMBindInfoDidUpdateNotification));
  // Made in the test's process, so it can know of the binding only through the state the monitor
  // shared.
  AGPCMCommonManager state;
  EXPECT_TRUE(state.isEnabled());
  EXPECT_EQ(state.currentBindInfo()->nickName, "妈妈");
  ASSERT_TRUE(platform::notify::DistributedNotificationCenter::defaultCenter().post("didScriptGrantingNotification"));
  EXPECT_TRUE(recorded("AGMonitor", "notification didScriptGrantingNotification"));
  ASSERT_TRUE(platform::notify::DistributedNotificationCenter::defaultCenter().post("MonitorNeedExitNotify"));
  // For an ordinary user the test ends with the refusal recorded and the monitor still running;
  // TearDown then terminates it.
  if (::getuid() != 0) {  // only root ends it (tests/integration/notification_trust_test.cpp)
    EXPECT_TRUE(recorded("AGMonitor", "ignored MonitorNeedExitNotify"));
    return;
  }
  ASSERT_TRUE(child->waitForExit(std::chrono::steady_clock::now() + kWait));
  EXPECT_TRUE(notifications.waitFor("MonitorExitNotification"));
  EXPECT_TRUE(recorded("AGMonitor", "exit"));
}

TEST_F(StandinTest, TheUpdaterRecordsItsWordAndPostsOnCommand) {
  start(AG_UPDATE_EXECUTABLE, {"AGUpdateAppRuningAppUpgrade"});
  EXPECT_TRUE(recorded("AGUpdate", "launch AGUpdateAppRuningAppUpgrade"));
  ASSERT_TRUE(daemon->send(kAGMsgOpenUpdater, Value("AGUpdateAppRuningSorvUpgrade"), kAGNodeUpdater));
  // The updater writes message id, sending node and payload, here 502, 5 and the launch word.
  EXPECT_TRUE(recorded("AGUpdate", "msg 502 5 AGUpdateAppRuningSorvUpgrade"));
  NotificationWaiter notifications("AppUpgradingNotification");
  ASSERT_TRUE(notifications.ok());
  command("AGUpdate", Dictionary{{"command", "post"}, {"name", "AppUpgradingNotification"}});
  // The updater records "command post" before it looks the name up in its allowed set, so this one
  // leaves that line but no "posted" line.
  command("AGUpdate", Dictionary{{"command", "post"}, {"name", "DeleteDeviceNotify"}});  // not one of its own
  EXPECT_TRUE(notifications.waitFor("AppUpgradingNotification"));
  EXPECT_TRUE(recorded("AGUpdate", "posted AppUpgradingNotification"));
  command("AGUpdate", Dictionary{{"command", "exit"}});
  ASSERT_TRUE(child->waitForExit(std::chrono::steady_clock::now() + kWait));
  EXPECT_TRUE(hasRecorded("AGUpdate", "command post"));
  // Conclusive without a wait, because the process has ended and can record nothing more.
  EXPECT_FALSE(hasRecorded("AGUpdate", "posted DeleteDeviceNotify"));
}

// Started with a variable through which the loader or a library it loads takes code, neither
// stand-in runs: it records why, ends with the refusal's status and never greets the daemon.
TEST_F(StandinTest, TheStandinsRefuseToStartWithALoaderVariable) {
  struct Case {
    const char* program;
    const char* name;
    std::string variable;
  } cases[] = {
      {AG_MONITOR_EXECUTABLE, "AGMonitor", "LD_BIND_NOW=1"},
      {AG_MONITOR_EXECUTABLE, "AGMonitor", "OPENSSL_CONF=" + tmp.path() + "/openssl.cnf"},
      {AG_UPDATE_EXECUTABLE, "AGUpdate", "OPENSSL_MODULES=" + tmp.path()},
      {AG_UPDATE_EXECUTABLE, "AGUpdate", "QT_PLUGIN_PATH=" + tmp.path()},
  };
  // Spawned directly, since start() would wait for a greeting that must not come. The runs share
  // one record per program, but each case looks for its own variable's name, so an earlier refusal
  // cannot satisfy a later case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    platform::proc::SpawnOptions options;
    options.path = c.program;
    options.argv = {c.program};
    options.environment =
        std::vector<std::string>{"AEGIRON_ROOT=" + tmp.path(), "AEGIRON_CONSOLE_USER=demo", c.variable};
    options.stdinMode = platform::proc::Stdio::Null;
    auto spawned = platform::proc::Child::spawn(std::move(options));
    ASSERT_TRUE(spawned);
    auto ended = spawned.value()->waitForExit(std::chrono::steady_clock::now() + kWait);
    ASSERT_TRUE(ended) << "it ran on";
    // Ending by a signal would not do: the program has to exit by itself with the refusal's
    // status.
    EXPECT_TRUE(ended->exited());
    EXPECT_EQ(ended->status, peer::kRefusedToStart);
    // The record names the variable without its value: "LD_BIND_NOW=1" is cut at the '=' to
    // "LD_BIND_NOW".
    EXPECT_TRUE(hasRecorded(c.name, "refused to start: started with the loader variable " +
                                        c.variable.substr(0, c.variable.find('='))));
    EXPECT_FALSE(hasRecorded(c.name, "daemon"));
  }
  // Checked after the loop, so it covers all four runs; start() counts a greeting as one such
  // call.
  EXPECT_EQ(daemon->testCalls(), 0);
}
