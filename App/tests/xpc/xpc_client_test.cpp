// The application's daemon client against a scripted daemon in this process: the envelope, the
// order of sends, the connection test and its time-out, reconnection, and messages from the daemon
// reaching the registered handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "App/Testing/FakeDaemon.h"
#include "App/Testing/LogWaiter.h"
#include "App/Xpc/AGAppLink.h"
#include "App/Xpc/AGDaemonLink.h"
#include "App/Xpc/AGMainXpcBiz.h"
#include "App/Xpc/AGMainXpcManager.h"
#include "frameworks/AGCommon/AGInstalled.h"
#include "frameworks/AGCommon/AGMessageEnvelope.h"
#include "frameworks/AGCommon/AGTrojanScanTask.h"
#include "frameworks/AGCommon/AGXpcService.h"
#include "frameworks/AGCommon/Client/AGXpcManager.h"
#include "platform/clock/Clock.h"
#include "platform/fs/FileSystem.h"
#include "platform/testing/TempFolder.h"
#include "platform/testing/Testing.h"
#include "platform/log/Log.h"
#include "platform/root/Root.h"

using platform::Array;
using platform::Value;

namespace {

// These tests run the application's daemon client against scripted daemons in the same process and
// follow a message from the sending call, through the client's queue and connection, to what the
// daemon recorded. Answers and messages come back on other threads, so the tests wait on a
// condition, a log line or a recorded envelope before they compare. The fixture owns the client's
// parts and installs the manager and the link as the shared ones, which is how the static senders
// find them. Time-outs and retries run on a virtual clock that the test advances by hand.
constexpr auto kWait = std::chrono::seconds(10);

// An object that is not archivable (the platform's "does not support secure coding").
struct Opaque final : platform::Object {
  std::string className() const override { return "Opaque"; }
};

// Collects what a handler receives. Messages may arrive on a different thread from the one that
// waits, so the list is guarded by the mutex and each arrival wakes the waiter.
struct Recorder : AGXpcMessageHandleDelegate {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::tuple<uint64_t, Value, uint64_t>> got;
  void didReceiveMessageId(uint64_t id, const Value& data, uint64_t from) override {
    std::lock_guard lock(mu);
    got.emplace_back(id, data, from);
    cv.notify_all();
  }
  // Waits for at least n messages, for 10 seconds at most, and returns false when they do not
  // come. The condition is tested before sleeping, so messages that came earlier count too.
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kWait, [&] { return got.size() >= n; });
  }
};

class XpcClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    dir = tmp.path();
    root = std::make_unique<platform::root::ScopedRoot>(dir);
    service = std::make_shared<AGXpcService>();
    // The link is installed here and the manager only in startClient(), so a test can set up its
    // daemon before there is a client to connect to it.
    AGInstalled<AGDaemonLink>::install(link);
  }
  void TearDown() override {
    // The order matters. The tester may call into the manager, so it is removed first; then the
    // shared entries go, then the fixture's own reference to the manager, and last the root they
    // worked under.
    link->setTester(nullptr);
    AGAppLink::uninstall();
    manager.reset();
    root.reset();
  }
  // The application's manager reporting to the fixture's link, installed as the shared one.
  AGMainXpcManager& startClient(platform::clock::Duration testTimeout = platform::clock::seconds(30)) {
    AGMainXpcManager::Options options;
    options.exportedObject = service;
    options.testConnectionTimeout = testTimeout;
    options.daemonLink = link;
    manager = std::make_shared<AGMainXpcManager>(options);
    AGInstalled<AGMainXpcManager>::install(manager);
    return *manager;
  }
  platform::testing::TempDir tmp;
  std::string dir;
  std::unique_ptr<platform::root::ScopedRoot> root;
  std::shared_ptr<AGXpcService> service;
  std::shared_ptr<AGMainXpcManager> manager;
  std::shared_ptr<AGDaemonLink> link = std::make_shared<AGDaemonLink>();
};

}  // namespace

