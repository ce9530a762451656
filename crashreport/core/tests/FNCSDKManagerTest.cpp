// The start sequence over a store, a defaults file and a module table of our own: the identifier,
// the crash-on-start counter, self-protection, the module list, strategies and their changes, user
// values and the report calls, which reach a crash-module stand-in.
#include "crashreport/core/FNCSDKManager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "crashreport/core/FNCConstants.h"
#include "crashreport/core/FNCCrashModuleInterface.h"
#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCReachability.h"
#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/logging/FNCLogger.h"
#include "platform/clock/Clock.h"
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/log/Log.h"
#include "platform/testing/TempFolder.h"

using namespace fennic;
using platform::Value;
namespace sfs = std::filesystem;
namespace pclock = platform::clock;

namespace {

// The virtual clock is set to the sum of the two constants, 1778307200 in Unix seconds. Stamps in
// the defaults and the store use the second scale, so tests write them as kNow minus an age.
constexpr double kReference = 978307200;  // 2001-01-01 in Unix seconds
constexpr double kNow = 800000000;        // "now", in seconds since 2001

// A module that records what the manager asks of it.
class StandIn : public FNCAbstractModule {
 public:
  StandIn(std::string name, std::shared_ptr<platform::defaults::UserDefaults> defaults)
      : name_(std::move(name)), defaults_(std::move(defaults)) {}
  std::string className() const override { return name_; }
  // A false answer is the module's veto: the manager must then not call enableModule at all.
  bool shouldEnable() override { return allow; }
  // Counts the call before deciding, so failed and repeated enablings show up in the total as
  // well.
  bool enableModule() override {
    ++enables;
    // Looks at the defaults during the start itself, because the stamp is already gone when
    // startWithAppId returns.
    stampSeenWhileEnabling = defaults_->contains(FNCSelfProtectionStampKey);
    if (!answer) return false;
    setEnable(true);
    return true;
  }
  // Counted even when the module was not enabled, which the stall monitor test relies on.
  bool disableModule() override {
    ++disables;
    setEnable(false);
    return true;
  }
  bool allow = true, answer = true, stampSeenWhileEnabling = false;
  int enables = 0, disables = 0;

