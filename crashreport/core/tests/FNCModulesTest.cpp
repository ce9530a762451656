// The module framework, the reachability and environment modules, the must-log line and user
// exceptions.
#include <gtest/gtest.h>

#include <filesystem>

#include "crashreport/core/FNCAbstractModule.h"
#include "crashreport/core/FNCConstants.h"
#include "crashreport/core/FNCCrashUserException.h"
#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCModule.h"
#include "crashreport/core/FNCReachability.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/logging/FNCDFTLogger.h"
#include "crashreport/logging/FNCLogger.h"
#include "crashreport/store/FNCDataManager.h"
#include "platform/app/Lifecycle.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/log/Log.h"
#include "platform/testing/TempFolder.h"

using namespace fennic;
namespace reach = platform::reachability;
namespace sfs = std::filesystem;

namespace {

// Gives a test its own store over a fresh temporary folder, so nothing a test persists is visible
// to another.
class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::makeTempFolder("fennic-core");
    store_ = std::make_unique<FNCDataManager>(dir_ + "/Application Support");
  }
  void TearDown() override {
    // Pending file operations have to end first, then the store goes, then the folder. In another
    // order a late write could meet a folder that is being deleted.
    store_->waitForFileOperations();
    store_.reset();
    sfs::remove_all(dir_);
  }
  std::string dir_;
  // Held by pointer so that TearDown can destroy it while the folder still exists.
  std::unique_ptr<FNCDataManager> store_;
};

// The smallest concrete module: only the name is supplied, so the tests on it see the base class's
// own behaviour. The name is also the store key of the unfinished-job stamp.
struct Plain final : FNCAbstractModule {
  explicit Plain(FNCDataManager* s) : FNCAbstractModule(s) {}
  std::string className() const override { return "PlainModule"; }
};

// A network with one usable interface and a default route, or none.
reach::NetworkState network(bool up) {
  reach::NetworkState s;
  // No interface and no route: the reachability tests below read this as state 1, not reachable.
  if (!up) return s;
  reach::InterfaceAddress a;
  a.family = AF_INET;
  a.bytes = {10, 0, 0, 9};
  a.prefixLength = 24;
  s.interfaces.push_back({2, "eth0", true, true, false, {a}});
  // The 2 repeats the first number of the eth0 entry, so the default route belongs to that
  // interface.
  s.defaultRoutes.push_back({AF_INET, 2, 100});
  return s;
}

// Records the states it is told, in order. The mutex is there because a change may be delivered on
// another thread than the one that reads the list.
struct Listener final : FNCReachabilitySubscription {
  void reachabilityDidChangeReachabilityState(FNCReachability&, unsigned state) override {
    std::lock_guard g(mutex);
    states.push_back(state);
  }
  // Returns a copy made under the lock, so the caller can compare it while further changes arrive.
  std::vector<unsigned> seen() {
    std::lock_guard g(mutex);
    return states;
  }
  std::mutex mutex;
  std::vector<unsigned> states;
};

}  // namespace

TEST(ModuleDescriptors, EqualityNameAndDescription) {
  FNCModuleRegistry registry;
  // The factory may give a null instance here, because the test only compares descriptors and
  // never asks for the module itself.
  registry.registerClass(FNCModuleClass::with("A", "sharedA", [] { return std::shared_ptr<FNCAbstractModule>(); }));
  auto a1 = std::make_shared<FNCModule>(registry.classNamed("A"));
  auto a2 = std::make_shared<FNCModule>(registry.classNamed("A"));
  // The lookup of an unregistered name yields no class. The descriptor built from it is still
  // usable: it equals itself, and its name is empty.
  FNCModule none(registry.classNamed("Missing"));
  EXPECT_TRUE(a1->isEqual(*a2));
  EXPECT_TRUE(none.isEqual(none));
  EXPECT_FALSE(a1->isEqual(none));
  EXPECT_EQ(a1->moduleName(), "A");
  EXPECT_EQ(a1->hash(), a2->hash());
  EXPECT_EQ(a1->description(), "A A");
  EXPECT_EQ(none.moduleName(), "");
  // The description is the name, a blank and the class, with "(null)" for a missing class. An
  // empty name therefore leaves the leading blank.
  EXPECT_EQ(none.description(), " (null)");
  // Renaming touches only the first half of the description. Equality goes by the class, so the
  // two descriptors stay equal although their names now differ.
  a2->setModuleName("other");
  EXPECT_TRUE(a1->isEqual(*a2));  // the same class
  EXPECT_EQ(a2->description(), "other A");
  // The process-wide table already holds the real modules without any registration by the test,
  // unlike the local table above.
  EXPECT_TRUE(FNCModuleRegistry::shared().classNamed("FNCReachability"));
  EXPECT_EQ(FNCModuleRegistry::shared().classNamed("FNCEnvironmentInfo")->constructSelector, "sharedInfo");
  EXPECT_EQ(FNCAbstractModule::constructSelector(), "new");
}