// The calls add up to 1 + 1 + 20 + 1 = 23 envelopes. The task is at index 0, the text at 1, the
// numbers 0 to 19 at 2 to 21, and the path at 22.
TEST_F(XpcClientTest, EnvelopesCarryTheirThreeKeysAndKeepTheOrderOfTheCalls) {
  FakeDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  startClient();
  auto task = std::make_shared<AGTrojanScanTask>();
  task->scanType = 2;
  task->scanPaths = {"/Users/demo/Downloads"};
  AGMainXpcBiz::sendMessageData(Value(task), 100);
  AGMainXpcBiz::sendMessageData(Value("xpc_empty_message"), 200);
  for (int i = 0; i < 20; ++i) AGMainXpcBiz::sendMessageData(Value(int64_t(i)), 302, 2);
  AGMainXpcBiz::sendMessageData(Value("/Users/demo"), 620, 3);
  // 620 is sent last and only once, so when it has arrived everything before it should have too,
  // provided the order is kept.
  ASSERT_TRUE(daemon.waitForEnvelope(620));
  auto got = daemon.envelopes();
  ASSERT_EQ(got.size(), 23u);
  EXPECT_EQ(got[0].msgId, 100u);
  EXPECT_EQ(got[0].fromNode, 2u);  // the short form writes the application's node
  auto decoded = got[0].msgData.objectAs<AGTrojanScanTask>();
  ASSERT_TRUE(decoded);
  // The task has been archived and decoded on its way, so it is compared by content and not by
  // address.
  EXPECT_TRUE(decoded->isEqualToTrojanScanTask(*task));
  EXPECT_EQ(got[1].msgData, Value("xpc_empty_message"));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[2 + i].msgData, Value(int64_t(i))) << "envelope " << i << " out of order";
  EXPECT_EQ(got[22].fromNode, 3u);

  // The bytes on the wire are the archived dictionary with exactly the three keys, in order.
  auto archive = AGArchiveEnvelope(200, Value("xpc_empty_message"), 2);
  // Decoding needs the list of classes allowed in an envelope, the one the product itself
  // declares.
  auto tree = platform::archive::decode(archive.value(), AGEnvelopeAllowedClasses());
  ASSERT_TRUE(tree);
  std::vector<std::string> keys;
  for (auto& [k, v] : *tree->asDictionary()) keys.push_back(*k.asString());
  EXPECT_EQ(keys, (std::vector<std::string>{"MsgId", "MsgData", "MsgFromNodeID"}));
}

// Two payloads have to be refused, an object that cannot be archived and an empty value. The good
// message 300 sent after them marks the end: when it arrives alone, the other two were skipped and
// did not block the queue.
TEST_F(XpcClientTest, APayloadThatCannotBeArchivedIsLoggedAndNotSent) {
  FakeDaemon daemon;
  startClient();
  platform::log::Capture log;
  AGMainXpcBiz::sendMessageData(Value(std::make_shared<Opaque>()), 302);
  AGMainXpcBiz::sendMessageData(Value(), 302);  // no payload at all
  AGMainXpcBiz::sendMessageData(Value("xpc_empty_message"), 300);
  ASSERT_TRUE(daemon.waitForEnvelope(300));
  EXPECT_EQ(daemon.envelopes().size(), 1u);
  // Lets the queue finish, so that both error lines have been written before they are counted.
  ASSERT_TRUE(manager->drainQueue(platform::clock::seconds(10)));
  size_t errors = 0;
  // Each line adds 1 if it contains the text and 0 if not, so the sum is the number of lines and
  // not of occurrences.
  for (auto& l : log.lines()) errors += l.find("archivedData error: ") != std::string::npos;
  EXPECT_EQ(errors, 2u);
}

// Tells two results apart: whether an answer came, and what it said. "NOT OK" still counts as
// answered, while a closed connection gives false and the block never runs.
TEST_F(XpcClientTest, TheConnectionTestHandsOverTheAnswerOrFails) {
  FakeDaemon daemon;
  startClient();
  struct Case {
    FakeDaemon::TestAnswer answer;
    const char* text;
    bool answered;
    const char* reply;
  } cases[] = {
      {FakeDaemon::TestAnswer::Ok, "", true, "OK"},
      {FakeDaemon::TestAnswer::Answer, "NOT OK", true, "NOT OK"},  // handed over unchanged; the caller judges
      {FakeDaemon::TestAnswer::Close, "", false, nullptr},
  };
  for (auto& c : cases) {
    daemon.setTestAnswer(c.answer, c.text);
    // Every case gets a new connection, so that none depends on what an earlier answer did to the
    // last one.
    manager->connectToDaemon();
    std::optional<std::string> reply;
    bool answered = AGMainXpcBiz::testConnectionWithReply([&](const std::string& r) { reply = r; });
    EXPECT_EQ(answered, c.answered) << c.text;
    if (c.reply) EXPECT_EQ(reply, std::optional<std::string>(c.reply));
    else EXPECT_FALSE(reply) << "the block runs only with an answer";
  }
}