 private:
  std::string name_;
  std::shared_ptr<platform::defaults::UserDefaults> defaults_;
};

// The crash module: its hooks go in at every start and out at every stop.
class CrashStandIn final : public StandIn, public FNCCrashModuleInterface {
 public:
  using StandIn::StandIn;
  // Returns before the base class counts, so enables gives the number of real installations, not
  // of calls. A missing check here would let hooksInstalled reach 2.
  bool enableModule() override {
    if (isEnabled()) return true;
    ++hooksInstalled;
    return StandIn::enableModule();
  }
  bool disableModule() override {
    if (isEnabled()) --hooksInstalled;
    return StandIn::disableModule();
  }
  void setExcludeModuleFilter(const std::optional<std::vector<std::string>>& f) override { filter = f; }
  // Reports arrive from a global queue, hence the lock and the wake-up of a waiting test.
  void reportUserException(const std::shared_ptr<FNCCrashUserException>& e) override {
    std::lock_guard g(mutex);
    reports.push_back(e);
    cv.notify_all();
  }
  // Waits until at least n reports have arrived and returns the n-th, counted from 1. The limit of
  // 10 s keeps a lost report from hanging the test: the result is then null.
  std::shared_ptr<FNCCrashUserException> waitForReport(size_t n) {
    std::unique_lock l(mutex);
    cv.wait_for(l, std::chrono::seconds(10), [&] { return reports.size() >= n; });
    return reports.size() >= n ? reports[n - 1] : nullptr;
  }
  int hooksInstalled = 0;
  // The outer optional tells whether the manager set a filter at all, the inner one whether the
  // configuration named any modules.
  std::optional<std::optional<std::vector<std::string>>> filter;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::shared_ptr<FNCCrashUserException>> reports;
};

// One launch of the application: a store over the folder, the module table, a manager.
class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::makeTempFolder("fennic-launch");
    // Made once per test and not per launch: together with the folder it is what survives a
    // relaunch.
    defaults_ = platform::defaults::UserDefaults::atPath(dir_ + "/Preferences/app.plist");
    clock_ = std::make_shared<pclock::VirtualClock>(pclock::now(), pclock::WallTime(std::chrono::seconds(int64_t(kReference + kNow))));
    // The clock must be in place before the first launch is built, so that the delayed blocks and
    // stamps of the manager follow it.
    scoped_.emplace(clock_);
    relaunch();
  }
  void TearDown() override {
    // Done while the virtual clock is still installed, and before the folder goes, because it
    // drains the main queue and waits for file operations.
    finishLaunch();
    scoped_.reset();
    FNCConstants::enableDebugLog(false);
    FNCLogger::initLogger(2, false);
    sfs::remove_all(dir_);
  }
  // Takes a launch apart in dependency order. Queued blocks and file operations finish first. The
  // manager goes before the table and the modules it points to, and the store goes last because
  // the modules hold a plain pointer to it.
  void finishLaunch() {
    drainMain();
    // On the first call, from SetUp, no store exists yet.
    if (store_) store_->waitForFileOperations();
    manager_.reset();
    registry_.reset();
    crash_.reset();
    standIns_.clear();
    info_.reset();
    reachability_.reset();
    store_.reset();
  }
  // A new process: memory entries and every module instance are gone, the files stay.
  void relaunch() {
    finishLaunch();
    store_ = std::make_unique<FNCDataManager>(dir_ + "/Application Support");
    registry_ = std::make_unique<FNCModuleRegistry>();
    provider_ = std::make_shared<platform::reachability::FakeNetworkProvider>();
    reachability_ = FNCReachability::create("reports.example.net", provider_);
    info_ = FNCEnvironmentInfo::create(reachability_, &center_, store_.get());
    // The factory returns the same instance at each call, so the object the manager drives is the
    // one the test inspects.
    auto add = [&](const std::string& name, std::shared_ptr<FNCAbstractModule> m, const std::string& selector) {
      registry_->registerClass(FNCModuleClass::with(name, selector, [m] { return m; }));
    };
    add("FNCReachability", reachability_, "sharedReachability");
    add("FNCEnvironmentInfo", info_, "sharedInfo");
    crash_ = std::make_shared<CrashStandIn>("FNCCrashManager", defaults_);
    add("FNCCrashManager", crash_, "sharedManager");
    for (const char* name : {"FNCAnalyticsManager", "FNCMainRunloopMonitorManager", "FNCVospelTracker",
                             "FNCMemoryMonitorManager", "FNCUnexpectedExitManager"}) {
      standIns_[name] = std::make_shared<StandIn>(name, defaults_);
      add(name, standIns_[name], std::string(name) == "FNCVospelTracker" ? "sharedTracker" : "sharedManager");
    }
    bundle_ = std::make_unique<FNCBundle>("", platform::Dictionary{}, std::nullopt, "app", store_.get());
    device_ = std::make_unique<FNCDevice>(FNCSystemFacts::system(), store_.get());
    // The environment holds plain pointers to objects owned by the fixture. They have to outlive
    // the manager, which finishLaunch therefore releases first.
    FNCSDKManagerEnvironment env;
    env.store = store_.get();
    env.defaults = defaults_;
    env.registry = registry_.get();
    env.bundle = bundle_.get();
    env.device = device_.get();
    // Read at the time of the start, so a test may change debugger_ after the relaunch.
    env.isDebuggerAttached = [this] { return debugger_; };
    // Records the status instead of ending the test process.
    env.exitProcess = [this](int status) { exits_.push_back(status); };
    manager_ = FNCSDKManager::create(env);
  }
  // Switches on tracking, which brings FNCVospelTracker into the list. The stall monitor and the
  // detection of unexpected exits stay at the configuration's defaults.
  static std::shared_ptr<FNCSDKConfig> appConfig() {
    auto c = std::make_shared<FNCSDKConfig>();
    c->viewControllerTrackingEnable = true;  // the application's configuration
    c->symbolicateInProcessEnable = true;
    c->consolelogEnable = true;
    c->crashAbortTimeout = 5;
    return c;
  }
  void startApp(std::shared_ptr<FNCSDKConfig> config = appConfig()) { manager_->startWithAppId("3c04be1f58", false, config); }
  std::vector<std::string> moduleNames() {
    std::vector<std::string> out;
    for (auto& m : manager_->modules()) out.push_back(m->moduleName());
    return out;
  }
  std::vector<std::string> enabledNames() {
    std::vector<std::string> out;
    for (auto& m : manager_->enabledModules()) out.push_back(m->moduleName());
    return out;
  }
  // Loops because a block that runs may queue another one.
  void drainMain() {
    while (platform::dispatch::mainQueueHasPending()) platform::dispatch::drainMainQueue();
  }
  // Moving the clock makes delayed blocks due, and the drain then runs them on this thread. Both
  // are needed before a test can see the effect.
  void advance(double seconds) {
    clock_->advance(pclock::seconds(seconds));
    drainMain();
  }
  // A strategy as the service sends it: stored persistently, which tells the subscribers.
  void receiveStrategy(int8_t enable, int64_t updateTime, std::function<void(FNCWexoStrategy&)> edit = {}) {
    auto s = std::make_shared<FNCWexoStrategy>();
    s->enable = enable;
    // The update time is what makes a strategy differ from the current one. Two strategies with
    // the same time count as equal and the later one is ignored.
    s->strategylastUpdateTime = updateTime;
    s->url = "http://reports.example.net/analytics/wexosync";
    s->httpsUrl = "https://reports.example.net/analytics/wexosync";
    s->expUrl = s->url;
    s->httpsExpUrl = s->httpsUrl;
    s->valueMap = platform::Dictionary{{"B1", "1"}};
    // Runs after the standard values are filled in, so a test states only what differs.
    if (edit) edit(*s);
    // Subscribers are called on the storing thread. When this returns, a following manager has
    // already switched its modules, and tests can check without waiting.
    store_->persistValue(Value(std::shared_ptr<const FNCWexoStrategy>(s)), std::string(FNCPersistentStrategy));
  }
  // The manager subscribes only after the default strategy has been stored, which may end after
  // startWithAppId returns. A strategy sent earlier would go unnoticed, so tests call this first.
  void waitForSubscription() {
    for (int i = 0; i < 1000 && !store_->isKeySubscriped(std::string(FNCPersistentStrategy)); ++i)
      store_->waitForFileOperations();
    // A failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(store_->isKeySubscriped(std::string(FNCPersistentStrategy)));
  }

  std::string dir_;
  std::shared_ptr<platform::defaults::UserDefaults> defaults_;
  std::shared_ptr<pclock::VirtualClock> clock_;
  std::optional<pclock::ScopedClock> scoped_;
  std::unique_ptr<FNCDataManager> store_;
  std::unique_ptr<FNCModuleRegistry> registry_;
  std::shared_ptr<platform::reachability::FakeNetworkProvider> provider_;
  std::shared_ptr<FNCReachability> reachability_;
  platform::notify::NotificationCenter center_;
  std::shared_ptr<FNCEnvironmentInfo> info_;
  std::shared_ptr<CrashStandIn> crash_;
  std::map<std::string, std::shared_ptr<StandIn>> standIns_;
  std::unique_ptr<FNCBundle> bundle_;
  std::unique_ptr<FNCDevice> device_;
  std::shared_ptr<FNCSDKManager> manager_;
  bool debugger_ = false;
  std::vector<int> exits_;
};

}  // namespace

