// The public start and calls, over an installed manager whose module table holds a crash-module
// stand-in.
#include "crashreport/fennic/Fennic.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "crashreport/core/FNCAbstractModule.h"
#include "crashreport/core/FNCConstants.h"
#include "crashreport/core/FNCCrashModuleInterface.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/crash/handlers/FNCCrashHandler.h"
#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/env/FNCHelper.h"
#include "crashreport/logging/FNCLogger.h"
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/log/Log.h"
#include "platform/testing/TempFolder.h"

using namespace fennic;
using platform::Value;
namespace sfs = std::filesystem;

namespace {

// Receives the user exceptions the SDK reports.
class CrashModule final : public FNCAbstractModule, public FNCCrashModuleInterface {
 public:
  // The name matches the registry entry made in SetUp() and the one the module gives there.
  std::string className() const override { return "FNCCrashManager"; }
  bool enableModule() override { return true; }
  void setExcludeModuleFilter(const std::optional<std::vector<std::string>>&) override {}
  // Reports arrive on another thread than the test's, so the list is only touched under the mutex,
  // and each arrival wakes a test waiting in nth().
  void reportUserException(const std::shared_ptr<FNCCrashUserException>& e) override {
    std::lock_guard g(mutex_);
    received_.push_back(e);
    cv_.notify_all();
  }
  // Counts from 1, in order of arrival: nth(2) waits until two reports are in and returns
  // received_[1]. The size is tested before waiting, so a report that came earlier is not missed.
  // After ten seconds without enough reports the result is null, which is why the tests assert it
  // before using it.
  std::shared_ptr<FNCCrashUserException> nth(size_t n) {
    std::unique_lock l(mutex_);
    cv_.wait_for(l, std::chrono::seconds(10), [&] { return received_.size() >= n; });
    return received_.size() >= n ? received_[n - 1] : nullptr;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<FNCCrashUserException>> received_;
};

// Gives each test its own folder, store, user defaults and module registry, and points the
// process-wide objects at them. No manager exists until the test calls installProcess(), so a test
// can choose the bundle's information keys first.
class Public : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testing::makeTempFolder("fennic-public");
    store_ = std::make_unique<FNCDataManager>(dir_ + "/Application Support");
    defaults_ = platform::defaults::UserDefaults::atPath(dir_ + "/Preferences/app.plist");
    FNCHelper::setStandardUserDefaults(defaults_);
    crash_ = std::make_shared<CrashModule>();
    // The factory returns the very object held in crash_, so a report delivered to the manager's
    // module can be read by the test.
    registry_.registerClass(FNCModuleClass::with("FNCCrashManager", "sharedManager", [c = crash_] { return c; }));
    // The flag belongs to the process: left set by an earlier test, it would let the calls marked
    // "after start" act too early.
    gSdkManagerInitilized = false;
  }
  void TearDown() override {
    while (platform::dispatch::mainQueueHasPending()) platform::dispatch::drainMainQueue();
    // File work still queued would write into the folder removed below, or use the store after its
    // end.
    store_->waitForFileOperations();
    // The manager, bundle and device were built with raw pointers to members of this fixture, so
    // they are taken out while those members still exist.
    FNCSDKManager::install(nullptr);
    FNCBundle::install(nullptr);
    FNCDevice::install(nullptr);
    FNCHelper::setStandardUserDefaults(nullptr);
    // Debug log and log level are process-wide as well. One test turns the first on and another
    // leaves the level at 4, so both are put back for the tests that follow.
    FNCConstants::enableDebugLog(false);
    FNCLogger::initLogger(2, false);
    sfs::remove_all(dir_);
  }
  // The process's bundle with these information keys, and a manager over this test's pieces.
  void installProcess(platform::Dictionary info) {
    // May be called several times in one test. Each call replaces bundle, device and manager, but
    // store, defaults and registry stay, so what an earlier round persisted is still there for the
    // next.
    FNCBundle::install(std::make_shared<FNCBundle>("", std::move(info), std::nullopt, "app", store_.get()));
    FNCDevice::install(std::make_shared<FNCDevice>(FNCSystemFacts::system(), store_.get()));
    FNCSDKManagerEnvironment env;
    env.store = store_.get();
    env.defaults = defaults_;
    env.registry = &registry_;
    // A fixed answer keeps the outcome the same when the tests themselves run under a debugger.
    env.isDebuggerAttached = [] { return false; };
    FNCSDKManager::install(FNCSDKManager::create(env));
  }
  FNCSDKManager& manager() { return FNCSDKManager::sharedManager(); }

