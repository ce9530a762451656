// The monitor stand-in's parental-control state in process, on a virtual clock: the filter switch
// and count, usage counted per day with the shared day keys (split at midnight, only while the mode
// is on, kept across restarts), the rest interval, and bind polling against a scripted back end.
#include <gtest/gtest.h>

#include <atomic>

#include <mutex>
#include <vector>

#include "frameworks/AGCommon/AGMessageIds.h"
#include "frameworks/AGCommon/Client/AGDateHelpers.h"
#include "peers/AGMonitor/AGMonitorParentalControl.h"
#include "platform/app/OSVersion.h"
#include "platform/clock/Clock.h"
#include "platform/log/Log.h"
#include "platform/testing/TempFolder.h"
#include "platform/root/Root.h"

using platform::Dictionary;
using platform::Value;

namespace {

struct Answered {
  uint64_t id;
  Value payload;
};

struct ParentalControlTest : ::testing::Test {
  platform::testing::TempDir dir;
  platform::root::ScopedRoot root{dir.path()};
  std::shared_ptr<platform::clock::VirtualClock> clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scopedClock{clock};
  AGPCMCommonManager shared{dir.path() + "/pcm.plist"};
  platform::dispatch::Queue queue = platform::dispatch::Queue::serial("test.pcm");
  platform::dispatch::Queue askQueue = platform::dispatch::Queue::serial("test.pcm.backend");
  std::mutex mu;
  std::vector<Answered> answers;
  Dictionary script;
  // What the back end says, and how often it was asked.
  std::optional<AGMonitorBinding> backend = AGMonitorBinding{};
  int asked = 0;
  std::unique_ptr<AGMonitorParentalControl> pcm;

  void make() {
    pcm.reset();
    AGMonitorParentalControl::Options o;
    o.queue = queue;
    o.askQueue = askQueue;
    o.statePath = dir.path() + "/state/ParentalControl.plist";  // a folder made on first use
    o.sharedState = &shared;
    o.script = [this] {
      std::lock_guard lock(mu);
      return script;
    };
    o.answer = [this](uint64_t id, const Value& v) {
      std::lock_guard lock(mu);
      answers.push_back({id, v});
    };
    o.bindingSource = [this](const std::string& address, const std::string& guid) {
      std::lock_guard lock(mu);
      EXPECT_EQ(address, "127.0.0.1:9");
      EXPECT_EQ(guid, "GUID-1");
      ++asked;
      return backend;
    };
    pcm = std::make_unique<AGMonitorParentalControl>(std::move(o));
  }
  void SetUp() override { make(); }
  void TearDown() override { pcm.reset(); }

  // Hands a message to the state on its queue and waits until the queue is idle again.
  void send(uint64_t id, const Value& payload, std::optional<AGRelayedSender> requester = std::nullopt) {
    queue.sync([&] { pcm->handle(id, payload, requester); });
  }
  void settle() {
    for (int i = 0; i < 4; ++i) {
      askQueue.sync([] {});
      queue.sync([] {});
    }
  }
  void advance(double seconds) {
    clock->advance(platform::clock::seconds(seconds));
    settle();
  }
  std::vector<Answered> taken() {
    settle();
    std::lock_guard lock(mu);
    return std::exchange(answers, {});
  }
  Value answerTo(uint64_t id, const Value& payload = Value(kAGEmptyMessage),
                 std::optional<AGRelayedSender> requester = std::nullopt) {
    send(id, payload, requester);
    auto a = taken();
    return a.size() == 1 && a[0].id == id ? a[0].payload : Value("no single answer");
  }
};

}  // namespace