TEST_F(Launch, IdentifierOfAtLeastTwoCharacters) {
  // The information lines looked for below are written only while debug printing is on.
  FNCConstants::enableDebugLog(true);
  platform::log::Capture log;
  manager_->startWithAppId("x", false, appConfig());
  manager_->startWithAppId(std::nullopt, false, appConfig());
  EXPECT_FALSE(manager_->isStarted());
  // The identifier is checked before the counter is touched, so a refused call does not count as a
  // start.
  EXPECT_FALSE(defaults_->contains(FNCPersistentExitedOnStartUpLimitKey));
  EXPECT_TRUE(log.contains("[Fennic][Info] inavlid params!"));
  // Two characters are exactly the minimum. The two refused calls before have not used up this
  // manager's single start.
  manager_->startWithAppId("ab", false, appConfig());
  EXPECT_TRUE(manager_->isStarted());
  EXPECT_EQ(defaults_->integer(FNCPersistentExitedOnStartUpLimitKey), 1);
  FNCConstants::enableDebugLog(true);  // the start set it from the configuration
  manager_->startWithAppId("3c04be1f58", false, appConfig());
  EXPECT_TRUE(log.contains("[Fennic][Info] has started!"));
  // The second start ends early: the counter stays at 1 and the identifier stays "ab".
  EXPECT_EQ(defaults_->integer(FNCPersistentExitedOnStartUpLimitKey), 1);
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCTemporaryValueAppId)), "ab");
  // Milliseconds since 1970 as text: 1778307200 * 1000 = 1778307200000.
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCTemporaryValueSDKStartTime)),
            std::to_string(int64_t((kReference + kNow) * 1000)));
}

TEST_F(Launch, CrashOnStartCounter) {
  struct Case {
    // The limit is checked against the value found, before 1 is added. A stored 2 becomes 3
    // without overflow, and the launch that finds 3 reports it. A negative value counts as over
    // the limit.
    int64_t stored;
    bool overflow;
  } cases[] = {{0, false}, {2, false}, {3, true}, {7, true}, {-1, true}};
  for (const Case& c : cases) {
    relaunch();
    ASSERT_TRUE(defaults_->set(FNCPersistentExitedOnStartUpLimitKey, Value(c.stored)));
    startApp();
    EXPECT_EQ(manager_->isAppCrashedOnStartUpExceedTheLimit(), c.overflow) << c.stored;
    EXPECT_EQ(defaults_->integer(FNCPersistentExitedOnStartUpLimitKey), c.stored + 1);
    // 4.9 s and then 0.2 s lie on either side of the 5 s after which the start counts as survived.
    advance(4.9);
    EXPECT_EQ(defaults_->integer(FNCPersistentExitedOnStartUpLimitKey), c.stored + 1);
    advance(0.2);
    EXPECT_EQ(defaults_->integer(FNCPersistentExitedOnStartUpLimitKey), 0) << c.stored;
  }
}