  std::string dir_;
  std::unique_ptr<FNCDataManager> store_;
  std::shared_ptr<platform::defaults::UserDefaults> defaults_;
  FNCModuleRegistry registry_;
  std::shared_ptr<CrashModule> crash_;
};

}  // namespace

// Needs no fixture: the defaults, the level conversion and the version string are read without an
// installed manager.
TEST(PublicConfig, DefaultsAndLevelConversion) {
  FennicConfig c;
  EXPECT_FALSE(c.debugMode);
  EXPECT_FALSE(c.blockMonitorEnable);
  EXPECT_EQ(c.blockMonitorTimeout, 3.0);
  EXPECT_TRUE(c.symbolicateInProcessEnable);
  EXPECT_FALSE(c.unexpectedTerminatingDetectionEnable);
  EXPECT_TRUE(c.viewControllerTrackingEnable);
  EXPECT_EQ(c.reportLogLevel, 0u);
  EXPECT_TRUE(c.consolelogEnable);
  EXPECT_EQ(c.crashAbortTimeout, 5u);
  EXPECT_FALSE(c.channel || c.version || c.deviceIdentifier || c.crashServerUrl || c.excludeModuleFilter);
  struct Case {
    // From index 1 to 5 the mask is 1 shifted left by index - 1: index 3 gives 1 << 2 = 4 and
    // index 5 gives 1 << 4 = 16. Index 0 stays 0, and 9 stands for the values past the end, held
    // at 16.
    uint64_t index, mask;
  } cases[] = {{0, 0}, {1, 1}, {2, 2}, {3, 4}, {4, 8}, {5, 16}, {9, 16}};
  for (const Case& k : cases) EXPECT_EQ(Fennic::convert(k.index), k.mask) << k.index;
  EXPECT_EQ(Fennic::sdkVersion(), "2.5.2.1-KX");
}

// The values set here differ from the defaults, so a field that was not copied shows up. The
// switches left alone check that defaults are carried over too.
TEST_F(Public, StartCopiesTheConfiguration) {
  installProcess({});
  auto config = std::make_shared<FennicConfig>();
  config->channel = "store";
  config->blockMonitorEnable = true;
  config->blockMonitorTimeout = 1.5;
  config->reportLogLevel = 3;
  config->excludeModuleFilter = std::vector<std::string>{"libx.so"};
  config->crashServerUrl = "https://crash.example.net";
  Fennic::startWithAppId("3c04be1f58", config);
  ASSERT_TRUE(manager().isStarted());
  EXPECT_TRUE(gSdkManagerInitilized);
  auto copy = manager().config();
  EXPECT_EQ(copy->channel, "store");
  EXPECT_TRUE(copy->monitorEnabled);
  EXPECT_EQ(copy->monitorTimeout, 1.5);
  // Index 3 arrives converted to mask 4, here and in the logger's own level below.
  EXPECT_EQ(copy->customizedLogLevelReport, 4u);
  EXPECT_TRUE(copy->viewControllerTrackingEnable);
  EXPECT_TRUE(copy->symbolicateInProcessEnable);
  EXPECT_TRUE(copy->consolelogEnable);
  EXPECT_EQ(copy->crashAbortTimeout, 5u);
  EXPECT_EQ(copy->excludeModuleFilter, config->excludeModuleFilter);
  EXPECT_EQ(copy->crashServerUrl, "https://crash.example.net");
  EXPECT_EQ(FNCLogger::logLevel(), 4u);
}

