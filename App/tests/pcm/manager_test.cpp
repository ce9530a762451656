// The monitor bridge's rules without processes: what each operation sends, how each answer reaches
// (or does not reach) its slot's completion and on which thread, one slot per id, and the mapping
// of the filter status.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "App/ParentalControlMode/Manager/AGPCMMainManager.h"
#include "frameworks/AGCommon/AGMessageIds.h"
#include "platform/app/OSVersion.h"
#include "platform/dispatch/Queue.h"
#include "App/tests/pcm/PcmTestSupport.h"
#include "platform/runloop/RunLoop.h"

using platform::Dictionary;
using platform::Value;

namespace {

using pcmtest::spinUntil;
// Turns the loop for a fixed 0.05 s. It suits checks that nothing happens, where there is no
// condition to wait for.
void spinBriefly() {
  platform::runloop::RunLoop::main().runUntil(platform::clock::now() + platform::clock::seconds(0.05));
}

// One call of the manager's sender. The sender receives payload, id and origin in that order,
// while the fields here start with the id.
struct Sent {
  uint64_t id;
  Value payload;
  uint64_t from;
};

// Drives the manager without a link: its sender only appends to sent, and answers are fed in by
// deliver(). A test stores a completion by calling an operation, delivers an answer under the same
// id and checks whether the completion ran. sent is declared before manager, so it outlives the
// manager that writes to it.
struct ManagerTest : ::testing::Test {
  std::vector<Sent> sent;
  std::shared_ptr<AGPCMMainManager> manager = std::make_shared<AGPCMMainManager>(
      [this](const Value& payload, uint64_t id, uint64_t from) { sent.push_back({id, payload, from}); });
  // Delivers an answer the way the XPC layer does: on a thread of its own.
  void deliver(uint64_t id, const Value& payload) {
    // The join means the manager has finished handling the answer when deliver() returns.
    // Completions that run on the delivering thread are then done and their results can be read at
    // once; the one for 700 still waits for the main queue.
    std::thread t([&] { manager->didReceiveMessageId(id, payload, kAGNodeMonitor); });
    t.join();
  }
};

}  // namespace

TEST_F(ManagerTest, EachOperationSendsItsMessageFromTheApplication) {
  // An empty completion does not suppress the request: each of the five calls must still send.
  manager->enableNetworkFilter(true, {});
  manager->fetchNetworkFilterStatusModel({});
  manager->fetchTimeUsagedDataWithCompletion({});
  manager->fetchRestRemindIntevalWithCompletion({});
  manager->enableQRCodePolling(false, {});
  ASSERT_EQ(sent.size(), 5u);
  const std::pair<uint64_t, Value> expected[] = {{700, Value(true)},
                                                 {701, Value(kAGEmptyMessage)},
                                                 {702, Value(kAGEmptyMessage)},
                                                 {703, Value(kAGEmptyMessage)},
                                                 {704, Value(false)}};
  // The two switches carry their flag as the payload, the three fetches carry the empty message,
  // and the messages must leave in call order.
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sent[i].id, expected[i].first);
    EXPECT_EQ(sent[i].payload, expected[i].second) << sent[i].id;
    EXPECT_EQ(sent[i].from, kAGNodeApp);
  }
}