TEST_F(Launch, SelfProtectionStamp) {
  struct Case {
    const char* name;
    // A negative age puts the stamp ahead of the clock: -10 means ten seconds in the future, which
    // is refused like a recent one.
    std::optional<double> stampAge;  // seconds before now
    std::optional<std::string> sdkVer;
    bool debugger;
    bool starts;
  } cases[] = {
      {"no stamp", std::nullopt, std::nullopt, false, true},
      {"one second inside the day", 86399, std::nullopt, false, false},
      {"exactly a day", 86400, std::nullopt, false, false},
      {"one second past the day", 86401, std::nullopt, false, true},
      {"a stamp in the future", -10, std::nullopt, false, false},
      {"a debugger is attached", 10, std::nullopt, true, true},
      {"an older SDK ran last", 10, "2.4.0.1", false, true},
      {"this SDK ran last", 10, "2.5.2.1", false, false},
  };
  for (const Case& c : cases) {
    // A manager accepts one start only, so the cases need a fresh one each.
    relaunch();
    // The defaults survive a relaunch. Without the removals a case would inherit the stamp and
    // version of the one before.
    ASSERT_TRUE(defaults_->remove(FNCSelfProtectionStampKey));
    ASSERT_TRUE(defaults_->remove(FNCLastSDKVersionKey));
    if (c.stampAge) { ASSERT_TRUE(defaults_->set(FNCSelfProtectionStampKey, Value(kNow - *c.stampAge))); }
    if (c.sdkVer) { ASSERT_TRUE(defaults_->set(FNCLastSDKVersionKey, Value(*c.sdkVer))); }
    debugger_ = c.debugger;
    platform::log::Capture log;
    startApp();
    EXPECT_EQ(manager_->isStarted(), c.starts) << c.name;
    EXPECT_EQ(log.contains("[Fennic][Error] will not start sdk this time!"), !c.starts) << c.name;
    if (c.starts) {
      EXPECT_FALSE(defaults_->contains(FNCSelfProtectionStampKey)) << c.name;  // gone after the modules started
      EXPECT_EQ(defaults_->string(FNCLastSDKVersionKey), c.sdkVer ? std::optional<std::string>("2.5.2.1") : std::nullopt)
          << c.name;
    } else {
      // A refusal does not renew the stamp, so repeated attempts cannot prolong the pause.
      EXPECT_EQ(defaults_->doubleValue(FNCSelfProtectionStampKey), kNow - *c.stampAge) << c.name;  // unchanged
      // The counter goes up before self-protection decides, so a refused launch is counted as
      // well.
      EXPECT_EQ(defaults_->integer(FNCPersistentExitedOnStartUpLimitKey), 1) << c.name;        // still counted
      EXPECT_TRUE(manager_->modules().empty());
    }
    ASSERT_TRUE(defaults_->remove(FNCPersistentExitedOnStartUpLimitKey));
  }
  debugger_ = false;
}

TEST_F(Launch, StampStaysWhileModulesStart) {
  startApp();
  EXPECT_TRUE(standIns_["FNCAnalyticsManager"]->stampSeenWhileEnabling);
  // A missing key reads as 0.
  EXPECT_EQ(defaults_->doubleValue(FNCSelfProtectionStampKey), 0.0);
  EXPECT_FALSE(manager_->inProgress());
  // A launch that died while its modules started: the next one within the day is refused.
  ASSERT_TRUE(defaults_->set(FNCSelfProtectionStampKey, Value(kNow)));
  relaunch();
  // Only an hour has passed since the stamp was written, far less than the 86400 s needed.
  advance(3600);
  startApp();
  EXPECT_FALSE(manager_->isStarted());
  relaunch();
  // Together with the hour above the stamp is now 3600 + 86400 = 90000 s old, which is past the
  // limit, so the start is accepted.
  clock_->advance(pclock::seconds(86400));
  startApp();
  EXPECT_TRUE(manager_->isStarted());
}

TEST_F(Launch, DefaultsGiveFiveModulesInOrder) {
  platform::log::Capture log;
  startApp();
  // The order is that of construction: the basic modules, analytics, the crash module, then the
  // tracker. The other three are left out because the configuration does not ask for them.
  const std::vector<std::string> five = {"FNCReachability", "FNCEnvironmentInfo", "FNCAnalyticsManager",
                                         "FNCCrashManager", "FNCVospelTracker"};
  EXPECT_EQ(moduleNames(), five);
  EXPECT_EQ(enabledNames(), five);
  // The configuration names no crash server. That gives an error line but does not stop the start.
  EXPECT_TRUE(log.contains("[Fennic][Error] setCrashRequestURL can't be nil"));
  EXPECT_TRUE(info_->isEnabled());
  EXPECT_TRUE(reachability_->isEnabled());
  EXPECT_EQ(crash_->hooksInstalled, 1);
  // The filter is handed over even when the configuration has none, so the call is seen while its
  // content is empty.
  ASSERT_TRUE(crash_->filter.has_value());
  EXPECT_FALSE(crash_->filter->has_value());
  // The default strategy is stored for the next launch, and the manager follows the key.
  waitForSubscription();
  auto stored = store_->fetchValueForKey(std::string(FNCPersistentStrategy)).objectAs<FNCWexoStrategy>();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->httpsUrl, "https://localhost/analytics/wexosync");
  EXPECT_EQ(stored->url, "http://localhost/analytics/wexosync");
  EXPECT_EQ(stored->eventTimeInterval, 60);
  EXPECT_EQ(stored->security->encKey, "&~%P=P%?");
  EXPECT_EQ(stored->security->encPubKey, "R[#M$N#]");
}