TEST_F(ParentalControlTest, TheFilterSwitchCountAndRestIntervalOutliveTheProcess) {
  EXPECT_EQ(answerTo(kAGMsgPCFilterSwitch, Value(true)), Value(kAGEmptyMessage));
  pcm->raiseFilterCount(2);
  queue.sync([&] { pcm->command("filtered", Dictionary{}); });
  queue.sync([&] { pcm->command("restInterval", Dictionary{{"seconds", int64_t(2700)}}); });
  EXPECT_EQ(answerTo(kAGMsgPCFilterStatus),
            Value(Dictionary{{"isSupported", true}, {"isEnabled", true}, {"totalFilterCount", uint64_t(3)}}));
  make();  // a new process on the same state
  EXPECT_EQ(answerTo(kAGMsgPCRestInterval), Value(int64_t(2700)));
  {
    platform::app::ScopedOSVersion old({10, 15, 7});
    EXPECT_EQ(answerTo(kAGMsgPCFilterStatus),
              Value(Dictionary{{"isSupported", false}, {"isEnabled", true}, {"totalFilterCount", uint64_t(3)}}));
  }

  // The filter half refusing to switch on: its error is the answer and the switch stays as it was.
  EXPECT_EQ(answerTo(kAGMsgPCFilterSwitch, Value(false)), Value(kAGEmptyMessage));
  pcm->setFilterActivation([](bool on, std::function<void(std::optional<platform::Error>)> done) {
    done(on ? std::optional<platform::Error>(platform::Error("AGNetworkFilterActivationErrorDomain", 1003))
            : std::nullopt);
  });
  auto refused = answerTo(kAGMsgPCFilterSwitch, Value(true)).objectAs<platform::ErrorObject>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error.code, 1003);
  EXPECT_EQ(answerTo(kAGMsgPCFilterStatus)["isEnabled"], Value(false));

  // The script still overrides an answer.
  script = Dictionary{{"703", Value(Dictionary{{"reply", int64_t(60)}})}};
  EXPECT_EQ(answerTo(kAGMsgPCRestInterval), Value(int64_t(60)));
}

TEST_F(ParentalControlTest, WhileTheDeviceIsBoundTheFilterIsNotSwitchedOff) {
  std::vector<bool> switched;
  pcm->setFilterActivation([&](bool on, std::function<void(std::optional<platform::Error>)> done) {
    switched.push_back(on);
    done(std::nullopt);
  });
  ASSERT_TRUE(shared.setState(true, AGPCMBindInfo{"U1", "", "", "", ""}));
  EXPECT_EQ(answerTo(kAGMsgPCFilterSwitch, Value(true)), Value(kAGEmptyMessage));
  auto refused = answerTo(kAGMsgPCFilterSwitch, Value(false)).objectAs<platform::ErrorObject>();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error.domain, kAGMonitorParentalControlErrorDomain);
  EXPECT_EQ(refused->error.code, kAGMonitorFilterStaysOn);
  EXPECT_EQ(answerTo(kAGMsgPCFilterStatus)["isEnabled"], Value(true));
  EXPECT_EQ(switched, std::vector<bool>{true}) << "the filter half was not asked to switch off";
  // 701 says the filter is on only while the filter half is at work (its judge registered).
  std::atomic<bool> working{false};
  pcm->setFilterWorking([&] { return working.load(); });
  EXPECT_EQ(answerTo(kAGMsgPCFilterStatus)["isEnabled"], Value(false));
  working = true;
  EXPECT_EQ(answerTo(kAGMsgPCFilterStatus)["isEnabled"], Value(true));

  // Once the mode is left (the guardian unbound the device), it goes off.
  ASSERT_TRUE(shared.setState(false, std::nullopt));
  EXPECT_EQ(answerTo(kAGMsgPCFilterSwitch, Value(false)), Value(kAGEmptyMessage));
  EXPECT_EQ(answerTo(kAGMsgPCFilterStatus)["isEnabled"], Value(false));
  EXPECT_EQ(switched, (std::vector<bool>{true, false}));
}

