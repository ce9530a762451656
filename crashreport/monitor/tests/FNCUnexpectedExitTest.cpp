// The unclean-exit detector over runs of the application: each run is a new store on the same
// folder, its own notification centre and environment module, and the lifecycle notifications of
// the platform application.
#include <gtest/gtest.h>

#include "crashreport/core/FNCEnvironmentInfo.h"
#include "crashreport/core/FNCReachability.h"
#include "crashreport/monitor/FNCMemoryMonitorManager.h"
#include "crashreport/monitor/FNCUnexpectedExitManager.h"
#include "crashreport/monitor/tests/MonitorFixture.h"
#include "platform/app/Lifecycle.h"
#include "platform/net/Reachability/NetworkProvider.h"

namespace fennic::testing {
namespace {

namespace app = platform::app;
namespace reach = platform::reachability;

// What a run of the application is told and finds.
struct RunFacts {
  double bootTime = 1765000000;
  bool versionChanged = false;
  bool debugger = false;
  std::optional<std::string> lastSessionMemory;
};
RunFacts bootedAt(double seconds) {
  RunFacts f;
  f.bootTime = seconds;
  return f;
}
RunFacts updated() {
  RunFacts f;
  f.versionChanged = true;
  return f;
}
RunFacts debugged() {
  RunFacts f;
  f.debugger = true;
  return f;
}
RunFacts withMemorySample(std::string sample) {
  RunFacts f;
  f.lastSessionMemory = std::move(sample);
  return f;
}

class UnexpectedExit : public MonitorTest {
 protected:
  struct Run {
    platform::notify::NotificationCenter center;
    std::shared_ptr<FNCEnvironmentInfo> info;
    std::shared_ptr<FNCUnexpectedExitManager> detector;

    void post(std::string_view notification) { center.post(std::string(notification)); }
    void launch() {
      post(app::kWillFinishLaunching);
      post(app::kDidFinishLaunching);
      post(app::kWillBecomeActive);
      post(app::kDidBecomeActive);
    }
    void resign() {
      post(app::kWillResignActive);
      post(app::kDidResignActive);
    }
  };

  // A new run of the application (the previous one ended however it ended).
  std::unique_ptr<Run> startRun(const RunFacts& facts = {}) {
    nextRun();
    auto run = std::make_unique<Run>();
    auto provider = std::make_shared<reach::FakeNetworkProvider>(reach::NetworkState{});
    run->info = FNCEnvironmentInfo::create(FNCReachability::create("reports.example.net", provider), &run->center,
                                           store_.get());
    EXPECT_TRUE(run->info->enableModule());
    FNCUnexpectedExitManager::Environment env;
    env.store = store_.get();
    env.center = &run->center;
    env.link = link_;
    env.systemBootTime = [boot = facts.bootTime] { return platform::Date::fromUnix(boot); };
    env.isVersionChanged = [v = facts.versionChanged] { return v; };
    env.isDebuggerAttached = [d = facts.debugger] { return d; };
    env.lastSessionMemoryInfo = [m = facts.lastSessionMemory] { return m; };
    run->detector = FNCUnexpectedExitManager::create(env);
    EXPECT_TRUE(run->detector->enableModule());
    return run;
  }

  // The crash module's mark of a captured crash.
  void markCrash() { store_->persistValue(platform::Value(true), std::string(FNCPersistentCrashedLastSession)); }