TEST_F(Launch, ConfigurationChoosesModules) {
  struct Case {
    const char* name;
    bool tracking, monitor, unexpected;
    // Kept as text because the strategy's value goes through the boolean reading: "true" must work
    // like "1".
    const char* b1;
    std::vector<std::string> extra;  // after the basic, analytics and crash modules
  } cases[] = {
      {"nothing optional", false, false, false, "1", {}},
      {"stall monitor", false, true, false, "1", {"FNCMainRunloopMonitorManager"}},
      {"stall monitor without B1", false, true, false, "0", {}},
      {"everything", true, true, true, "true",
       {"FNCMainRunloopMonitorManager", "FNCVospelTracker", "FNCMemoryMonitorManager", "FNCUnexpectedExitManager"}},
  };
  for (const Case& c : cases) {
    relaunch();
    // Stored by one launch and read by the next, so that the start finds this strategy and does
    // not fall back to the default one.
    receiveStrategy(1, 5, [&](FNCWexoStrategy& s) { s.valueMap = platform::Dictionary{{"B1", c.b1}}; });
    store_->waitForFileOperations();
    relaunch();
    auto config = appConfig();
    config->viewControllerTrackingEnable = c.tracking;
    config->monitorEnabled = c.monitor;
    config->unexpectedTerminatingDetectionEnable = c.unexpected;
    startApp(config);
    std::vector<std::string> expected = {"FNCReachability", "FNCEnvironmentInfo", "FNCAnalyticsManager", "FNCCrashManager"};
    // The optional modules keep a fixed order too: stall monitor, tracker, memory monitor,
    // unexpected exits.
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(moduleNames(), expected) << c.name;
  }
}

TEST_F(Launch, RecentModuleStampsKeepModulesOut) {
  // The stamps lie under the class names. 3600 s is less than a day and keeps the crash module
  // out; 90000 s is more and lets analytics in. The two basic modules are built although their
  // stamps are only 10 s old.
  store_->persistValue(Value(kNow - 3600), "FNCCrashManager");
  store_->persistValue(Value(kNow - 90000), "FNCAnalyticsManager");
  store_->persistValue(Value(kNow - 10), "FNCReachability");
  store_->persistValue(Value(kNow - 10), "FNCEnvironmentInfo");
  store_->waitForFileOperations();
  relaunch();
  startApp();
  EXPECT_EQ(moduleNames(), (std::vector<std::string>{"FNCReachability", "FNCEnvironmentInfo", "FNCAnalyticsManager",
                                                     "FNCVospelTracker"}));
}

TEST_F(Launch, ModulesThatCannotStartAreLeftOut) {
  standIns_["FNCAnalyticsManager"]->allow = false;   // vetoes
  standIns_["FNCVospelTracker"]->answer = false;     // fails
  // Registering a name again replaces the entry made by the fixture, so the launch meets a class
  // that cannot give an instance.
  registry_->registerClass(FNCModuleClass::with("FNCEnvironmentInfo", "sharedInfo", [] {
    return std::shared_ptr<FNCAbstractModule>();  // gives no instance
  }));
  FNCModuleClass noSelector = FNCModuleClass::with("FNCReachability", "sharedReachability", {});
  // An empty selector means that the class cannot be constructed, although it is in the table.
  noSelector.constructSelector = "";
  registry_->registerClass(noSelector);
  platform::log::Capture log;
  startApp();
  // The list is built from descriptors, so all five are in it. The failures only show when the
  // modules are enabled, and they do not hold up the others.
  EXPECT_EQ(moduleNames().size(), 5u);
  EXPECT_EQ(enabledNames(), std::vector<std::string>{"FNCCrashManager"});
  // The veto is asked first: a module that declines never sees enableModule.
  EXPECT_EQ(standIns_["FNCAnalyticsManager"]->enables, 0);
  EXPECT_TRUE(log.contains("[Fennic][Error] Module Manager : enable [ FNCVospelTracker ] failed"));
  // The stamp goes once the modules have been tried, even if some failed. Failing modules must not
  // block the next launch for a day.
  EXPECT_FALSE(defaults_->contains(FNCSelfProtectionStampKey));
  // A class that is not in the table.
  EXPECT_FALSE(manager_->toggleModule(manager_->moduleWithClassName("FNCNowhere"), true));
  // A missing module is a failed toggle, not a crash.
  EXPECT_FALSE(manager_->toggleModule(nullptr, true));
}

TEST_F(Launch, StoredStrategyWithoutCrashModule) {
  // A strategy with the crash module off, written to disk before the launch under test.
  receiveStrategy(0, 7);
  store_->waitForFileOperations();
  relaunch();
  startApp();
  EXPECT_EQ(moduleNames(), (std::vector<std::string>{"FNCReachability", "FNCEnvironmentInfo", "FNCAnalyticsManager",
                                                     "FNCVospelTracker"}));
  EXPECT_EQ(manager_->strategy()->strategylastUpdateTime, 7);
  // A later start does not follow the key: a strategy received now counts from the next launch.
  EXPECT_FALSE(store_->isKeySubscriped(std::string(FNCPersistentStrategy)));
  // Without a subscription the strategy is stored but the running manager keeps its own, still the
  // one with update time 7.
  receiveStrategy(1, 8);
  EXPECT_EQ(crash_->enables, 0);
  EXPECT_EQ(manager_->strategy()->strategylastUpdateTime, 7);
  store_->waitForFileOperations();
  relaunch();
  startApp();
  // The next launch reads the stored strategy and installs the crash module.
  EXPECT_EQ(crash_->hooksInstalled, 1);
}