TEST_F(XpcClientTest, ADaemonThatNeverAnswersTheTestTimesOut) {
  FakeDaemon daemon;
  daemon.setTestAnswer(FakeDaemon::TestAnswer::Silence);
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  // In place before the client is started, so that the client's 30 seconds are measured on the
  // virtual clock and the test takes no such time itself.
  platform::clock::ScopedClock scoped(clock);
  startClient(platform::clock::seconds(30));
  std::atomic<bool> done{false}, called{false}, answered{true};
  // The call blocks until it is answered or times out, so it runs on its own thread while this one
  // moves the clock.
  std::thread tester([&] {
    answered = AGMainXpcBiz::testConnectionWithReply([&](const std::string&) { called = true; });
    done = true;
  });
  ASSERT_TRUE(daemon.waitForTestCalls(1));
  // The daemon has the call by now, so the test is under way. At 29 seconds it has to be still
  // waiting, and one more second reaches the limit of 30.
  clock->advance(platform::clock::seconds(29));
  EXPECT_FALSE(done);
  clock->advance(platform::clock::seconds(1));
  // Joining comes before reading the results, which the thread has then finished writing.
  tester.join();
  EXPECT_FALSE(answered);
  EXPECT_FALSE(called);
}

TEST_F(XpcClientTest, WithoutADaemonSendsAreLoggedAndDoNotBlock) {
  startClient();
  LogWaiter log;
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) AGMainXpcBiz::sendMessageData(Value("xpc_empty_message"), 300);
  // Handing the message over returns at once, daemon or not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // Sending only queues the message; the failures happen while the queue is worked off. All five
  // sends have to leave an error line of their own.
  ASSERT_TRUE(manager->drainQueue(platform::clock::seconds(10)));
  // Each lost message shows its connection error.
  EXPECT_TRUE(log.waitFor("error = ", 5));
  EXPECT_FALSE(AGMainXpcBiz::testConnectionWithReply([](const std::string&) { FAIL(); }));
}

// Envelopes have to follow the most recent connection. "a" travels on the first, the first
// reconnect is replaced before it carries anything, and "b" travels on the last.
TEST_F(XpcClientTest, TheNewestConnectionCarriesLaterEnvelopes) {
  FakeDaemon daemon;
  startClient();
  AGMainXpcBiz::sendMessageData(Value("a"), 620);
  ASSERT_TRUE(daemon.waitForEnvelope(620, 0));
  manager->connectToDaemon();
  manager->connectToDaemon();
  AGMainXpcBiz::sendMessageData(Value("b"), 620);
  // The second argument counts envelopes with this number from zero, so 1 asks for the second
  // message 620, which is "b".
  auto second = daemon.waitForEnvelope(620, 1);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->msgData, Value("b"));
  EXPECT_EQ(second->connectionIndex, 2);  // the listener sees a connection at its first message
  // The unused connection in the middle never sent a message, so the listener counts 2 and "b"
  // belongs to number 2.
  EXPECT_EQ(daemon.connectionsAccepted(), 2);
}

TEST_F(XpcClientTest, ASendAfterTheDaemonRestartedReconnects) {
  auto daemon = std::make_unique<FakeDaemon>();
  startClient();
  AGMainXpcBiz::sendMessageData(Value("before"), 620);
  ASSERT_TRUE(daemon->waitForEnvelope(620));
  // Stopped explicitly, because the assignment below constructs the new daemon before it destroys
  // the old one, and both use the same service name.
  daemon->stop();
  daemon = std::make_unique<FakeDaemon>();
  ASSERT_TRUE(daemon->listening());
  // The first send may still meet the old socket; one of the next ones reaches the new daemon.
  std::optional<FakeEnvelope> got;
  // Sends again in each round and gives each attempt 200 milliseconds to arrive, since a message
  // lost on the old connection is not expected to turn up later. The new daemon's record starts
  // empty, so index 0 is the first message that got through.
  ASSERT_TRUE(platform::testing::eventually([&] {
    AGMainXpcBiz::sendMessageData(Value("after"), 620);
    got = daemon->waitForEnvelope(620, 0, std::chrono::milliseconds(200));
    return got.has_value();
  }));
  EXPECT_EQ(got->msgData, Value("after"));
}