// The stamp is on disk when setJobFinished(false) returns: a process that dies right after keeps it.
TEST_F(Folder, UnfinishedJobStampReachesTheDiskAtOnce) {
  // 978307200 is 2001-01-01 in Unix seconds, so the wall clock stands 5000 s after that date and
  // the stamp must read 5000.0.
  platform::clock::ScopedClock clock(std::make_shared<platform::clock::VirtualClock>(
      platform::clock::now(), platform::clock::WallTime(std::chrono::seconds(978307200 + 5000))));
  auto m = std::make_shared<Plain>(store_.get());
  EXPECT_TRUE(m->isJobFinished());
  // Marks a job as begun by storing the current time under the class name, the stamp that later
  // keeps a module out of the list for a day.
  m->setJobFinished(false);
  {
    // A second store over the same folder can only know what is on disk. Nothing has waited for
    // the first store's file operations at this point, so finding the stamp shows that the write
    // was finished before setJobFinished returned.
    FNCDataManager nextLaunch(dir_ + "/Application Support");
    EXPECT_EQ(nextLaunch.fetchValueForKey("PlainModule"), platform::Value(5000.0));
  }
  m->setJobFinished(false);  // unchanged: nothing
  m->setJobFinished(true);
  // Unlike the setting of the stamp, its removal is only checked after the pending file operations
  // have been waited for.
  store_->waitForFileOperations();
  FNCDataManager nextLaunch(dir_ + "/Application Support");
  EXPECT_TRUE(nextLaunch.fetchValueForKey("PlainModule").isNull());
  // The base class refuses both enabling and disabling but does not veto a start. A module that is
  // to run must therefore override enableModule, or toggling it counts as failed.
  EXPECT_FALSE(m->enableModule());
  EXPECT_FALSE(m->disableModule());
  EXPECT_TRUE(m->shouldEnable());
}