// Switched off by one strategy and on by the next, the crash module installs its hooks again.
TEST_F(Launch, StrategiesSwitchTheCrashModuleOffAndOnAgain) {
  startApp();
  waitForSubscription();
  ASSERT_EQ(crash_->hooksInstalled, 1);
  // The switch happens inside this call, so the hooks can be checked in the next line.
  receiveStrategy(0, 100);
  EXPECT_EQ(crash_->hooksInstalled, 0);
  EXPECT_EQ(crash_->disables, 1);
  // The search covers enabled modules only. The switched-off one is still in the module list, from
  // where a later strategy can bring it back.
  EXPECT_FALSE(manager_->findModuleWithClass("FNCCrashManager"));
  receiveStrategy(0, 100);  // the same strategy again: nothing
  EXPECT_EQ(crash_->disables, 1);
  receiveStrategy(1, 101);
  EXPECT_EQ(crash_->hooksInstalled, 1);
  // One enabling came from the start and one from the strategy with time 101.
  EXPECT_EQ(crash_->enables, 2);
  EXPECT_TRUE(crash_->isEnabled());
  receiveStrategy(1, 102);  // still on: not enabled twice
  EXPECT_EQ(crash_->hooksInstalled, 1);
  receiveStrategy(0, 103);
  receiveStrategy(1, 104);
  EXPECT_EQ(crash_->hooksInstalled, 1);
  EXPECT_EQ(crash_->enables, 3);
}

// The stall monitor follows "B1" while monitoring is allowed; without it, only "off" is applied.
TEST_F(Launch, StallMonitorFollowsTheStrategy) {
  struct Step {
    const char* b1;
    // Traced with monitoring allowed: "1" gives 1 enabling, "0" the first disabling, and two times
    // "1" give 2 and then 3, as the request is passed on even if the monitor already runs. Without
    // permission "1" does nothing, while "0" disables each time.
    int enables, disables;  // totals after the step
  };
  struct Case {
    bool monitorEnabled;
    std::vector<Step> steps;
  } cases[] = {
      {true, {{"1", 1, 0}, {"0", 1, 1}, {"1", 2, 1}, {"1", 3, 1}}},
      {false, {{"1", 0, 0}, {"0", 0, 1}, {"0", 0, 2}}},
  };
  for (const Case& c : cases) {
    relaunch();
    // Storing a null value clears the strategy of the case before. The next start then stores the
    // default one and subscribes, without which no later step would have an effect.
    store_->persistValue(Value(), std::string(FNCPersistentStrategy));  // a first start
    store_->waitForFileOperations();
    relaunch();
    auto config = appConfig();
    config->monitorEnabled = c.monitorEnabled;
    startApp(config);
    waitForSubscription();
    auto monitor = standIns_["FNCMainRunloopMonitorManager"];
    // Rises with each step, so that no strategy is taken for a repetition of the previous one.
    int64_t time = 50;
    for (const Step& s : c.steps) {
      receiveStrategy(1, time++, [&](FNCWexoStrategy& st) { st.valueMap = platform::Dictionary{{"B1", s.b1}}; });
      EXPECT_EQ(monitor->enables, s.enables) << c.monitorEnabled << " B1=" << s.b1 << " at " << time;
      EXPECT_EQ(monitor->disables, s.disables) << c.monitorEnabled << " B1=" << s.b1 << " at " << time;
    }
  }
}

TEST_F(Launch, ReceivedStrategyAddressesAreRepaired) {
  startApp();
  waitForSubscription();
  const std::string http = "http://reports.example.net/analytics/wexosync";
  const std::string https = "https://reports.example.net/analytics/wexosync";
  // Replaces the default strategy's addresses, so the source of the repairs is known to the cases
  // below.
  receiveStrategy(1, 199);  // in use: the addresses above
  struct Case {
    // An address is kept only if it has the scheme its field calls for. An empty one, an ftp
    // address, or a plain http address in the https field is replaced by the current one.
    std::string url, httpsUrl;
    std::string expectedUrl, expectedHttps;
  } cases[] = {
      {"", "https://new.example.net/a", http, "https://new.example.net/a"},
      {"ftp://files.example.net", "http://plain.example.net", http, https},
      {"http://new.example.net/b", "https://new.example.net/b", "http://new.example.net/b", "https://new.example.net/b"},
  };
  int64_t time = 200;
  for (const Case& c : cases) {
    auto before = manager_->strategy();
    receiveStrategy(1, time++, [&](FNCWexoStrategy& s) {
      s.url = c.url;
      s.httpsUrl = c.httpsUrl;
      s.expUrl = c.url;
      s.httpsExpUrl = c.httpsUrl;
    });
    auto now = manager_->strategy();
    // The received strategy has become current even though some of its addresses were unusable.
    ASSERT_NE(now, before);
    EXPECT_EQ(now->url, c.expectedUrl);
    EXPECT_EQ(now->expUrl, c.expectedUrl);
    EXPECT_EQ(now->httpsUrl, c.expectedHttps);
    EXPECT_EQ(now->httpsExpUrl, c.expectedHttps);
    // Sets the known addresses again, since the last case would otherwise be the source for the
    // next repair.
    receiveStrategy(1, time++);  // back to the addresses above
  }
}