// Who may switch the filter, bound or not: while bound, NO is refused unless the daemon says root
// or an administrator asked (no word from the daemon counts as an ordinary user).
TEST_F(ParentalControlTest, WhileBoundOnlyRootOrAnAdministratorSwitchesTheFilterOff) {
  const std::optional<AGRelayedSender> ordinary = AGRelayedSender{1234, false}, administrator = AGRelayedSender{1235, true},
                                       root = AGRelayedSender{0, true}, unknown = std::nullopt;
  struct Case {
    bool bound;
    std::optional<AGRelayedSender> requester;
    bool on;
    bool switched;
  } cases[] = {
      {false, ordinary, true, true},       {false, ordinary, false, true},
      {false, administrator, true, true},  {false, administrator, false, true},
      {false, root, true, true},           {false, root, false, true},
      {false, unknown, false, true},
      {true, ordinary, true, true},        {true, ordinary, false, false},
      {true, administrator, true, true},   {true, administrator, false, true},
      {true, root, true, true},            {true, root, false, true},
      {true, unknown, false, false},
  };
  std::vector<bool> asked;
  pcm->setFilterActivation([&](bool on, std::function<void(std::optional<platform::Error>)> done) {
    asked.push_back(on);
    done(std::nullopt);
  });
  for (const auto& c : cases) {
    const std::string row = std::string(c.bound ? "bound, " : "unbound, ") +
                            (c.requester ? "uid " + std::to_string(c.requester->uid) +
                                               (c.requester->isAdministrator ? " (administrator)" : "")
                                         : std::string("no requester")) +
                            (c.on ? ", YES" : ", NO");
    SCOPED_TRACE(row);
    ASSERT_TRUE(shared.setState(false, std::nullopt));
    EXPECT_EQ(answerTo(kAGMsgPCFilterSwitch, Value(!c.on)), Value(kAGEmptyMessage));  // the other way first
    if (c.bound) { ASSERT_TRUE(shared.setState(true, AGPCMBindInfo{"U1", "", "", "", ""})); }
    asked.clear();
    platform::log::Capture log;
    Value answered = answerTo(kAGMsgPCFilterSwitch, Value(c.on), c.requester);
    if (c.switched) {
      EXPECT_EQ(answered, Value(kAGEmptyMessage));
      EXPECT_EQ(asked, std::vector<bool>{c.on});
    } else {
      auto refused = answered.objectAs<platform::ErrorObject>();
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->error.domain, kAGMonitorParentalControlErrorDomain);
      EXPECT_EQ(refused->error.code, kAGMonitorFilterStaysOn);
      EXPECT_TRUE(asked.empty()) << "the filter half was not asked";
    }
    EXPECT_EQ(answerTo(kAGMsgPCFilterStatus)["isEnabled"], Value(c.switched ? c.on : !c.on));
    const bool overruled = c.bound && !c.on && c.switched;
    EXPECT_EQ(log.contains("at the request of user " + std::to_string(c.requester ? c.requester->uid : 0)), overruled);
  }
}

TEST_F(ParentalControlTest, UsageIsCountedPerDayWhileTheModeIsOn) {
  // Start ten minutes before a midnight.
  platform::Date now = platform::Date::now();
  platform::Date today = agdate::dornDateByAddingDays(agdate::dornFirstDateOfWeek(now), agdate::dornDayOfWeek(now));
  platform::Date midnight = agdate::dornDateByAddingDays(today, 1);
  clock->setWallTime(std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(midnight.unixSeconds() - 600))));
  std::string before = agdate::dornDateString3(today), after = agdate::dornDateString3(midnight);

  pcm->start();
  settle();
  advance(60);  // the mode is off: not counted
  ASSERT_TRUE(shared.setState(true, AGPCMBindInfo{"U1", "", "", "", ""}));
  for (int i = 0; i < 15; ++i) advance(60);  // 9 minutes before midnight, 6 after

  // The answer is the current week by the shared day keys; the day before midnight is in it
  // unless midnight began a new week.
  Value answered = answerTo(kAGMsgPCComputerTime);
  ASSERT_TRUE(answered.isDictionary());
  Dictionary week = *answered.asDictionary();
  EXPECT_EQ(week.size(), 7u);
  EXPECT_EQ(week[after], Value(int64_t(360)));
  if (agdate::dornDayOfWeek(midnight) != 0) {
    EXPECT_EQ(week[before], Value(int64_t(540)));
  }
  platform::Date first = agdate::dornFirstDateOfWeek(platform::Date::now());
  EXPECT_TRUE(week.contains(agdate::dornDateString3(first)));
  EXPECT_TRUE(week.contains(agdate::dornDateString3(agdate::dornDateByAddingDays(first, 6))));

  // Kept across a restart; a day can be given its seconds directly.
  make();
  queue.sync([&] { pcm->command("usage", Dictionary{{"seconds", int64_t(40)}}); });
  EXPECT_EQ(answerTo(kAGMsgPCComputerTime)[after], Value(int64_t(400)));
}