// State 2 needs the reachable flag. If a connection is also required, it must be one that comes up
// on demand or on traffic, without the user's intervention. For example, reachable + required + on
// demand gives 2, and adding intervention required turns it back into 1.
TEST(Reachability, StateOfTheFlags) {
  using namespace reach;
  struct Case {
    uint32_t flags;
    unsigned state;
  } cases[] = {
      {0, 1},
      {kFlagReachable, 2},
      {kFlagReachable | kFlagIsDirect | kFlagIsLocalAddress, 2},
      {kFlagReachable | kFlagConnectionRequired, 1},
      {kFlagReachable | kFlagConnectionRequired | kFlagConnectionOnDemand, 2},
      {kFlagReachable | kFlagConnectionRequired | kFlagConnectionOnTraffic, 2},
      {kFlagReachable | kFlagConnectionRequired | kFlagConnectionOnDemand | kFlagInterventionRequired, 1},
      {kFlagConnectionRequired | kFlagConnectionOnDemand, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(FNCReachability::stateForFlags(c.flags), c.state) << c.flags;
  EXPECT_EQ(FNCReachability::nameOfState(1), "notreach");
  EXPECT_EQ(FNCReachability::nameOfState(2), "wifi");
  // State 3 has a name although none of the flag combinations above produces it. The environment
  // module is given it directly in a later test.
  EXPECT_EQ(FNCReachability::nameOfState(3), "XG");
  // State 0 means not yet known and has an empty name, which differs from the "notreach" of state
  // 1.
  EXPECT_EQ(FNCReachability::nameOfState(0), "");
}

TEST(Reachability, SubscribersHearEveryChangeAndGoneOnesAreDropped) {
  // Starts without a network, so the later switch to a usable one is a real change of state from 1
  // to 2.
  auto provider = std::make_shared<reach::FakeNetworkProvider>(network(false));
  auto r = FNCReachability::create("reports.example.net", provider);
  // The first state is worked out asynchronously. Without this wait the test could still read 0.
  r->waitForPendingChanges();
  EXPECT_TRUE(r->didInited());
  EXPECT_EQ(r->currentState(), 1u);
  auto kept = std::make_shared<Listener>();
  auto gone = std::make_shared<Listener>();
  r->addSubscriber(kept);
  r->addSubscriber(gone);
  EXPECT_EQ(r->subscriberCount(), 2u);
  provider->setState(network(true));
  r->waitForPendingChanges();
  EXPECT_EQ(r->currentState(), 2u);
  EXPECT_EQ(gone->seen(), std::vector<unsigned>{2});
  // This was the only owner: the reachability object does not keep its subscribers alive. The dead
  // entry is dropped by the time the next change has been delivered, which is why the count is
  // read only after that.
  gone.reset();
  reach::NetworkState moved = network(true);
  moved.interfaces[0].addresses[0].bytes = {10, 0, 0, 10};  // another network, still reachable
  provider->setState(moved);
  r->waitForPendingChanges();
  EXPECT_EQ(kept->seen(), (std::vector<unsigned>{2, 2}));  // told also when the state stays
  EXPECT_EQ(r->subscriberCount(), 1u);
  // Removal goes by address, so the caller needs no owning pointer. The listener itself lives on
  // and must hear nothing more.
  r->removeSubscriber(kept.get());
  provider->setState(network(false));
  r->waitForPendingChanges();
  EXPECT_EQ(kept->seen().size(), 2u);
  // The flags and the state keep following the network even when no subscriber is left.
  EXPECT_EQ(r->flags(), 0u);
  EXPECT_TRUE(r->enableModule());
  EXPECT_TRUE(r->isEnabled());
  EXPECT_TRUE(r->disableModule());
  // A host the platform cannot watch: the state stays unknown.
  auto bad = FNCReachability::create("bad host", provider);
  bad->waitForPendingChanges();
  EXPECT_EQ(bad->currentState(), 0u);
  // Not initialised together with state 0 tells an unwatchable host from one that is watched and
  // unreachable, which would be initialised with state 1.
  EXPECT_FALSE(bad->didInited());
}

// Uses a notification centre of its own, so that posts from elsewhere in the process cannot add
// events. The events are followed along two paths, the block and the notification, which must
// agree.
TEST_F(Folder, LifecycleEventsAndTheNetworkName) {
  platform::notify::NotificationCenter center;
  auto provider = std::make_shared<reach::FakeNetworkProvider>(network(true));
  auto r = FNCReachability::create("reports.example.net", provider);
  r->waitForPendingChanges();
  auto info = FNCEnvironmentInfo::create(r, &center, store_.get());
  // Until the module is enabled it has not taken over a state, although the reachability object
  // already knows one.
  EXPECT_EQ(info->networkAPN(), "unknown");
  std::vector<int64_t> fromBlock, fromNotification;
  info->subscribeForApplicationLifecycleEvents([&](int64_t e) { fromBlock.push_back(e); });
  auto token = center.addObserver(std::string(FNCApplicationLifecycleChangedNotification),
                                  [&](const platform::notify::Notification& n) {
                                    // The notification carries the module itself as its object,
                                    // and lastEvent is already the new one when observers run. An
                                    // observer can therefore read the event from the sender.
                                    auto sender = n.object.objectAs<FNCEnvironmentInfo>();
                                    ASSERT_EQ(sender.get(), info.get());
                                    fromNotification.push_back(sender->lastEvent());
                                  });
  center.post(std::string(platform::app::kDidBecomeActive));  // not enabled yet: nothing
  ASSERT_TRUE(info->enableModule());
  // A second registration would deliver each post twice, and the comparison of the complete event
  // lists below would fail.
  ASSERT_TRUE(info->enableModule());  // already enabled: registered once
  // Enabling takes over the state that is already known, so the name is right without waiting for
  // a next change.
  EXPECT_EQ(info->reachabilityState(), 2u);
  EXPECT_EQ(info->networkAPN(), "wifi");
  struct Case {
    std::string_view notification;
    int64_t event;
  } cases[] = {
      {platform::app::kDidFinishLaunching, 3}, {platform::app::kWillBecomeActive, 2},
      {platform::app::kDidBecomeActive, 4},    {platform::app::kWillResignActive, 5},
      {platform::app::kDidResignActive, 1},    {platform::app::kWillTerminate, 6},
  };
  std::vector<int64_t> expected;
  for (const Case& c : cases) {
    center.post(std::string(c.notification));
    EXPECT_EQ(info->lastEvent(), c.event) << c.notification;
    expected.push_back(c.event);
  }
  EXPECT_EQ(fromBlock, expected);
  EXPECT_EQ(fromNotification, expected);

  provider->setState(network(false));
  r->waitForPendingChanges();
  EXPECT_EQ(info->networkAPN(), "notreach");
  struct StateCase {
    unsigned state;
    // The order matters, because state 0 keeps the name before it: 3 gives "XG", 0 leaves "XG", 2
    // gives "wifi", and 1 gives "notreach".
    const char* name;
  } states[] = {{3, "XG"}, {0, "XG"}, {2, "wifi"}, {2, "wifi"}, {1, "notreach"}};
  for (const StateCase& s : states) {
    info->setReachabilityState(s.state);
    EXPECT_EQ(info->networkAPN(), s.name) << s.state;
  }

  ASSERT_TRUE(info->disableModule());
  EXPECT_FALSE(info->isEnabled());
  center.post(std::string(platform::app::kDidBecomeActive));
  // Still the 6 of the termination posted last. The post after disabling has changed nothing.
  EXPECT_EQ(info->lastEvent(), 6);
  info->setReachabilityState(2);
  provider->setState(network(true));  // unsubscribed: the name stays
  // Sets 1 by hand while the network is up. If the module were still subscribed, the delivery
  // awaited in the next line could bring the name back to "wifi".
  info->setReachabilityState(1);
  r->waitForPendingChanges();
  EXPECT_EQ(info->networkAPN(), "notreach");
  // The observer's block refers to locals of this test, so it must not stay registered beyond
  // them.
  center.removeObserver(token);

  // A memory warning is counted and announced on the main queue.
  bool announced = false;
  auto memory = center.addObserver(std::string(FNCApplicationDidReceivedMemoryWarningNotification),
                                   [&](const platform::notify::Notification&) { announced = true; });
  info->applicationDidReceiveMemoryWarning();
  while (platform::dispatch::mainQueueHasPending()) platform::dispatch::drainMainQueue();
  EXPECT_TRUE(announced);
  EXPECT_TRUE(info->didReceiveMemoryWarning());
  EXPECT_EQ(info->receivedMemoryWarningCount(), 1u);
  center.removeObserver(memory);
}

// The application's own lifecycle poster, on the default centre, drives the events in order.
TEST_F(Folder, EventsFromTheApplicationsLifecycle) {
  // The poster keeps process-wide state. It is reset before and after, so that the order of the
  // tests does not matter.
  platform::app::resetLifecycleForTesting();
  auto r = FNCReachability::create("reports.example.net", std::make_shared<reach::FakeNetworkProvider>(network(true)));
  // Without a centre of its own the module listens on the default one, where the application's
  // poster sends.
  auto info = FNCEnvironmentInfo::create(r, nullptr, store_.get());
  std::vector<int64_t> events;
  info->subscribeForApplicationLifecycleEvents([&](int64_t e) { events.push_back(e); });
  ASSERT_TRUE(info->enableModule());
  using platform::app::LifecycleEvent;
  // One step can give two events. WillFinishLaunching gives none, DidFinishLaunching gives 3,
  // becoming active gives 2 and 4, resigning gives 5 and 1, and termination gives 6. With the
  // second activation that makes 3, 2, 4, 5, 1, 2, 4, 6.
  for (LifecycleEvent e : {LifecycleEvent::WillFinishLaunching, LifecycleEvent::DidFinishLaunching,
                           LifecycleEvent::BecomeActive, LifecycleEvent::ResignActive, LifecycleEvent::BecomeActive,
                           LifecycleEvent::WillTerminate})
    platform::app::postLifecycleNotification(e);
  EXPECT_EQ(events, (std::vector<int64_t>{3, 2, 4, 5, 1, 2, 4, 6}));
  info->disableModule();
  platform::app::resetLifecycleForTesting();
}

// With debug printing off the line goes to the system log whatever the threshold. With it on, the
// hub decides: threshold 0 still lets the line out, threshold 4 does not.
TEST(MustLog, SystemLogUnlessDebugPrintsThroughTheHub) {
  struct Case {
    bool debug;
    uint64_t threshold;
    bool written;
  } cases[] = {{false, 0, true}, {false, 4, true}, {true, 0, true}, {true, 4, false}};
  int n = 0;
  for (const Case& c : cases) {
    platform::log::Capture log;
    FNCConstants::enableDebugLog(c.debug);
    FNCLogger::initLogger(c.threshold, false);
    // A number in each text keeps a line left in the ring by an earlier case from satisfying a
    // later one.
    const std::string text = "must-log line " + std::to_string(n++);
    FNCConstants::level(1, "%@", text);
    // An empty block run synchronously returns after the entries queued before it, so the ring can
    // be read without a race.
    FNCLogger::loggingQueue().sync([] {});
    EXPECT_EQ(log.contains("[Fennic] " + text), c.written) << c.debug << " " << c.threshold;
    // At level 32 the line reaches the ring whenever loggers are registered.
    EXPECT_EQ(FNCDFTLogger::defaultLogger()->logs().find(" E FNCLog: " + text) != std::string::npos, c.threshold != 0);
  }
  // Both settings are process-wide and would otherwise leak into the tests that follow.
  FNCConstants::enableDebugLog(false);
  FNCLogger::initLogger(2, false);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(FennicKXMacVersionString)),
            "@(#)PROGRAM:FennicKXMac  PROJECT:FennicCocoa-1\n");
  EXPECT_EQ(FennicKXMacVersionNumber, 1.0);
  EXPECT_EQ(FNCConstants::defaultTLSRequestUrl(), "https://localhost/analytics/wexosync");
  EXPECT_EQ(FNCConstants::defaultRequestUrl(), "http://localhost/analytics/wexosync");
}