TEST_F(Launch, StrategyKeysNeverReachTheLog) {
  platform::log::Capture log;
  auto config = appConfig();
  // Debug output has to be on, because the strategy's description is written at that level.
  config->debugMode = true;
  startApp(config);
  waitForSubscription();
  receiveStrategy(1, 300, [](FNCWexoStrategy& s) {
    s.security = std::make_shared<FNCWexoSecurity>();
    s.security->encKey = "SECRET-K";
    s.security->encPubKey = "SECRET-P";
  });
  // Lets background work that may still write lines finish before the log is examined.
  store_->waitForFileOperations();
  // These two checks make the search below meaningful: a description was really logged, and its
  // keys were masked rather than the line being absent.
  EXPECT_TRUE(log.contains("[Fennic][Debug] self.stratety:"));
  EXPECT_TRUE(log.contains("<hidden>"));
  // Looks for the keys of the default strategy as well as those of the received one, as both have
  // been current.
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("&~%P=P%?"), std::string::npos) << line;
    EXPECT_EQ(line.find("R[#M$N#]"), std::string::npos) << line;
    EXPECT_EQ(line.find("SECRET-"), std::string::npos) << line;
  }
}

TEST_F(Launch, ConfigurationEntriesOfTheStart) {
  auto config = appConfig();
  config->channel = "beta";
  config->version = "9.1";
  config->deviceIdentifier = "DEVICE-1";
  config->applicationGroupIdentifier = "group.example";
  config->crashServerUrl = "https://crash.example.net";
  config->excludeModuleFilter = std::vector<std::string>{"libfoo.so"};
  // The second argument marks the device as a development device, which is read back from device_
  // below.
  manager_->startWithAppId("3c04be1f58", true, config);
  EXPECT_EQ(bundle_->customizedChannel(), "beta");
  EXPECT_EQ(bundle_->fullBundleVersion(), "9.1");
  EXPECT_EQ(manager_->deviceIdentify(), "DEVICE-1");
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCTemporaryValueApplicationGroupIdentifier)), "group.example");
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCCrashRequestURL)), "https://crash.example.net");
  EXPECT_TRUE(device_->developmentDevice());
  EXPECT_EQ(crash_->filter, std::optional<std::vector<std::string>>(std::vector<std::string>{"libfoo.so"}));
  // None of them is persistent.
  store_->waitForFileOperations();
  relaunch();
  // A missing entry reads as an empty text, so this shows that the identifier lived in memory
  // only.
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCPersistentDeviceId)), "");
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCCrashRequestURL)), "");
}

TEST_F(Launch, UserValuesWithTheirLimits) {
  platform::log::Capture log;
  struct Case {
    // The limits apply to the key without its prefix: 64 characters pass and 65 do not. Values
    // pass up to 512. Empty or missing parts are dropped silently, while an excess length gives an
    // error line.
    std::optional<std::string> key, value;
    bool stored;
    bool refusedLine;
  } cases[] = {
      {std::string(64, 'k'), "v", true, false},
      {std::string(65, 'k'), "v", false, true},
      {"empty", "", false, false},
      {std::nullopt, "v", false, false},
      {"", "v", false, false},
      {"long", std::string(512, 'v'), true, false},
      {"longer", std::string(513, 'v'), false, true},
      {"中文", std::string(170, 'x') + "密", true, false},
  };
  for (const Case& c : cases) {
    // Without this an error line of an earlier case would answer for the present one.
    log.clear();
    manager_->setUserValue(c.value, c.key);
    const std::string prefixed = "C03_" + c.key.value_or("");
    EXPECT_EQ(manager_->allUserValues().contains(prefixed), c.stored) << prefixed.substr(0, 20);
    EXPECT_EQ(log.contains("[Fennic][Error] Invalide string out of limit length[64, 512] for ["), c.refusedLine);
  }
  // Something else under the key must not break the call: a new dictionary takes its place, and it
  // then holds just the one entry.
  store_->saveValue(Value("not a dictionary"), std::string(FNCTemporaryValueUserKeyValue));
  manager_->setUserValue("v", "k");
  EXPECT_EQ(manager_->allUserValues().size(), 1u);

  manager_->setTag(42);
  EXPECT_EQ(manager_->currentTag(), 42u);
  manager_->setUserInfo(Value("user-7"));
  EXPECT_EQ(manager_->getUserInfo(), "user-7");
  // A number is refused and the earlier identifier stays. The error line speaks of nil for any
  // value that is not a text.
  manager_->setUserInfo(Value(int32_t(3)));
  EXPECT_TRUE(log.contains("[Fennic][Error] userid can't be nil"));
  EXPECT_EQ(manager_->getUserInfo(), "user-7");
  // An empty version is ignored, so it cannot wipe out an existing one.
  manager_->updateAppVersion("");
  manager_->updateAppVersion("3.0");
  EXPECT_EQ(bundle_->fullBundleVersion(), "3.0");
  EXPECT_EQ(store_->fetchStringForKey(std::string(FNCPersistentAppVersion)), "3.0");
}