TEST_F(Public, InformationKeysFillTheGaps) {
  // The expected channel, version and debug values count only in rows that start; a refused row
  // ends before they are compared.
  struct Case {
    const char* name;
    std::optional<std::string> appId;  // passed
    std::shared_ptr<FennicConfig> config;
    bool started;
    std::optional<std::string> channel, version;
    bool debug;
  } cases[] = {
      {"no identifier given", std::nullopt, nullptr, true, "plist-channel", "7.7", true},
      {"an empty identifier is not missing", std::string(), nullptr, false, std::nullopt, std::nullopt, false},
      {"the configuration wins", std::nullopt,
       [] {
         // Leaves debugMode false while the row expects true: the configuration wins for channel
         // and version, but the bundle's debug key still turns debugging on.
         auto c = std::make_shared<FennicConfig>();
         c->channel = "mine";
         c->version = "1.0";
         return c;
       }(),
       true, "mine", "1.0", true},
  };
  for (const Case& c : cases) {
    installProcess({{"FennicAppIDString", "plist-id"},
                    {"FennicAppChannelString", "plist-channel"},
                    {"FennicAppVersionString", "7.7"},
                    {"FennicDebugEnable", true}});
    // installProcess() does not touch the flag, so without this reset the later rows would pass on
    // the value left by the first.
    gSdkManagerInitilized = false;
    Fennic::startWithAppId(c.appId, c.config);
    EXPECT_TRUE(gSdkManagerInitilized) << c.name;  // set whatever the manager did
    EXPECT_EQ(manager().isStarted(), c.started) << c.name;
    if (!c.started) continue;
    // Neither started row passes an identifier, so this value can only have come from the bundle.
    EXPECT_EQ(store_->fetchStringForKey(std::string(FNCTemporaryValueAppId)), "plist-id") << c.name;
    EXPECT_EQ(manager().config()->channel, c.channel) << c.name;
    EXPECT_EQ(manager().config()->version, c.version) << c.name;
    EXPECT_EQ(manager().config()->debugMode, c.debug) << c.name;
    EXPECT_EQ(FNCBundle::currentBundle().fullBundleVersion(), *c.version) << c.name;
    // The defaults outlive the round; a stamp left by this start would be seen by the next one.
    ASSERT_TRUE(defaults_->remove(FNCSelfProtectionStampKey));
  }
  // The bundle has no keys here, and the start without an identifier is refused like the empty one
  // in the second row.
  installProcess({});
  Fennic::startWithConfig(std::make_shared<FennicConfig>());
  EXPECT_FALSE(manager().isStarted());
}

TEST_F(Public, ReportsActOnlyAfterTheStartAndReachTheCrashModule) {
  installProcess({});
  // None of these four calls may leave a trace. A report that got through would become number one
  // and shift each nth() below; the version change is checked through the bundle instead.
  Fennic::reportException(std::runtime_error("too early"));
  Fennic::reportError(platform::Error("early", 1));
  Fennic::reportExceptionWithCategory(3, "Early", "r", Value(), Value(), false);
  Fennic::updateAppVersion("0.1");
  Fennic::startWithAppId("3c04be1f58");
  EXPECT_NE(FNCBundle::currentBundle().customizedVersion(), "0.1");

  // Two defaults in one call: the missing name is replaced, and the extra information, a string,
  // becomes an empty dictionary rather than an absent one.
  Fennic::reportExceptionWithCategory(3, std::nullopt, "reason", Value(platform::Array{"0 a", "1 b"}), Value("x"), false);
  auto first = crash_->nth(1);
  ASSERT_TRUE(first);  // the first report the module sees is the one made after the start
  EXPECT_EQ(first->exceptionName(), "CustomException");
  EXPECT_EQ(first->userCallStack, std::optional<std::vector<std::string>>(std::vector<std::string>{"0 a", "1 b"}));
  ASSERT_TRUE(first->extraInfo.has_value());
  EXPECT_TRUE(first->extraInfo->empty());

  // The string given as call stack ends this call, so the next one must arrive as number two. That
  // one shows that an empty name is treated like a missing one and that a null call stack is
  // accepted.
  Fennic::reportExceptionWithCategory(3, "Ignored", "r", Value("not an array"), Value(), false);
  Fennic::reportExceptionWithCategory(6, "", "lua", Value(), Value(platform::Dictionary{{"k", "v"}}), false);
  auto second = crash_->nth(2);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->exceptionName(), "CustomException");
  EXPECT_EQ(second->category, 6u);
  EXPECT_EQ((*second->extraInfo)["k"], Value("v"));

  // The name comes from the thrown type, although the parameter is a std::exception reference, and
  // the reason from what().
  Fennic::reportException(std::out_of_range("vector::_M_range_check"));
  auto third = crash_->nth(3);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->exceptionName(), "std::out_of_range");
  EXPECT_EQ(third->exceptionReason(), "vector::_M_range_check");
  // The call stack starts with the caller of the public call.
  ASSERT_TRUE(third->userCallStack && !third->userCallStack->empty());
  // Frames are text numbered from 0. Only the number is compared, as the rest depends on the
  // build.
  EXPECT_TRUE(third->userCallStack->front().starts_with("0 "));

  Fennic::reportError(platform::Error::withDescription("net", 7, "down"));
  auto fourth = crash_->nth(4);
  ASSERT_TRUE(fourth);
  // Domain and code are folded into the name: "net" and 7 give "NSError(net:7)".
  EXPECT_EQ(fourth->exceptionName(), "NSError(net:7)");
  // The same call that had no effect before the start now does.
  Fennic::updateAppVersion("2.0");
  EXPECT_EQ(Fennic::appVersion(), "2.0");
}