TEST_F(ManagerTest, TheFilterSwitchIsAnsweredOnTheMainQueue) {
  // An empty message and a missing payload both mean success, so the completion gets no error. An
  // error payload is passed on with its domain and code, and another type of value becomes the
  // manager's own unexpected-answer error.
  struct Case {
    const char* what;
    Value payload;
    std::optional<std::pair<std::string, int64_t>> error;
  } cases[] = {
      {"empty message", Value(kAGEmptyMessage), std::nullopt},
      {"no payload", Value(), std::nullopt},
      {"an error", Value(std::make_shared<platform::ErrorObject>(platform::Error("NEFilterErrorDomain", 5))),
       std::pair<std::string, int64_t>{"NEFilterErrorDomain", 5}},
      {"something else", Value(int64_t(1)),
       std::pair<std::string, int64_t>{std::string(kAGPCMMainManagerErrorDomain), kAGPCMMainManagerUnexpectedAnswer}},
  };
  for (const Case& c : cases) {
    int calls = 0;
    std::optional<platform::Error> got;
    // The slot is filled anew for each row, because an answer empties it.
    manager->enableNetworkFilter(true, [&](std::optional<platform::Error> e) {
      EXPECT_TRUE(platform::dispatch::Queue::main().isCurrent()) << c.what;
      ++calls;
      got = e;
    });
    deliver(700, c.payload);
    // The answer has already been handled on its own thread, so only the block on the main queue
    // is outstanding, and it cannot run until the loop is turned.
    EXPECT_EQ(calls, 0) << c.what << ": not before the main queue runs";
    ASSERT_TRUE(spinUntil([&] { return calls == 1; })) << c.what;
    EXPECT_EQ(bool(got), bool(c.error)) << c.what;
    if (got && c.error) {
      EXPECT_EQ(std::make_pair(got->domain, got->code), *c.error) << c.what;
    }
    deliver(700, Value(kAGEmptyMessage));  // the slot is empty now
    spinBriefly();
    EXPECT_EQ(calls, 1) << c.what;
  }
  // The slot is read when the main-queue block runs: a completion stored after the answer arrived
  // but before the main queue ran gets it.
  int first = 0, second = 0;
  manager->enableNetworkFilter(true, [&](std::optional<platform::Error>) { ++first; });
  deliver(700, Value(kAGEmptyMessage));
  manager->enableNetworkFilter(false, [&](std::optional<platform::Error>) { ++second; });
  // Two requests but one answer: the block queued by that answer finds the second completion in
  // the slot, so second becomes 1 and first stays 0.
  ASSERT_TRUE(spinUntil([&] { return second == 1; }));
  EXPECT_EQ(first, 0);
}

TEST_F(ManagerTest, AnswersOfTheWrongTypeLeaveTheirCompletionWaitingExceptTheFilterStatus) {
  // Completions for ids 701 to 704 run on the delivering thread, hence the atomic counters.
  std::atomic<int> status{0}, usage{0}, interval{0}, polling{0};
  std::thread::id mainThread = std::this_thread::get_id(), called;
  manager->fetchNetworkFilterStatusModel([&](const AGPCMFilterModel&) { ++status; });
  manager->fetchTimeUsagedDataWithCompletion([&](std::optional<Dictionary>) { ++usage; });
  manager->fetchRestRemindIntevalWithCompletion([&](int64_t) { ++interval; });
  manager->enableQRCodePolling(true, [&](bool) { ++polling; });
  for (uint64_t id : {701, 702, 703, 704}) deliver(id, Value(kAGEmptyMessage));
  // Each value has the wrong type for its id: a number for the usage dictionary, text for the
  // interval and a dictionary for the polling flag. The text "3600" is not parsed into a number.
  deliver(702, Value(int64_t(5)));
  deliver(703, Value("3600"));
  deliver(704, Value(Dictionary{}));
  EXPECT_EQ(status + usage + interval + polling, 0);

  // 701 was emptied by its empty answer: a dictionary now calls nothing. The others still wait.
  deliver(701, Value(Dictionary{{"isEnabled", true}}));
  EXPECT_EQ(status, 0);
  std::optional<Dictionary> gotUsage;
  // Starts at -1 so that a completion that never ran cannot be mistaken for one that delivered 0.
  int64_t gotInterval = -1;
  std::optional<bool> gotPolling;
  // These requests replace the completions still waiting from the top of the test, which is why
  // the old counters must remain 0 after valid answers arrive.
  manager->fetchTimeUsagedDataWithCompletion([&](std::optional<Dictionary> d) {
    called = std::this_thread::get_id();
    gotUsage = d;
  });
  manager->fetchRestRemindIntevalWithCompletion([&](int64_t s) { gotInterval = s; });
  manager->enableQRCodePolling(true, [&](bool b) { gotPolling = b; });
  deliver(702, Value(Dictionary{{"2024-05-13", int64_t(3600)}}));
  deliver(703, Value(int64_t(2700)));
  deliver(704, Value(true));
  EXPECT_EQ(gotUsage, (Dictionary{{"2024-05-13", int64_t(3600)}}));
  EXPECT_NE(called, mainThread) << "on the delivering thread";
  EXPECT_EQ(gotInterval, 2700);
  EXPECT_EQ(gotPolling, true);
  EXPECT_EQ(usage + interval + polling, 0) << "replaced completions are never called";

  // No payload at all: none, 0 and NO.
  gotUsage = Dictionary{};
  manager->fetchTimeUsagedDataWithCompletion([&](std::optional<Dictionary> d) { gotUsage = d; });
  manager->fetchRestRemindIntevalWithCompletion([&](int64_t s) { gotInterval = s; });
  manager->enableQRCodePolling(true, [&](bool b) { gotPolling = b; });
  for (uint64_t id : {702, 703, 704}) deliver(id, Value());
  EXPECT_FALSE(gotUsage);
  EXPECT_EQ(gotInterval, 0);
  EXPECT_EQ(gotPolling, false);
}

