// The stall monitor on a run loop that the test thread runs as the application's main loop, with
// the virtual clock stepped one monitor wait at a time.
#include <gtest/gtest.h>

#include <pthread.h>

#include <thread>

#include "crashreport/core/FNCSDKManager.h"
#include "crashreport/logic/FNCLogicManager.h"
#include "crashreport/model/FNCWireModel.h"
#include "crashreport/monitor/FNCMainRunloopMonitorManager.h"
#include "crashreport/monitor/tests/MonitorFixture.h"
#include "platform/app/EventDispatch.h"
#include "platform/runloop/RunLoop.h"

namespace fennic::testing {
namespace {

using std::chrono::milliseconds;
namespace runloop = platform::runloop;

class StallMonitor : public MonitorTest {
 protected:
  void TearDown() override {
    if (monitor_) monitor_->disableModule();
    monitor_.reset();
    MonitorTest::TearDown();
  }

  std::shared_ptr<FNCMainRunloopMonitorManager> make(std::optional<double> timeout = 0.0, bool ownLoop = true) {
    FNCMainRunloopMonitorManager::Environment env;
    env.store = store_.get();
    env.mainLoop = ownLoop ? &loop_ : nullptr;
    env.link = link_;
    env.monitorTimeout = timeout;
    return FNCMainRunloopMonitorManager::create(env);
  }

  void start() {
    monitor_ = make();
    ASSERT_TRUE(monitor_->enableModule());
  }

  // Moves the clock by step once the monitor waits, until one more of its waits has timed out.
  // The clock moves once per wait: only a wait that began after the last step is stepped past, so
  // a monitor thread slow to wake is not moved on twice within one wait.
  void tick(milliseconds step = milliseconds(FNCMonitorWaitMilliseconds)) {
    if (steppedMonitor_.lock() != monitor_) {  // another monitor counts its waits afresh
      steppedMonitor_ = monitor_;
      steppedWait_ = 0;
    }
    const uint64_t target = monitor_->monitorTimeouts() + 1;
    while (monitor_->monitorTimeouts() < target) {
      ASSERT_TRUE(eventually([&] { return monitor_->isMonitorWaiting() && monitor_->monitorWaits() > steppedWait_; }));
      steppedWait_ = monitor_->monitorWaits();
      vc_->advance(step);
      ASSERT_TRUE(eventually([&] { return monitor_->monitorTimeouts() >= target || monitor_->monitorWaits() > steppedWait_; }));
    }
  }

  // A block on the main loop that keeps it busy for the given number of monitor waits.
  void busyBlock(int waits, const std::function<void(int)>& eachWait = {}) {
    bool done = false;
    loop_.performBlock([&] {
      for (int i = 0; i < waits; ++i) {
        tick();
        if (eachWait) eachWait(i);
      }
      done = true;
    });
    ASSERT_TRUE(loop_.runUntil([&] { return done; }));
  }