// The hooks installed ahead of the start catch from then on; they stay when the start builds a
// crash module and go when it builds none (here: a stored strategy without crash reporting).
TEST_F(Public, TheCaptureAheadOfTheStartStaysOnlyUnderACrashModule) {
  // Both handlers are shared by the whole process, so the assertion below stops the test if hooks
  // were already in; otherwise the checks after the install would prove nothing.
  auto& signals = FNCCrashSignalHandler::sharedHandler();
  auto& exceptions = FNCCrashUncaughtExceptionHandler::sharedHandler();
  ASSERT_FALSE(signals.isInstalled());
  for (bool crashModule : {false, true}) {
    SCOPED_TRACE(crashModule ? "with a crash module" : "without a crash module");
    installProcess({});
    // The flag drives the stored strategy and is also the expected state of the hooks after the
    // start. The strategy must be persisted before the start reads it; the second round overwrites
    // the first.
    auto strategy = manager().defaultStrategy();
    strategy->enable = crashModule;
    store_->persistValue(Value(std::shared_ptr<const FNCWexoStrategy>(strategy)), std::string(FNCPersistentStrategy));
    // Passing the test's store keeps the dump folder inside the temporary one.
    Fennic::installCrashCapture(store_.get());
    EXPECT_TRUE(signals.isInstalled());
    EXPECT_TRUE(exceptions.isInstalled());
    EXPECT_TRUE(sfs::is_directory(store_->crashLogDirectoryPath()));
    EXPECT_TRUE(sfs::is_empty(store_->crashLogDirectoryPath())) << "nothing is written ahead of a crash";
    Fennic::startWithAppId("3c04be1f58");
    EXPECT_EQ(signals.isInstalled(), crashModule);
    EXPECT_EQ(exceptions.isInstalled(), crashModule);
    // The round with a crash module ends with the hooks still in. They are removed here so that
    // the next test finds the process as this one did.
    FNCCrashHandler::uninstallHandlerByCrashType(FNCCrashTypeAll);
  }
}

// No start is made: these calls work with an installed manager alone, unlike the report calls.
TEST_F(Public, UserValuesAndIdentity) {
  installProcess({});
  Fennic::setUserIdentifier(Value("u-1"));
  EXPECT_EQ(Fennic::fennicUserIdentifier(), "u-1");
  Fennic::setTag(9);
  EXPECT_EQ(Fennic::currentTag(), 9u);
  Fennic::setUserValue("v", "k");
  // The key is stored with a prefix, so "k" has to be looked up as "C03_k".
  EXPECT_EQ(Fennic::allUserValues()["C03_k"], Value("v"));
  // Asking twice must give the same identifier, not a new one for each call.
  EXPECT_EQ(Fennic::fennicDeviceId(), Fennic::fennicDeviceId());
  EXPECT_EQ(Fennic::fennicDeviceId().size(), 36u);
  EXPECT_FALSE(Fennic::isAppCrashedOnStartUpExceedTheLimit());
}

// The component list is recorded and reported; it is logged only with the debug log on, and never
// with a secret.
TEST_F(Public, ComponentInformation) {
  installProcess({});
  // Capturing begins before the first call, so the check that nothing was logged covers it.
  platform::log::Capture log;
  Fennic::setComponentIdentifier("engine", "3.1");
  EXPECT_FALSE(log.contains("FennicSDKInfos"));
  EXPECT_EQ(FNCHelper::componentInfos(), "[engine,3.1] ");
  // With either part empty or missing nothing is recorded, and the list stays as it was.
  Fennic::setComponentIdentifier("", "1");
  Fennic::setComponentIdentifier("x", std::nullopt);
  EXPECT_EQ(FNCHelper::componentInfos(), "[engine,3.1] ");
  // Written directly to the defaults so that the dictionary holds a secret-looking key before the
  // next call logs it.
  ASSERT_TRUE(defaults_->set(FNCSDKInfosKey, Value(platform::Dictionary{{"engine", "3.1"}, {"licenseKey", "K-12345"}})));
  FNCConstants::enableDebugLog(true);
  Fennic::setComponentIdentifier("ui", "2.0");
  EXPECT_TRUE(log.contains("[Fennic] FennicSDKInfos:"));
  EXPECT_TRUE(log.contains("3.1"));
  EXPECT_FALSE(log.contains("K-12345"));
  // Recording "ui" adds to the stored dictionary and keeps the two entries already there.
  EXPECT_EQ(FNCHelper::componentInfos(), "[engine,3.1] [licenseKey,K-12345] [ui,2.0] ");
}