TEST_F(XpcClientTest, MessagesFromTheDaemonReachEveryRegisteredHandler) {
  FakeDaemon daemon;
  startClient();
  // These local pointers keep both recorders alive for the whole test, whatever the service itself
  // holds.
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  service->addWeakMessageHandlerDeleagte(first);
  service->addWeakMessageHandlerDeleagte(second);
  // The daemon reacts only to 300 and answers with an empty list as message 301 from node 3; both
  // recorders have to get this one answer.
  daemon.setResponder([&](const FakeEnvelope& e) {
    if (e.msgId == 300) { EXPECT_TRUE(daemon.send(301, Value(Array{}), 3)); }
  });
  AGMainXpcBiz::sendMessageData(Value("xpc_empty_message"), 300);
  ASSERT_TRUE(first->waitFor(1));
  ASSERT_TRUE(second->waitFor(1));
  EXPECT_EQ(std::get<0>(first->got[0]), 301u);
  EXPECT_EQ(std::get<2>(first->got[0]), 3u);
  EXPECT_EQ(std::get<1>(second->got[0]), Value(Array{}));
}

TEST_F(XpcClientTest, TheHelperIsAskedOnceAndItsAnswerIsOnlyLogged) {
  // Listens under the helper's own service name, separate from the daemon's, so a call it receives
  // was meant for the helper.
  FakeDaemon helper(kAGHelperServiceName);
  startClient();
  {
    LogWaiter log;
    manager->connectToDaemonHelper();
    ASSERT_TRUE(helper.waitForTestCalls(1));
    EXPECT_TRUE(log.waitFor("result = OK"));
  }
  helper.stop();
  // A new log after the first one has gone out of scope, so the error found here belongs to the
  // attempt without a helper.
  LogWaiter log;
  manager->connectToDaemonHelper();  // nobody listens: only the error is logged
  EXPECT_TRUE(log.waitFor("error = "));
}

// Takes the link through a whole outage: unknown, reachable after a test, unreachable when the
// connection breaks, unreachable again after a failed send, and reachable once a retry finds the
// new daemon.
TEST_F(XpcClientTest, TheLinkLearnsOfEveryFailureAndIsTriedAgainUntilTheDaemonAnswers) {
  using State = AGDaemonLink::State;
  auto waitFor = [&](State state) { return platform::testing::eventually([&] { return link->state() == state; }); };
  auto daemon = std::make_unique<FakeDaemon>();
  startClient();
  EXPECT_EQ(link->state(), State::Unknown);
  // An empty reply block is allowed; the return value alone says whether the daemon answered.
  ASSERT_TRUE(AGMainXpcBiz::testConnectionWithReply({}));
  EXPECT_EQ(link->state(), State::Reachable);

  // The daemon goes away: the current connection's interruption says so.
  AGMainXpcBiz::sendMessageData(Value("x"), 620);
  ASSERT_TRUE(daemon->waitForEnvelope(620));
  daemon->stop();
  daemon.reset();
  ASSERT_TRUE(waitFor(State::Unreachable));

  // A message that cannot be delivered says so too, and tells the caller.
  link->reportReachable();
  // Atomic because the failure is reported from the client's side while this thread polls the
  // number.
  std::atomic<int> failures{0};
  AGMainXpcBiz::sendMessageData(Value("y"), 620, kAGNodeApp, [&](const platform::Error&) { ++failures; });
  ASSERT_TRUE(waitFor(State::Unreachable));
  ASSERT_TRUE(platform::testing::eventually([&] { return failures.load() > 0; }));
  EXPECT_EQ(failures.load(), 1);

  // In the background the link is tested again each interval until the daemon answers; the helper
  // is asked once in the outage.
  auto clock = std::make_shared<platform::clock::VirtualClock>();
  platform::clock::ScopedClock scoped(clock);
  std::atomic<int> pokes{0};
  link->setHelperPoke([&] { ++pokes; });
  // Makes a new connection before each test, because the one from before the outage leads to a
  // daemon that is gone. Its result tells the link whether to go on retrying.
  link->setTester([&] {
    manager->connectToDaemon();
    return AGMainXpcBiz::testConnectionWithReply({});
  });
  // One interval has to give one retry. The wait accepts the retry when it comes, and the equality
  // after it shows that no further one ran without the clock moving.
  for (uint64_t round = 1; round <= 2; ++round) {
    clock->advance(platform::clock::seconds(AGDaemonLink::kRetrySeconds));
    ASSERT_TRUE(platform::testing::eventually([&] { return link->retries() >= round; })) << "round " << round;
    ASSERT_EQ(link->retries(), round);
  }
  EXPECT_EQ(link->state(), State::Unreachable);
  daemon = std::make_unique<FakeDaemon>();
  ASSERT_TRUE(daemon->listening());
  clock->advance(platform::clock::seconds(AGDaemonLink::kRetrySeconds));
  ASSERT_TRUE(waitFor(State::Reachable));
  // Two retries failed and a third succeeded, yet the helper was asked once for the whole outage.
  EXPECT_EQ(pokes, 1);
  // Back (the link may hear it from the new connection before the retry that reached it is
  // counted): the third retry is the last.
  ASSERT_TRUE(platform::testing::eventually([&] { return link->retries() >= 3; }));
  uint64_t retries = link->retries();
  EXPECT_EQ(retries, 3u);
  // Ten further intervals pass with the daemon reachable, and the count has to stay at 3.
  clock->advance(platform::clock::seconds(10 * AGDaemonLink::kRetrySeconds));
  EXPECT_EQ(link->retries(), retries);
}