  runloop::RunLoop loop_;
  std::shared_ptr<FNCMainRunloopMonitorManager> monitor_;
  std::weak_ptr<FNCMainRunloopMonitorManager> steppedMonitor_;
  uint64_t steppedWait_ = 0;  // the monitor's wait that the clock last moved past
};

TEST_F(StallMonitor, ABlockThatHoldsTheLoopPastTheThresholdIsReported) {
  struct Case {
    const char* name;
    int waits;           // of 97 ms
    bool mainSampled;    // the main thread's stack can be read
    size_t reports;
  } cases[] = {
      {"485 ms in one pass", 5, true, 1},
      {"388 ms in one pass", 4, true, 0},
      {"485 ms, main thread not sampled", 5, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_ = std::make_shared<RecordingLink>();
    if (!c.mainSampled) link_->setMainStack(std::nullopt);
    start();
    EXPECT_EQ(monitor_->runloopTimeoutThreshold(), 400);
    busyBlock(c.waits);
    EXPECT_EQ(link_->records().size(), c.reports);
    monitor_->disableModule();
  }
}

TEST_F(StallMonitor, TheStallRecordDescribesTheSample) {
  start();
  busyBlock(5);
  auto records = link_->records();
  ASSERT_EQ(records.size(), 1u);
  const FNCExceptionUpload& r = *records[0];
  EXPECT_EQ(r.type, "103");
  EXPECT_EQ(r.crashTime, 1765851000123);
  EXPECT_EQ(r.expName, "NotSmoothFrameException");
  EXPECT_EQ(r.expMessage, "There are some notsmooth frames in the main thread");
  EXPECT_EQ(r.expAddr, "0");
  EXPECT_EQ(r.expuid->size(), 36u);
  EXPECT_EQ(r.crashThread, "0");
  ASSERT_TRUE(r.callStack);
  EXPECT_NE(r.callStack->find("0x0000000000401010 busyWork + 16"), std::string::npos) << *r.callStack;
  ASSERT_TRUE(r.allStacks);
  EXPECT_EQ(r.allStacks->size(), 3u);  // "1 1x" and "11 x" stay apart
  EXPECT_EQ((*r.allStacks)["0 main"].asString() ? *(*r.allStacks)["0 main"].asString() : "", *r.callStack);
  EXPECT_TRUE((*r.allStacks)["1 1x"].isString());
  EXPECT_TRUE((*r.allStacks)["11 x"].isString());
  ASSERT_TRUE(r.libInfos);
  ASSERT_EQ(r.libInfos->size(), 1u);
  auto lib = r.libInfos->at(0).objectAs<FNCAppInfo>();
  ASSERT_TRUE(lib);
  EXPECT_EQ(lib->name, "Aegiron");
  EXPECT_EQ(lib->UUID, "0f1e2d3c");
  EXPECT_EQ(lib->baseAddr, "0x400000");
  EXPECT_EQ((*lib->valueMap)["A39"].asString() ? *(*lib->valueMap)["A39"].asString() : "", "0x00000000004fffff");

  // Address lines when reports carry no symbols; the job stores and does not upload.
  link_->symbolication = false;
  auto plain = FNCBlockLogic::packageModelFromCrashReport(*link_->allThreadCallStackSymbols(), false);
  const std::string plainMain = *(*plain->allStacks)["0 main"].asString();
  EXPECT_NE(plainMain.find("0x0000000000401010 0x0000000000400000 + 4112"), std::string::npos) << plainMain;
  EXPECT_EQ(plainMain.find("busyWork"), std::string::npos);
  FNCBlockLogic job(records[0]);
  EXPECT_EQ(job.persistFileKey(), "com.veltrano.fennic.blocks");
  EXPECT_EQ(job.persistType(), 4);
  EXPECT_TRUE(job.shouldPersist());
  EXPECT_FALSE(job.shouldUpload());
  EXPECT_FALSE(job.isCrashed());
  job.manualUploadTag = true;
  EXPECT_TRUE(job.shouldUpload());
  EXPECT_TRUE(FNCBlockLogic().shouldUpload());
}

TEST_F(StallMonitor, OneLongStallIsReportedOncePerMainThreadStack) {
  start();
  // Eight waits on one stack, then the main thread moves on within the same stall.
  busyBlock(10, [&](int i) {
    if (i == 7) link_->setMainStack(std::vector<uint64_t>{0x401010, 0x401300});
  });
  EXPECT_EQ(link_->records().size(), 2u);
  // A later stall with the last reported stack again: nothing new.
  busyBlock(6);
  EXPECT_EQ(link_->records().size(), 2u);
}

TEST_F(StallMonitor, AnIdleLoopAndACrashIncidentReportNothing) {
  start();
  // A loop resting in its wait ("before waiting"): no stall however long.
  std::thread mainThread([&] { loop_.run(); });
  auto resting = [&] { return monitor_->activity() == runloop::kRunLoopBeforeWaiting; };
  ASSERT_TRUE(eventually(resting));
  // Every step of the clock wakes the loop for a turn; it goes back to its wait each time.
  for (int i = 0; i < 8; ++i) {
    tick();
    ASSERT_TRUE(eventually(resting));
  }
  loop_.stop();
  mainThread.join();
  EXPECT_TRUE(link_->records().empty());

  // A stall while the crash capture handles an incident ends the monitor thread unreported.
  link_->incident = true;
  busyBlock(5);
  EXPECT_TRUE(link_->records().empty());
  const uint64_t waits = monitor_->monitorWaits();
  EXPECT_FALSE(monitor_->isMonitorWaiting());
  vc_->advance(milliseconds(FNCMonitorWaitMilliseconds));
  EXPECT_EQ(monitor_->monitorWaits(), waits);
}

TEST_F(StallMonitor, EventDispatchesLongerThanTheThresholdAreStalls) {
  start();
  struct Case {
    int steps;
    int stepMs;
    size_t reports;
  } cases[] = {{3, 100, 0}, {4, 100, 0}, {3, 150, 1}};  // 300 ms, 400 ms (not beyond it), 450 ms
  size_t total = 0;
  uint64_t stack = 0x500000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps * c.stepMs);
    link_->setMainStack(std::vector<uint64_t>{++stack});
    platform::app::dispatchEvent([&] {
      for (int i = 0; i < c.steps; ++i) tick(milliseconds(c.stepMs));
    });
    total += c.reports;
    EXPECT_EQ(link_->records().size(), total);
  }
  // After the dispatch has ended, time passing is no event stall.
  for (int i = 0; i < 6; ++i) tick(milliseconds(150));
  EXPECT_EQ(link_->records().size(), total);
}

TEST_F(StallMonitor, ThresholdFromDefaultStrategyAndConfiguration) {
  struct Case {
    double timeout;             // seconds
    const char* b3;             // the stored strategy's value, or none
    double threshold;
  } cases[] = {
      {0.1, nullptr, 400}, {12, nullptr, 400}, {10, nullptr, 400}, {2.5, nullptr, 2500},
      {0.2, nullptr, 200}, {0.1, "800", 800},  {2.5, "800", 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    auto strategy = FNCWexoStrategy::object();
    if (c.b3) strategy->valueMap = platform::Dictionary{{"B1", "1"}, {"B3", c.b3}, {"B4", "70"}, {"B7", "3"},
                                                       {"B8", "64"}, {"B9", "5"}, {"B10", "128"}};
    store_->saveValue(platform::Value(strategy), std::string(FNCPersistentStrategy));
    auto m = make(c.timeout);
    EXPECT_EQ(m->runloopTimeoutThreshold(), c.threshold);
    EXPECT_EQ(m->runloopCPURatioThreshold(), c.b3 ? 70 : 100);
    EXPECT_EQ(m->runloopReportCountForCellular(), c.b3 ? 3 : 10);
    EXPECT_EQ(m->runloopReportTrafficForCellular(), c.b3 ? 64 : 512);
    EXPECT_EQ(m->runloopReportCountForWiFi(), c.b3 ? 5 : 15);
    EXPECT_EQ(m->runloopReportTrafficForWiFi(), c.b3 ? 128 : 1024);
  }

  // A strategy that arrives while the monitor is enabled applies; one that arrives while it is
  // disabled does not.
  start();
  auto next = FNCWexoStrategy::object();
  next->valueMap = platform::Dictionary{{"B3", "650"}};
  store_->saveValue(platform::Value(next), std::string(FNCPersistentStrategy));
  EXPECT_EQ(monitor_->runloopTimeoutThreshold(), 650);
  monitor_->disableModule();
  next = FNCWexoStrategy::object();
  next->valueMap = platform::Dictionary{{"B3", "900"}};
  store_->saveValue(platform::Value(next), std::string(FNCPersistentStrategy));
  EXPECT_EQ(monitor_->runloopTimeoutThreshold(), 650);
}

TEST_F(StallMonitor, EnablingStartsTheThreadAndQueuesThePendingUploadDisablingUndoesIt) {
  start();
  EXPECT_TRUE(monitor_->hasMonitorThread());
  EXPECT_TRUE(monitor_->enableModule());  // a second start keeps the first observer and thread
  EXPECT_EQ(link_->pendingJobs(), 0u);
  vc_->advance(platform::clock::seconds(4));
  ASSERT_TRUE(eventually([&] { return link_->pendingJobs() == 2; }));
  ASSERT_TRUE(monitor_->disableModule());
  EXPECT_FALSE(monitor_->hasMonitorThread());
  EXPECT_FALSE(monitor_->isEnabled());
  // The loop is not observed any more.
  loop_.runUntil(platform::clock::now());
  EXPECT_NE(monitor_->activity(), runloop::kRunLoopExit);
  // Switched on again, it watches again.
  ASSERT_TRUE(monitor_->enableModule());
  busyBlock(5);
  EXPECT_EQ(link_->records().size(), 1u);
}

TEST_F(StallMonitor, WithoutALoopOfItsOwnItWatchesTheMainThreadsLoop) {
  monitor_ = make(0.0, false);
  ASSERT_TRUE(monitor_->enableModule());
  runloop::RunLoop::main().runUntil(platform::clock::now());
  EXPECT_EQ(monitor_->activity(), runloop::kRunLoopExit);
  ASSERT_TRUE(monitor_->disableModule());
}

// The base link's job queue: a stall job stores its record in the stall list and sends nothing.
class SamplesOnly final : public FNCMonitorCrashLink {
 public:
  explicit SamplesOnly(std::shared_ptr<RecordingLink> samples) : samples_(std::move(samples)) {}
  bool hasCrashIncident() override { return false; }
  std::optional<std::vector<uint64_t>> mainThreadCallStackReturnAddresses() override {
    return samples_->mainThreadCallStackReturnAddresses();
  }
  std::shared_ptr<FNCCrashReport> allThreadCallStackSymbols() override { return samples_->allThreadCallStackSymbols(); }
  bool isSymbolicationOnDeviceEnabled() override { return true; }

 private:
  std::shared_ptr<RecordingLink> samples_;
};

TEST_F(StallMonitor, AStallJobStoresItsRecordInTheStallList) {
  auto queue = std::make_shared<FNCLogicManager>();
  FNCLogicManager::install(queue);
  link_ = std::make_shared<RecordingLink>();
  FNCMainRunloopMonitorManager::Environment env;
  env.store = store_.get();
  env.mainLoop = &loop_;
  env.link = std::make_shared<SamplesOnly>(link_);
  env.monitorTimeout = 0.0;
  monitor_ = FNCMainRunloopMonitorManager::create(env);
  ASSERT_TRUE(monitor_->enableModule());
  busyBlock(5);
  ASSERT_TRUE(queue->waitUntilAllFinished(platform::clock::seconds(30)));
  store_->waitForFileOperations();
  EXPECT_EQ(queue->count(), 1u);
  auto package = store_->fetchObjWithKey("com.veltrano.fennic.blocks", FNCPersistenceTypeBlock)
                     .objectAs<FNCExceptionUploadPackage>();
  ASSERT_TRUE(package);
  ASSERT_EQ(package->list->size(), 1u);
  auto stored = package->list->at(0).objectAs<FNCExceptionUpload>();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->type, "103");
  EXPECT_EQ(stored->expName, "NotSmoothFrameException");
  monitor_->disableModule();
  FNCLogicManager::install(nullptr);
}

TEST(StallMonitorTime, DiffTimeIsInMicroseconds) {
  EXPECT_EQ(FNCMainRunloopMonitorManager::diffTime({10, 900000}, {12, 100000}), 1200000);
  EXPECT_EQ(FNCMainRunloopMonitorManager::diffTime({12, 100000}, {10, 900000}), -1200000);
}

}  // namespace
}  // namespace fennic::testing
