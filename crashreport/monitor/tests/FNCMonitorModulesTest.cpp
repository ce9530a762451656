// The monitors as the SDK builds them: a configuration that enables them has the SDK manager make
// and start all three from the module table, and stopping the SDK takes them down.
#include <gtest/gtest.h>

#include <algorithm>

#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCModuleRegistry.h"
#include "crashreport/core/FNCReachability.h"
#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/env/FNCBundle.h"
#include "crashreport/env/FNCDevice.h"
#include "crashreport/monitor/FNCMainRunloopMonitorManager.h"
#include "crashreport/monitor/FNCMemoryMonitorManager.h"
#include "crashreport/monitor/FNCMonitorModules.h"
#include "crashreport/monitor/FNCUnexpectedExitManager.h"
#include "crashreport/monitor/tests/MonitorFixture.h"
#include "platform/net/Reachability/NetworkProvider.h"
#include "platform/dispatch/MainQueueDriver.h"
#include "platform/runloop/RunLoop.h"

namespace fennic::testing {
namespace {

// Checks the path from module name to running monitor in two halves. The first test fills a fresh
// registry and looks each monitor up by name, checking that its class names the shared-instance
// selector and has a method under it, without constructing a monitor. The second registers
// prebuilt monitors under the same names in a registry of its own, lets the SDK manager start them
// from a configuration, and then reads their state directly before and after the stop.
TEST(MonitorModules, TheModuleTableGivesTheSharedInstances) {
  FNCModuleRegistry registry;
  FNCRegisterMonitorModules(registry);
  for (const char* name : {"FNCMainRunloopMonitorManager", "FNCUnexpectedExitManager", "FNCMemoryMonitorManager"}) {
    auto cls = registry.classNamed(name);
    ASSERT_TRUE(cls) << name;
    EXPECT_EQ(cls->constructSelector, "sharedManager");
    EXPECT_TRUE(cls->classMethods.count("sharedManager")) << name;
  }
}

TEST_F(MonitorTest, AConfigurationThatEnablesThemStartsAllThree) {
  auto defaults = platform::defaults::UserDefaults::atPath(dir_ + "/Preferences/app.plist");
  // The centre and the loop below are handed out as raw pointers, so they are declared before the
  // modules that use them and are destroyed after them.
  platform::notify::NotificationCenter center;
  auto reachability = FNCReachability::create(
      "reports.example.net", std::make_shared<platform::reachability::FakeNetworkProvider>(platform::reachability::NetworkState{}));
  auto info = FNCEnvironmentInfo::create(reachability, &center, store_.get());
  platform::runloop::RunLoop mainLoop;

  FNCMainRunloopMonitorManager::Environment stallEnv;
  stallEnv.store = store_.get();
  stallEnv.mainLoop = &mainLoop;
  stallEnv.link = link_;
  // In seconds: 2.5 becomes the 2500 ms threshold expected below, not the 400 ms default.
  stallEnv.monitorTimeout = 2.5;
  auto stall = FNCMainRunloopMonitorManager::create(stallEnv);
  FNCUnexpectedExitManager::Environment exitEnv;
  exitEnv.store = store_.get();
  exitEnv.center = &center;
  exitEnv.link = link_;
  exitEnv.isDebuggerAttached = [] { return false; };
  auto exits = FNCUnexpectedExitManager::create(exitEnv);
  FNCMemoryMonitorManager::Environment memoryEnv;
  // memoryInfo stays unset, so the sampler reads the real figures of this process.
  memoryEnv.store = store_.get();
  memoryEnv.center = &center;
  auto memory = FNCMemoryMonitorManager::create(memoryEnv);

  FNCModuleRegistry registry;
  auto add = [&](const char* name, const char* selector, std::shared_ptr<FNCAbstractModule> m) {
    // The factory captures the shared pointer by value and returns that same object on each call.
    // The assertions on stall, exits and memory therefore see the very instances the manager
    // starts.
    registry.registerClass(FNCModuleClass::with(name, selector, [m] { return m; }));
  };
  add("FNCReachability", "sharedReachability", reachability);
  add("FNCEnvironmentInfo", "sharedInfo", info);
  add("FNCMainRunloopMonitorManager", "sharedManager", stall);
  add("FNCUnexpectedExitManager", "sharedManager", exits);
  add("FNCMemoryMonitorManager", "sharedManager", memory);
  FNCBundle bundle("", platform::Dictionary{}, std::nullopt, "app", store_.get());
  FNCDevice device(FNCSystemFacts::system(), store_.get());
  FNCSDKManagerEnvironment env;
  env.store = store_.get();
  env.defaults = defaults;
  env.registry = &registry;
  env.bundle = &bundle;
  env.device = &device;
  env.isDebuggerAttached = [] { return false; };
  // Does nothing, so an exit request from the manager cannot end the test process.
  env.exitProcess = [](int) {};
  auto manager = FNCSDKManager::create(env);

  auto config = std::make_shared<FNCSDKConfig>();
  config->monitorEnabled = true;  // blockMonitorEnable
  config->monitorTimeout = 2.5;
  config->unexpectedTerminatingDetectionEnable = true;
  manager->startWithAppId("3c04be1f58", false, config);
  std::vector<std::string> enabled;
  for (auto& m : manager->enabledModules()) enabled.push_back(m->moduleName());
  // Looks for membership only, since the registry also holds the reachability and environment
  // modules.
  for (const char* name : {"FNCMainRunloopMonitorManager", "FNCUnexpectedExitManager", "FNCMemoryMonitorManager"})
    EXPECT_NE(std::find(enabled.begin(), enabled.end(), name), enabled.end()) << name;
  EXPECT_TRUE(stall->hasMonitorThread());
  EXPECT_EQ(stall->runloopTimeoutThreshold(), 2500);
  EXPECT_TRUE(memory->isSampling());
  EXPECT_TRUE(exits->isEnabled());

  manager->stop();
  // Checked right after stop() with no waiting, so the monitor thread and the sampling must have
  // ended by the time it returns.
  EXPECT_FALSE(stall->hasMonitorThread());
  EXPECT_FALSE(memory->isSampling());
  EXPECT_FALSE(exits->isEnabled());
  while (platform::dispatch::mainQueueHasPending()) platform::dispatch::drainMainQueue();
  // Comes after the main queue is drained, so that writes started by the drained blocks are waited
  // for too.
  store_->waitForFileOperations();
}

}  // namespace
}  // namespace fennic::testing