  // What reaches the crash module of the run 5 s after its start, if anything.
  std::shared_ptr<FNCCrashUserException> reportOf(Run& run) {
    auto exception = run.detector->reportedException();
    if (!exception) return nullptr;
    const size_t before = link_->exceptionCount();
    vc_->advance(platform::clock::seconds(4.9));
    EXPECT_EQ(link_->exceptionCount(), before);
    vc_->advance(platform::clock::seconds(0.1));
    EXPECT_TRUE(eventually([&] { return link_->exceptionCount() == before + 1; }));
    std::lock_guard g(link_->lock);
    EXPECT_EQ(link_->exceptions.back(), exception);
    return exception;
  }

};

TEST_F(UnexpectedExit, ThePreviousRunsEndDecidesTheReport) {
  const std::string killed = std::string(FNCUnexpectedExitReason);
  const std::string killedLowOnMemory = killed + "\n" + std::string(FNCUnexpectedExitLowMemoryReason);
  struct Case {
    const char* name;
    std::function<void(Run&)> previousRun;  // what happened before it ended
    bool terminated;                        // it ended through "will terminate"
    RunFacts next;
    const std::string* reason;              // the report of the next run, or none
  } cases[] = {
      {"killed while active", [](Run&) {}, false, {}, &killed},
      {"killed after resigning active", [](Run& r) { r.resign(); }, false, {}, &killed},
      {"terminated", [](Run& r) { r.resign(); }, true, {}, nullptr},
      {"crashed", [&](Run&) { markCrash(); }, false, {}, nullptr},
      {"killed after a memory warning",
       [](Run& r) {
         r.detector->applicationDidReceiveMemoryWarning();
         r.detector->applicationDidReceiveMemoryWarning();  // once per run
         EXPECT_TRUE(r.detector->didLogLowMemoryWarning());
       },
       false, {}, &killedLowOnMemory},
      {"killed, then the system rebooted", [](Run&) {}, false, bootedAt(1765100000), nullptr},
      {"killed, then the application was updated", [](Run&) {}, false, updated(), nullptr},
      {"killed, next run under a debugger", [](Run&) {}, false, debugged(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A first run after installing: the new boot time resets the marks; the launch checks again.
    auto first = startRun(bootedAt(1));
    first->launch();
    first->post(app::kWillTerminate);
    EXPECT_EQ(first->detector->reportedException(), nullptr);
    first.reset();
    auto previous = startRun();
    previous->launch();
    EXPECT_TRUE(previous->detector->didChecked());
    c.previousRun(*previous);
    if (c.terminated) {
      previous->post(app::kWillTerminate);
      EXPECT_TRUE(previous->detector->didRecored());
    }
    previous.reset();
    auto next = startRun(c.next);
    next->launch();
    auto report = reportOf(*next);
    if (!c.reason) {
      EXPECT_EQ(report, nullptr);
      continue;
    }
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(report->category, 3u);
    EXPECT_EQ(report->exceptionName(), "SIGKILL");
    EXPECT_EQ(report->exceptionReason(), *c.reason);
    ASSERT_TRUE(report->userCallStack);
    EXPECT_TRUE(report->userCallStack->empty());
    EXPECT_FALSE(report->extraInfo);
    // A later run after a clean end reports nothing again.
    next->post(app::kWillTerminate);
    next.reset();
    auto after = startRun();
    after->launch();
    EXPECT_EQ(after->detector->reportedException(), nullptr);
  }
}

TEST_F(UnexpectedExit, OneReportPerRunCarryingThePreviousRunsMemorySample) {
  auto first = startRun(bootedAt(1));
  first->launch();
  first.reset();
  auto previous = startRun();
  previous->launch();
  previous.reset();
  // Killed. The next run's sampler found the previous run's last sample.
  auto next = startRun(withMemorySample("resident 120 MB"));
  next->launch();
  next->resign();
  next->launch();
  next->detector->checkUnexpectedExit();
  auto report = reportOf(*next);
  ASSERT_NE(report, nullptr);
  ASSERT_TRUE(report->extraInfo);
  EXPECT_EQ((*report->extraInfo)["com.veltrano.fennic.memoryinfo"].asString()
                ? *(*report->extraInfo)["com.veltrano.fennic.memoryinfo"].asString()
                : "",
            "resident 120 MB");
  vc_->advance(platform::clock::seconds(10));
  EXPECT_EQ(link_->exceptionCount(), 1u);
}

TEST_F(UnexpectedExit, ADisabledDetectorRecordsAndReportsNothing) {
  auto first = startRun(bootedAt(1));
  first->launch();
  first.reset();
  auto run = startRun();
  run->launch();
  ASSERT_TRUE(run->detector->disableModule());
  run->post(app::kWillTerminate);
  EXPECT_FALSE(run->detector->didRecored());
  EXPECT_FALSE(store_->fetchValueForKey(std::string(FNCPersistentExitSafelyLastSession)).boolValue());
}

}  // namespace
}  // namespace fennic::testing