TEST_F(ManagerTest, OneSlotPerId) {
  int first = 0, second = 0;
  manager->fetchTimeUsagedDataWithCompletion([&](std::optional<Dictionary>) { ++first; });
  manager->fetchTimeUsagedDataWithCompletion([&](std::optional<Dictionary>) { ++second; });
  // The first answer calls the second completion and empties the slot, so the identical answer
  // after it finds nothing to call.
  deliver(702, Value(Dictionary{}));
  deliver(702, Value(Dictionary{}));
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);

  // A request without a completion empties the slot: a later YES calls nothing.
  int polled = 0;
  manager->enableQRCodePolling(true, [&](bool) { ++polled; });
  manager->enableQRCodePolling(true, {});
  deliver(704, Value(true));
  EXPECT_EQ(polled, 0);

  // Ids outside the bridge are ignored.
  manager->fetchRestRemindIntevalWithCompletion([&](int64_t) { ++polled; });
  deliver(705, Value(int64_t(1)));
  deliver(166, Value(int64_t(1)));
  EXPECT_EQ(polled, 0);
}

TEST(PCMFilterModel, MapsTheMonitorsDictionary) {
  // A key that is missing or has an unusable type keeps its default: supported, not enabled, count
  // 0. Numbers work as flags, so 2 reads as true, but the text "yes" does not. A count of 3.9 is
  // cut to 3, and -1 is rejected and leaves 0.
  struct Case {
    const char* what;
    Dictionary d;
    bool isSupported, isEnabled;
    uint64_t count;
  } cases[] = {
      {"empty", Dictionary{}, true, false, 0},
      {"all set", Dictionary{{"isSupported", false}, {"isEnabled", true}, {"totalFilterCount", uint64_t(12)}}, false, true, 12},
      {"numbers as flags", Dictionary{{"isEnabled", int64_t(2)}, {"totalFilterCount", int32_t(7)}}, true, true, 7},
      {"a fractional count", Dictionary{{"totalFilterCount", 3.9}}, true, false, 3},
      {"wrong types and unknown keys",
       Dictionary{{"isEnabled", "yes"}, {"totalFilterCount", int64_t(-1)}, {"isSupported", Value(Dictionary{})}, {"other", 1}},
       true, false, 0},
  };
  for (const Case& c : cases) {
    AGPCMFilterModel m = AGPCMFilterModel::modelWithDictionary(c.d);
    EXPECT_EQ(m.isSupported, c.isSupported) << c.what;
    EXPECT_EQ(m.isEnabled, c.isEnabled) << c.what;
    EXPECT_EQ(m.totalFilterCount, c.count) << c.what;
  }
  // Before 11.0 the system has no content filter.
  platform::app::ScopedOSVersion old({10, 15, 7});
  EXPECT_FALSE(AGPCMFilterModel().isSupported);
  // A dictionary without isSupported takes the default for the system version, here false, even
  // though it says the filter is enabled.
  EXPECT_FALSE(AGPCMFilterModel::modelWithDictionary(Dictionary{{"isEnabled", true}}).isSupported);
  // Overrides the 10.15.7 version while both objects are alive, and checks that 11.0.0 itself
  // already counts as supported.
  platform::app::ScopedOSVersion eleven({11, 0, 0});
  EXPECT_TRUE(AGPCMFilterModel().isSupported);
}