// The new number is the position among the lines kept. With a skip of 1 the empty line is dropped
// without taking a number, so "12\tB" follows two lines and becomes "2 B". "3x" stays as it is,
// because no white space follows its digit. A skip of 3 on three lines leaves nothing, and so does
// a skip of 0.
TEST(CallStackLines, SkippedAndRenumbered) {
  using Lines = std::optional<std::vector<std::string>>;
  const std::vector<std::string> three = {"0   A 0x1 f + 1", "1   A 0x2 g + 2", "2   Aegiron 0x3 main + 3"};
  struct Case {
    Lines in;
    size_t skip;
    Lines out;
  } cases[] = {
      {three, 2, std::vector<std::string>{"0   Aegiron 0x3 main + 3"}},
      {three, 3, std::nullopt},
      {three, 0, std::nullopt},
      {std::vector<std::string>{}, 1, std::nullopt},
      {std::nullopt, 1, std::nullopt},
      {std::vector<std::string>{"x", "y", "no number", "", "12\tB 0x4 h + 4", "3x not a number"}, 1,
       std::vector<std::string>{"y", "no number", "2 B 0x4 h + 4", "3x not a number"}},
  };
  for (const Case& c : cases) EXPECT_EQ(FNCSDKManager::fixCallStackSymbols(c.in, c.skip), c.out);
}

TEST_F(Launch, ReportCallsReachTheCrashModule) {
  startApp();
  platform::log::Capture log;
  // An unsupported category ends in the warning alone. The first report that arrives below is the
  // one with category 5, so this call has produced none.
  manager_->reportCustomizedException(9, "Bad", "r", std::nullopt, std::nullopt, false);
  EXPECT_TRUE(log.contains("[Fennic][Warning] Unsupported exception category 9, please set the valide "
                           "category(Cocoa=3,CSharp=4,JS=5,Lua=6) to report exception"));

  manager_->reportCustomizedException(5, "ScriptError", "undefined is not a function", std::nullopt,
                                      platform::Dictionary{{"page", "home"}}, false);
  // The report is made on another queue, so it has to be waited for. Waiting after each call also
  // fixes which report has which number.
  auto first = crash_->waitForReport(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->category, 5u);
  EXPECT_EQ(first->exceptionName(), "ScriptError");
  EXPECT_EQ(first->exceptionReason(), "undefined is not a function");
  EXPECT_EQ((*first->extraInfo)["page"], Value("home"));
  ASSERT_TRUE(first->userCallStack && !first->userCallStack->empty());
  // No stack was given, so the caller's own was taken, and the numbering begins at 0 after the
  // SDK's frames have been skipped.
  EXPECT_TRUE(first->userCallStack->front().starts_with("0 ")) << first->userCallStack->front();

  manager_->reportCustomizedException(4, std::nullopt, std::nullopt, std::vector<std::string>{"at Main.cs:3"},
                                      std::nullopt, true);
  auto second = crash_->waitForReport(2);
  ASSERT_TRUE(second);
  // A stack supplied by the caller is passed on unchanged, without skipping or renumbering.
  EXPECT_EQ(second->userCallStack, std::optional<std::vector<std::string>>(std::vector<std::string>{"at Main.cs:3"}));
  EXPECT_FALSE(second->extraInfo.has_value());
  // terminateApp: the process ends with status 0 three seconds later, from the main queue.
  advance(2.9);
  EXPECT_TRUE(exits_.empty());
  // 2.9 s and 0.2 s make 3.1 s, just past the delay that leaves time for the report.
  advance(0.2);
  EXPECT_EQ(exits_, std::vector<int>{0});

  // The exception brings no stack lines, so here too the caller's stack is filled in.
  manager_->reportException(FNCException{"NSInvalidArgumentException", "nil key", {}, {}});
  auto third = crash_->waitForReport(3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->category, 3u);
  EXPECT_EQ(third->exceptionName(), "NSInvalidArgumentException");
  EXPECT_TRUE(third->userCallStack && !third->userCallStack->empty());

  manager_->reportError(platform::Error::withDescription("com.example.net", -1001, "timed out"));
  auto fourth = crash_->waitForReport(4);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->exceptionName(), "NSError(com.example.net:-1001)");
  // With no reason given, the error's description serves as one.
  EXPECT_EQ(fourth->exceptionReason(), "timed out");
}