// Nothing builds the link on first use: what the pages and senders reach is what was installed.
TEST_F(XpcClientTest, TheSharedLinkIsOnlyWhatWasInstalled) {
  // SetUp has already installed a link, so it is removed first; otherwise AGDaemonLink::shared()
  // would find it.
  AGAppLink::uninstall();
  // The same three accesses are tried before installing and after uninstalling, and each has to
  // throw both times.
  const std::pair<const char*, std::function<void()>> uses[] = {
      {"sharedManager", [] { (void)AGMainXpcManager::sharedManager(); }},
      {"sharedPtr", [] { (void)AGMainXpcManager::sharedPtr(); }},
      {"AGDaemonLink::shared", [] { (void)AGDaemonLink::shared(); }},
  };
  for (const auto& [name, use] : uses) EXPECT_THROW(use(), std::logic_error) << name << " before install";

  FakeDaemon daemon;
  ASSERT_TRUE(daemon.listening());
  AGMainXpcManager::Options options;
  options.exportedObject = service;
  // No link is given in the options, so make() has to provide one, and the manager has to report
  // to that same link.
  AGAppLink app = AGAppLink::make(options);
  EXPECT_EQ(app.manager->daemonLink(), app.daemonLink);
  app.install();
  EXPECT_EQ(&AGMainXpcManager::sharedManager(), app.manager.get());
  EXPECT_EQ(AGMainXpcManager::sharedPtr(), app.manager);
  EXPECT_EQ(&AGDaemonLink::shared(), app.daemonLink.get());
  // The shared framework's sender goes through the installed manager, whose answers the link hears.
  AGXpcManager::sharedManager().sendMessageData(Value("/Users/demo"), 620, kAGNodeApp);
  ASSERT_TRUE(daemon.waitForEnvelope(620));
  ASSERT_TRUE(AGMainXpcBiz::testConnectionWithReply({}));
  EXPECT_EQ(app.daemonLink->state(), AGDaemonLink::State::Reachable);

  // The local app still holds the manager and the link, so both objects are alive. Access has to
  // fail all the same, because it depends on what is installed.
  AGAppLink::uninstall();
  for (const auto& [name, use] : uses) EXPECT_THROW(use(), std::logic_error) << name << " after uninstall";
  LogWaiter log;
  AGXpcManager::sharedManager().sendMessageData(Value("/Users/demo"), 620, kAGNodeApp);
  // The framework's sender does not throw without a manager: it drops the message and logs that.
  // The line is counted without waiting, so it has to be written before the call returns.
  EXPECT_EQ(log.count("message 620 dropped"), 1u);
}