TEST(UserExceptions, CategoriesAndFactories) {
  // The categories are signed here so that -1 can be written down. The call takes an unsigned
  // number, so -1 arrives as the largest 64-bit value and is accepted, while -2 is not. Otherwise
  // 0 to 6 is the accepted range.
  struct Case {
    int64_t category;
    bool supported;
  } cases[] = {{-2, false}, {-1, true}, {0, true}, {3, true}, {6, true}, {7, false}, {1000, false}};
  for (const Case& c : cases)
    EXPECT_EQ(FNCCrashUserException::isSupportedCategory(static_cast<uint64_t>(c.category)), c.supported) << c.category;

  // The fields are name, reason, user info and stack lines. The factory joins the lines with line
  // breaks and keeps the user info as one text under a single key.
  FNCException ex{"NSRangeException", "index 3 beyond bounds", {{"k", "v"}}, {"0   A 0x1 f + 1", "1   A 0x2 g + 2"}};
  auto fromException = FNCCrashUserException::exceptionWithException(ex);
  EXPECT_EQ(fromException->category, 3u);
  EXPECT_EQ(fromException->exceptionName(), "NSRangeException");
  EXPECT_EQ(fromException->exceptionReason(), "index 3 beyond bounds");
  EXPECT_EQ(fromException->callStack(), "0   A 0x1 f + 1\n1   A 0x2 g + 2");
  ASSERT_TRUE(fromException->extraInfo.has_value());
  EXPECT_TRUE((*fromException->extraInfo)["NSExceptionUserInfo"].isString());

  platform::Error error = platform::Error::withDescription("com.example", 42, "went wrong");
  auto fromError = FNCCrashUserException::exceptionWithError(error);
  // The name is built from domain and code, so different errors of one domain stay distinguishable
  // in a report.
  EXPECT_EQ(fromError->exceptionName(), "NSError(com.example:42)");
  EXPECT_EQ(fromError->exceptionReason(), "went wrong");
  EXPECT_EQ(fromError->callStack(), "");
  // An error with neither description nor user info still gives a usable exception: an empty
  // reason and no extra information at all, rather than an empty dictionary.
  auto bare = FNCCrashUserException::exceptionWithError(platform::Error("", 7));
  EXPECT_EQ(bare->exceptionName(), "NSError(:7)");
  EXPECT_EQ(bare->exceptionReason(), "");
  EXPECT_FALSE(bare->extraInfo.has_value());

  // An object exception brings its own name. For a standard C++ exception the readable type name
  // is used, and the reason is its what() text.
  uvex::ObjectException object("KezSerializableException", "r");
  EXPECT_EQ(FNCException::fromException(object).name, "KezSerializableException");
  std::out_of_range range("vector");
  EXPECT_EQ(FNCException::fromException(range).name, "std::out_of_range");
  EXPECT_EQ(FNCException::fromException(range).reason, "vector");
}

TEST(Readings, BooleanOfValues) {
  // Traced: " 007" loses the blank and the zeros, and 7 is true; "-0" loses the sign and the zero,
  // nothing is left, and that is false. "no" begins with a letter that does not count as true. A
  // missing value is false too.
  struct Case {
    platform::Value v;
    bool expected;
  } cases[] = {{platform::Value("1"), true},    {platform::Value("0"), false},  {platform::Value("YES"), true},
               {platform::Value("true"), true}, {platform::Value("no"), false}, {platform::Value(" 007"), true},
               {platform::Value("-0"), false},  {platform::Value(""), false},   {platform::Value(int32_t(2)), true},
               {platform::Value(0.0), false},   {platform::Value(), false}};
  for (const Case& c : cases) EXPECT_EQ(FNCBoolReading(c.v), c.expected) << c.v.description();
}