TEST_F(ParentalControlTest, BindPollingAnswersYesOnceBoundAndFollowsTheBinding) {
  script = Dictionary{{"bindPoll", Value(Dictionary{{"backend", "127.0.0.1:9"}, {"guid", "GUID-1"}, {"interval", 1.0},
                                                    {"timeout", 10.0}})}};
  send(kAGMsgPCBindPoll, Value(true));
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(asked, 1);
  advance(1);
  EXPECT_EQ(asked, 2);
  EXPECT_TRUE(taken().empty());

  // The guardian binds: YES once, and the shared state carries the guardian.
  {
    std::lock_guard lock(mu);
    backend = AGMonitorBinding{true, AGPCMBindInfo{"U1", "小明", "", "妈妈", ""}};
  }
  advance(1);
  auto a = taken();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].id, uint64_t(kAGMsgPCBindPoll));
  EXPECT_EQ(a[0].payload, Value(true));
  EXPECT_TRUE(shared.isEnabled());
  EXPECT_EQ(shared.currentBindInfo()->nickName, "妈妈");
  advance(1);
  EXPECT_TRUE(taken().empty()) << "answered once";

  // An unreachable back end changes nothing; an unbinding there disables the mode.
  {
    std::lock_guard lock(mu);
    backend.reset();
  }
  advance(1);
  EXPECT_TRUE(shared.isEnabled());
  {
    std::lock_guard lock(mu);
    backend = AGMonitorBinding{};
  }
  advance(1);
  EXPECT_FALSE(shared.isEnabled());
  EXPECT_FALSE(shared.currentBindInfo());

  // Switched off: nothing more is asked.
  send(kAGMsgPCBindPoll, Value(false));
  int before = asked;
  advance(5);
  EXPECT_EQ(asked, before);
  EXPECT_TRUE(taken().empty());
}

TEST_F(ParentalControlTest, BindPollingAnswersNoAtItsTimeOut) {
  script = Dictionary{{"bindPoll", Value(Dictionary{{"backend", "127.0.0.1:9"}, {"guid", "GUID-1"}, {"interval", 1.0},
                                                    {"timeout", 3.0}})}};
  send(kAGMsgPCBindPoll, Value(true));
  advance(1);
  advance(1);
  EXPECT_TRUE(taken().empty());
  advance(1);
  auto a = taken();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].payload, Value(false));
  int before = asked;
  advance(3);
  EXPECT_EQ(asked, before) << "polling ended";

  // Without a back end to ask, the time-out answers NO as well.
  script = Dictionary{{"bindPoll", Value(Dictionary{{"timeout", 2.0}, {"interval", 1.0}})}};
  send(kAGMsgPCBindPoll, Value(true));
  advance(1);
  EXPECT_TRUE(taken().empty());
  advance(1);
  a = taken();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].payload, Value(false));

  // A new YES restarts the wait; NO before the time-out answers nothing.
  script = Dictionary{{"bindPoll", Value(Dictionary{{"backend", "127.0.0.1:9"}, {"guid", "GUID-1"}, {"timeout", 2.0}})}};
  send(kAGMsgPCBindPoll, Value(true));
  send(kAGMsgPCBindPoll, Value(false));
  advance(3);
  EXPECT_TRUE(taken().empty());
}
